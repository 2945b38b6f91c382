/*
 * These tests check how a model spec string is split and verified, and how a model id becomes a
 * display name. The parser reads process-wide Codex model tables and may call an installed listing
 * to fill them, so each parsing test sets up the tables or the listing it needs and then compares
 * the result or the exact error text. The listings are lambdas that record their calls in locals
 * of the test, which shows when the parser asks for a list and when it uses the one it has.
 */
#include "qiv/model/cli/model_spec.hpp"

#include <gtest/gtest.h>

namespace qiv::model::cli {
namespace {

// With an empty `error` the spec must parse, and `model` and `effort` are compared. Otherwise only
// the error text is compared.
struct SpecCase {
  CliTool tool;
  std::string_view spec;
  std::string_view model;
  std::optional<std::string> effort;
  std::string_view error;  // the display text when refused
};

// The tables and the listing outlive a test, so they are cleared on both sides. The listings
// capture test locals by reference; leaving one installed would let a later parse call into a
// finished test.
class CliModelSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { codex_model_tables_clear(); }
  void TearDown() override {
    set_codex_model_listing({});
    codex_model_tables_clear();
  }
};

TEST_F(CliModelSpecTest, ParsesModelAndEffort) {
  // `gpt-5` has "ultra" but not "high". So `gpt-5@high` passes the check against the tool's
  // efforts and fails the one against the model's, while `gpt-5@ultra` passes both.
  codex_model_table_replace({{"gpt-5", {"low", "ultra"}}});
  // The split is at the last "@": `a@b@low` gives model `a@b`. Efforts match case-sensitively, so
  // `High` is refused. Without an effort the Codex table is not consulted, which is why
  // `never-listed` parses.
  const SpecCase cases[] = {
      {CliTool::claude, "opus@high", "opus", "high", ""},
      {CliTool::claude, "  opus@max \t", "opus", "max", ""},
      {CliTool::claude, "", "", std::nullopt, ""},
      {CliTool::codex, "  ", "", std::nullopt, ""},
      {CliTool::codex, "never-listed", "never-listed", std::nullopt, ""},
      {CliTool::claude, "a@b@low", "a@b", "low", ""},
      {CliTool::codex, "gpt-5@ultra", "gpt-5", "ultra", ""},
      {CliTool::claude, "opus@ultra", "", std::nullopt,
       "claude error: effort `ultra` is unavailable; choose low, medium, high, xhigh, max"},
      {CliTool::claude, "@high", "", std::nullopt,
       "claude error: effort `high` is unavailable; choose low, medium, high, xhigh, max"},
      {CliTool::codex, "gpt-5@", "", std::nullopt,
       "codex error: effort `` is unavailable; choose low, medium, high, xhigh, max, ultra"},
      {CliTool::codex, "gpt-5@High", "", std::nullopt,
       "codex error: effort `High` is unavailable; choose low, medium, high, xhigh, max, ultra"},
      {CliTool::codex, "gpt-5@high", "", std::nullopt, "codex error: effort `high` is unavailable for `gpt-5`; choose low, ultra"},
      {CliTool::codex, "o9@high", "", std::nullopt, "codex error: Codex did not advertise model `o9`"},
  };
  for (const auto& c : cases) {
    const auto spec = cli_model_spec_parse(c.tool, c.spec, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(spec) << c.spec << ": " << spec.error().message;
      EXPECT_EQ(spec->model, c.model) << c.spec;
      EXPECT_EQ(spec->effort, c.effort) << c.spec;
    } else {
      ASSERT_FALSE(spec) << c.spec;
      EXPECT_EQ(spec.error().message, c.error) << c.spec;
    }
  }
}

TEST_F(CliModelSpecTest, CodexListsItsModelsOnceWhenTheTableIsMissing) {
  int listings = 0;
  // The listing stores the table itself; its return value only says that a list was obtained.
  set_codex_model_listing({.without_account = [&] {
    ++listings;
    codex_model_table_replace({{"gpt-5", {"high"}}});
    return true;
  }});
  EXPECT_TRUE(cli_model_spec_parse(CliTool::codex, "gpt-5@high", std::nullopt));
  // A present table is used as it is, even when it lacks the model.
  const auto missing = cli_model_spec_parse(CliTool::codex, "o9@high", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "codex error: Codex did not advertise model `o9`");
  EXPECT_EQ(listings, 1);
}

TEST_F(CliModelSpecTest, CodexRefusesWhenNoListCanBeHad) {
  set_codex_model_listing({.without_account = [] { return false; }});
  const auto spec = cli_model_spec_parse(CliTool::codex, "gpt-5@high", std::nullopt);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message,
            "codex error: could not verify that effort for this Codex model; list models and try again");
}

// A failed listing is not remembered: the second parse lists again and fills the entry for
// `codex~a:7`. The third parse finds that entry, so `listed` holds two keys after three parses.
TEST_F(CliModelSpecTest, CodexAccountsAreCheckedAgainstTheirOwnListPerRevision) {
  const ModelAccount account{.id = "codex~a", .provider = "codex", .revision = 7};
  std::vector<std::string> listed;
  bool succeed = false;
  set_codex_model_listing({.for_account = [&](const ModelAccount& a) {
    listed.push_back(codex_account_model_key(a));
    if (succeed) codex_account_model_table_put(a, {{"gpt-5", {"high"}}});
    return succeed;
  }});
  const auto failed = cli_model_spec_parse(CliTool::codex, "gpt-5@high", account);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "codex error: Could not verify this account's models. Retry in Models.");
  succeed = true;
  EXPECT_TRUE(cli_model_spec_parse(CliTool::codex, "gpt-5@high", account));
  const auto other = cli_model_spec_parse(CliTool::codex, "gpt-5@low", account);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "codex error: This account did not advertise that model and effort.");
  EXPECT_EQ(listed, (std::vector<std::string>{"codex~a:7", "codex~a:7"}));
}

TEST(CliModelDisplayName, KnownNamesAndTheGenericRule) {
  EXPECT_EQ(cli_model_display_name(CliTool::claude, "opus"), "Opus");
  EXPECT_EQ(cli_model_display_name(CliTool::claude, "fable"), "Fable");
  EXPECT_EQ(cli_model_display_name(CliTool::claude, "claude-3-opus"), "Claude-3-Opus");
  EXPECT_EQ(cli_model_display_name(CliTool::codex, "default"), "Default");
  EXPECT_EQ(cli_model_display_name(CliTool::claude, "default"), "Default");
  EXPECT_EQ(cli_model_display_name(CliTool::codex, "opus"), "Opus");
  EXPECT_EQ(cli_model_display_name(CliTool::codex, "gpt-5.1-codex"), "Gpt-5.1-Codex");
  // The empty piece between the two dashes is kept, so both dashes survive.
  EXPECT_EQ(cli_model_display_name(CliTool::codex, "\u00dfx--a"), "SSx--A");  // ß upper-cases to two letters
}

}  // namespace
}  // namespace qiv::model::cli
