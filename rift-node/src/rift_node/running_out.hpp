// Where the process first met its descriptor or thread limit. The limits
// are the process's, and so is this record: whoever is refused a descriptor
// or a thread notes it here, the first note stays, and a run that ran out
// ends by reporting it instead of the failures that followed from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rift_node {

struct RunningOut {
  // The node that met the limit; empty when not known.
  std::string node;
  // The link it was creating or starting; empty when no link was involved.
  std::string link;
  // The limit, soft and hard: "open file limit (RLIMIT_NOFILE): soft 8000, hard 8000".
  std::string limit;
};

// Notes where the process ran out of descriptors, when errnum says it did
// (EMFILE, ENFILE); any other errnum notes nothing.
void note_descriptors_out(std::string_view node, std::string_view link, int errnum);

// Notes where the process could not get a thread.
void note_threads_out(std::string_view node, std::string_view link);

// The first note, if any.
std::optional<RunningOut> first_running_out();

// Whether any note names this node: its failures that only follow from
// running out were reported, with the limit, where it was met.
bool ran_out(std::string_view node);

}  // namespace rift_node
