#include "main/descriptor_limit.hpp"

#include <gtest/gtest.h>

namespace rift::main {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowered first, so that the raise has something to do.
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.ok()) << raised.error().to_string();
  EXPECT_EQ(*raised, before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace rift::main
