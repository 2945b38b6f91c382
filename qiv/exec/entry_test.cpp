// The entry check: code.run is offered only by a program that ran the entry
// hook first thing, and a program that did not is told so in the log.
#include "qiv/exec/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/testing/log_capture.hpp"

namespace qiv::exec {
namespace {

using ::testing::HasSubstr;

TEST(EntryCheck, CodeRunIsOfferedOnlyAfterTheEntryHookRan) {
  {
    qiv::testing::LogCapture log("info");
    EXPECT_EQ(run_code_entry_check(), std::nullopt);
    EXPECT_THAT(log.text(), HasSubstr(" info qiv_exec::sandbox::linux: Run code is not offered: the program did not "
                                      "call qiv::exec::entry()"));
  }
  // Any first argument but the launcher's switch leaves an ordinary start.
  EXPECT_EQ(entry(std::vector<std::string>{"--serve"}), std::nullopt);
  const auto self = run_code_entry_check();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace qiv::exec
