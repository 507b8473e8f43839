#include "main/build_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rift::main {
namespace {

TEST(BuildInfo, VersionTextByteForByte) {
  const std::string expected = "\nversion: experimental 0.5.1\n\nfeatures: [\"LINUX\"]\n\nthrift encoding schema: 9.0\n"
                               "thrift statistics schema: 7.0\nthrift services schema: 4.0\n\ngit: " +
                               std::string(build_date()) + " #" + std::string(build_commit()) + "\n";
  EXPECT_EQ(version_text(), expected);
  EXPECT_FALSE(build_date().empty());
  EXPECT_FALSE(build_commit().empty());
  EXPECT_EQ(version_tag(), "RIFT 0.5.1/" + std::string(build_commit()));
}

TEST(BuildInfo, AboutAndExamplesTexts) {
  EXPECT_EQ(about_text(),
            "\nreads topology description from a YAML file and runs a topology of RIFT nodes\n\n"
            "features available: [\"LINUX\"]");
  EXPECT_EQ(examples_text(),
            "Examples:\n    `... -vvv -Nedge_2001 -Crib,spf -c topology -s1 topo.yaml`\n"
            "        runs shard #1 of topology named topo.yaml while debugging\n"
            "        node's `edge_2001` RIB and SPF with compact output format");
}

TEST(BuildInfo, BannerIsRuleTitleTwoLinesRule) {
  const std::string b = banner();
  const std::string rule(52, '=');
  ASSERT_EQ(b.front(), '\n');
  ASSERT_EQ(b.back(), '\n');
  std::vector<std::string> lines;
  std::size_t at = 1;
  while (at < b.size()) {
    const auto nl = b.find('\n', at);
    lines.push_back(b.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << b;
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1].rfind("ROUTING IN FAT TREES (RIFT)", 0), 0u);
  EXPECT_FALSE(lines[2].empty());
  EXPECT_FALSE(lines[3].empty());
  EXPECT_EQ(lines[4], rule);
}

}  // namespace
}  // namespace rift::main
