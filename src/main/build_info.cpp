/*
 * Builds the program's texts about itself from the version constant, the build stamp and three
 * fixed schema versions. version_text and about_text share build_features and debug_list, so the
 * feature list reads the same in both.
 */
#include "main/build_info.hpp"

#include <fmt/format.h>

#include "main/build_stamp.hpp"
#include "rift_foundation/ipc/debug.hpp"

namespace rift::main {

namespace {

// These schema versions are printed only by version_text, as major.minor.
constexpr int ENCODING_SCHEMA_MAJOR = 9;
constexpr int ENCODING_SCHEMA_MINOR = 0;
constexpr int STATISTICS_SCHEMA_MAJOR = 7;
constexpr int STATISTICS_SCHEMA_MINOR = 0;
constexpr int SERVICES_SCHEMA_MAJOR = 4;
constexpr int SERVICES_SCHEMA_MINOR = 0;

}  // namespace

std::string_view build_date() { return BUILD_DATE; }
std::string_view build_commit() { return BUILD_COMMIT; }

const std::vector<std::string>& build_features() {
  // Built once on the first call; the returned reference stays valid for the rest of the program.
  static const std::vector<std::string> features{"LINUX"};
  return features;
}

std::string debug_list(const std::vector<std::string>& texts) {
  return rift_foundation::ipc::to_debug_string(texts);
}

// Used by setup_logging as the root logger's "version" value.
std::string version_tag() { return fmt::format("RIFT {}/{}", VERSION, build_commit()); }

std::string version_text() {
  return fmt::format(
      "\nversion: experimental {}\n\nfeatures: {}\n\nthrift encoding schema: {}.{}\nthrift statistics schema: "
      "{}.{}\nthrift services schema: {}.{}\n\ngit: {} #{}\n",
      VERSION, debug_list(build_features()), ENCODING_SCHEMA_MAJOR, ENCODING_SCHEMA_MINOR, STATISTICS_SCHEMA_MAJOR,
      STATISTICS_SCHEMA_MINOR, SERVICES_SCHEMA_MAJOR, SERVICES_SCHEMA_MINOR, build_date(), build_commit());
}

std::string about_text() {
  return "\nreads topology description from a YAML file and runs a topology of RIFT nodes\n\nfeatures available: " +
         debug_list(build_features());
}

std::string examples_text() {
  return "Examples:\n"
         "    `... -vvv -Nedge_2001 -Crib,spf -c topology -s1 topo.yaml`\n"
         "        runs shard #1 of topology named topo.yaml while debugging\n"
         "        node's `edge_2001` RIB and SPF with compact output format";
}

std::string banner() {
  // A rule of 52 '=' characters frames the banner above and below.
  const std::string rule(52, '=');
  return "\n" + rule +
         "\n"
         "ROUTING IN FAT TREES (RIFT) TEST BED\n"
         "whole fat-tree fabrics of RIFT nodes on one machine\n"
         "or one node driven over its Thrift services\n" +
         rule + "\n";
}

}  // namespace rift::main
