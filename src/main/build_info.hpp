// What this build is (version, schema versions, features, date, commit) and
// the texts the program shows about itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rift::main {

inline constexpr std::string_view VERSION = "0.5.1";

std::string_view build_date();
std::string_view build_commit();
// The short names of what this build supports.
const std::vector<std::string>& build_features();

// "RIFT 0.5.1/<commit>", the root logger's "version".
std::string version_tag();
// What -V shows after the program's name.
std::string version_text();
// Shown under the program's name in the help.
std::string about_text();
// Shown after the option list in the help.
std::string examples_text();
// The program's name in the help and the first lines of the log.
std::string banner();

// A list of texts as its printable form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace rift::main
