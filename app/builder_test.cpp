#include "app/builder.hpp"

#include <gtest/gtest.h>

#include "app/prompts.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

TEST(UvBesideExecutable, OnlyAFileNamedUvInTheExecutablesFolder) {
  qiv::testing::TempDir dir;
  const auto with_file = dir.write("a/qiv-desktop", "");
  dir.write("a/uv", "");
  const auto with_folder = dir.write("b/qiv-desktop", "");
  std::filesystem::create_directory(dir / "b/uv");
  const auto with_nothing = dir.write("c/qiv-desktop", "");
  const auto with_exe_only = dir.write("d/qiv-desktop", "");
  dir.write("d/uv.exe", "");

  EXPECT_EQ(uv_beside(with_file), dir / "a/uv");
  EXPECT_EQ(uv_beside(with_folder), std::nullopt);
  EXPECT_EQ(uv_beside(with_nothing), std::nullopt);
  EXPECT_EQ(uv_beside(with_exe_only), std::nullopt);
}

TEST(UvBesideExecutable, LooksBesideTheRunningProgram) {
  // The test binary's own folder holds no `uv`.
  EXPECT_EQ(uv_beside_executable(), std::nullopt);
}

TEST(DevirirPromptSet, TextsHaveTheirExactSizesAndThePlanIsTheDefault) {
  const auto prompts = devirir_prompt_set();
  EXPECT_EQ(prompts.instructions.size(), 3387u);
  EXPECT_EQ(std::count(prompts.instructions.begin(), prompts.instructions.end(), '\n'), 19);
  EXPECT_TRUE(prompts.instructions.starts_with("You are QIV, an assistant that gets work done"));
  EXPECT_TRUE(prompts.instructions.ends_with("Skip it when there is none."));
  EXPECT_EQ(prompts.plan_prompt.size(), 294u);
  EXPECT_EQ(prompts.plan_prompt, runtime::harness::PromptSet{}.plan_prompt);
  EXPECT_EQ(prompts.critic_prompt.size(), 275u);
  EXPECT_TRUE(prompts.critic_prompt.starts_with("You are reviewing a draft answer that failed a check. Revise it so"));
  EXPECT_EQ(prompts.synthesis_prompt.size(), 158u);
  EXPECT_TRUE(prompts.synthesis_prompt.starts_with("Stop using tools now."));
}

}  // namespace
}  // namespace qiv::app
