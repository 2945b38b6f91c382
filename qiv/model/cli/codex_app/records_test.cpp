/*
 * Checks the record readers and builders against literal JSON. Several tests run a table of inputs
 * with their expected results, and a trace or streamed text names the input that failed. Objects
 * the code builds are compared as compact text, so the order of their keys is checked along with
 * their values. The tests share no state and start no process.
 */
#include "qiv/model/cli/codex_app/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qiv/testing/json_text.hpp"

namespace qiv::model::cli {
namespace {

Json json(std::string_view text) { return testing::json_text(text); }

TEST(CodexModelEntry, ReadsVisibleEntriesLeniently) {
  struct Case {
    std::string entry;
    std::optional<CodexModelEntry> expected;
  };
  // The cases fix which field wins: an empty "model" is used as it is, while a numeric one gives
  // way to "id". In the long effort list the bare string, the number and the empty object are
  // dropped, leaving "low" and "high". The default "xhigh" is kept although the list does not
  // contain it.
  const Case cases[] = {
      {R"({"model":"m","id":"i","displayName":"M","supportedReasoningEfforts":[{"reasoningEffort":"low"}],"defaultReasoningEffort":"low"})",
       CodexModelEntry{"m", "M", {"low"}, "low"}},
      {R"({"id":"i"})", CodexModelEntry{"i", "i", {}, std::nullopt}},
      {R"({"model":"","id":"i"})", CodexModelEntry{"", "", {}, std::nullopt}},
      {R"({"model":1,"id":"i"})", CodexModelEntry{"i", "i", {}, std::nullopt}},
      {R"({"displayName":"x","model":2})", std::nullopt},
      {R"("gpt")", std::nullopt},
      {R"({"id":"h","hidden":true})", std::nullopt},
      {R"({"id":"h","hidden":false})", CodexModelEntry{"h", "h", {}, std::nullopt}},
      {R"({"id":"h","hidden":"true"})", CodexModelEntry{"h", "h", {}, std::nullopt}},
      {R"({"id":"e","supportedReasoningEfforts":[{"reasoningEffort":"low"},"medium",{"reasoningEffort":3},{},{"reasoningEffort":"high"}],"defaultReasoningEffort":"xhigh"})",
       CodexModelEntry{"e", "e", {"low", "high"}, "xhigh"}},
      {R"({"id":"e","supportedReasoningEfforts":"low"})", CodexModelEntry{"e", "e", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The expectation below does not end the loop, so the trace is what ties each failure to its
    // input.
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(codex_model_entry_read(json(c.entry)), c.expected);
  }
}

TEST(CodexModelEntry, CollectsThePagesInOrder) {
  std::vector<CodexModelEntry> entries;
  codex_model_entries_collect(entries, json(R"([{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"low"}]},{"hidden":true,"id":"b"}])"));
  // A page whose data is no array must leave the entries collected so far untouched.
  codex_model_entries_collect(entries, json(R"({"not":"an array"})"));
  // The second "a" has other efforts than the first, which shows that repeated ids are appended
  // and neither merged nor replaced.
  codex_model_entries_collect(entries, json(R"([{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"high"}]},{"id":"c"}])"));
  std::vector<std::pair<std::string, std::vector<std::string>>> read;
  for (const auto& entry : entries) read.emplace_back(entry.id, entry.efforts);
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                      {"a", {"low"}}, {"a", {"high"}}, {"c", {}}}));
}

TEST(CodexRateLimits, ReadsSnapshotsAndLimitsById) {
  // The percentages lie outside the range on both sides: 150.4 must end at 100 and -3 at 0. The
  // duration of -1 reads as absent, yet its window stays.
  const auto usage = codex_rate_limits_read(
      json(R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":150.4,"windowDurationMins":300,"resetsAt":99},
               "secondary":{"usedPercent":-3,"windowDurationMins":-1}},"ignored":1})"),
      7);
  ASSERT_TRUE(usage);
  // Each window lists bucket, minutes, percentage and reset time. The bucket is empty because a
  // single snapshot has no limit to name.
  EXPECT_EQ(*usage, (SubscriptionUsage{.account = "codex",
                                       .plan = "plus",
                                       .windows = {{std::nullopt, 300, 100, 99}, {std::nullopt, std::nullopt, 0, std::nullopt}},
                                       .limited = false,
                                       .reported_ms = 7}));

  // The first limit has no plan and is not limited, so "pro" and the limited flag must come from
  // the second. The secondary window has a duration but no percentage and disappears. The 80 in
  // "rateLimits" must not show up, since a filled map takes precedence.
  const auto by_id = codex_rate_limits_read(
      json(R"({"rateLimitsByLimitId":{
        "codex":{"limitName":"Codex","primary":{"usedPercent":49.5},"secondary":{"windowDurationMins":5}},
        "spark":{"planType":"pro","primary":{"usedPercent":1},"spendControlReached":true}},
        "rateLimits":{"primary":{"usedPercent":80}}})"),
      8);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->plan, "pro");
  EXPECT_TRUE(by_id->limited);
  // 49.5 rounds up to 50. One bucket comes from "limitName", the other from the map key "spark".
  EXPECT_EQ(by_id->windows, (std::vector<UsageWindow>{{"Codex", std::nullopt, 50, std::nullopt},
                                                      {"spark", std::nullopt, 1, std::nullopt}}));

  // An empty map counts as no map, so the single snapshot is read.
  const auto fallback = codex_rate_limits_read(json(R"({"rateLimitsByLimitId":{},"rateLimits":{"primary":{"usedPercent":80}}})"), 9);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->windows.size(), 1u);
  EXPECT_EQ(codex_rate_limits_read(json(R"({"rateLimits":null})"), 9), std::nullopt);

  // An empty reached type still means limited because it is not null. A null one hands the
  // decision to the spend flag, and "yes" is no boolean, so it is ignored.
  const std::pair<std::string, bool> limited[] = {
      {R"({"rateLimitReachedType":""})", true},
      {R"({"rateLimitReachedType":null,"spendControlReached":true})", true},
      {R"({"spendControlReached":"yes"})", false},
      {R"({})", false},
  };
  for (const auto& [snapshot, expected] : limited) {
    // snapshot_read is local to its source file, so each snapshot is wrapped and goes in through
    // the public reader. None of them has a window, and a report is still expected.
    const auto read = codex_rate_limits_read(Json{{"rateLimits", json(snapshot)}}, 0);
    ASSERT_TRUE(read) << snapshot;
    EXPECT_EQ(read->limited, expected) << snapshot;
  }
}

TEST(CodexTokenUsage, ReadsTheLastUsage) {
  // A default Json is null, which must give the unmeasured usage and not a measured zero.
  EXPECT_EQ(codex_token_usage_read(Json()), Usage{});
  EXPECT_EQ(codex_token_usage_read(json(R"({"inputTokens":7,"outputTokens":3,"cachedInputTokens":2})")),
            (Usage{.prompt_tokens = 7, .completion_tokens = 3, .measured = true, .cached_tokens = 2}));
  // A negative count and a count given as text both become 0, while the usage still counts as
  // measured. 4294967298 is 2^32 + 2 and is expected as 2.
  EXPECT_EQ(codex_token_usage_read(json(R"({"inputTokens":-7,"outputTokens":"3","cachedInputTokens":4294967298})")),
            (Usage{.prompt_tokens = 0, .completion_tokens = 0, .measured = true, .cached_tokens = 2}));
}

TEST(CodexIsolation, OverridesOrRefuses) {
  // Web search and seven features make the eight overrides. The closing brace is left off so that
  // a case can append server entries before it. A change to kCodexOwnFeatures, its order included,
  // has to be repeated here.
  const std::string eight =
      R"({"web_search":"disabled","features.shell_tool":false,"features.apps":false,"features.multi_agent":false,)"
      R"("features.collaboration_modes":false,"features.sleep_tool":false,"features.unified_exec":false,"features.tool_suggest":false)";
  struct Case {
    std::string result;
    std::expected<std::string, std::string> expected;
  };
  const std::string names = "unsupported MCP name in host-model configuration; use isolated exec";
  // The accepted names cover a digit, "_" and "-", and "a-b" must be switched off although its own
  // entry enables it. The refused ones hold a dot, a space, a letter outside ASCII, or nothing at
  // all.
  const Case cases[] = {
      {R"({"config":{"model":null}})", eight + "}"},
      {R"({"config":{"mcp_servers":null}})", eight + "}"},
      {R"({"config":{"mcp_servers":{"docs_2":{},"a-b":{"enabled":true}}}})",
       eight + R"(,"mcp_servers.docs_2.enabled":false,"mcp_servers.a-b.enabled":false})"},
      {R"({"config":{"mcp_servers":{"docs.v2":{}}}})", std::unexpected(names)},
      {R"({"config":{"mcp_servers":{"a b":{}}}})", std::unexpected(names)},
      {R"({"config":{"mcp_servers":{"d\u00e9":{}}}})", std::unexpected(names)},
      {R"({"config":{"mcp_servers":{"":{}}}})", std::unexpected(names)},
      {R"({"config":{"mcp_servers":["a"]}})", std::unexpected("unsupported MCP configuration; use isolated exec")},
      {R"({"config":{"mcp_servers":"a"}})", std::unexpected("unsupported MCP configuration; use isolated exec")},
      {R"({"config":[]})", std::unexpected("config/read returned no configuration; use isolated exec")},
      {R"(null)", std::unexpected("config/read returned no configuration; use isolated exec")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const auto overrides = codex_isolation_overrides(json(c.result));
    // The fatal assertions in both branches come first because reading the value or the error of
    // the wrong alternative is undefined.
    if (c.expected) {
      ASSERT_TRUE(overrides) << overrides.error();
      EXPECT_EQ(print_json(*overrides), *c.expected);
    } else {
      ASSERT_FALSE(overrides);
      EXPECT_EQ(overrides.error(), c.expected.error());
    }
  }
}

TEST(CodexThreadParams, ModelLastAndOnlyWhenGiven) {
  EXPECT_EQ(print_json(codex_thread_params("/tmp/w", std::nullopt)),
            R"({"cwd":"/tmp/w","approvalPolicy":"never","sandbox":"read-only"})");
  // The same call with a model must add exactly one key, at the end.
  EXPECT_EQ(print_json(codex_thread_params("/tmp/w", "gpt-5")),
            R"({"cwd":"/tmp/w","approvalPolicy":"never","sandbox":"read-only","model":"gpt-5"})");
}

TEST(RpcErrorMessage, TheMessageOrTheWholeError) {
  EXPECT_EQ(rpc_error_message(json(R"({"code":1,"message":"bad"})")), "bad");
  // A numeric "message" is no usable text, so the whole error is printed, its code included.
  EXPECT_EQ(rpc_error_message(json(R"({"code":1,"message":2})")), R"({"code":1,"message":2})");
  EXPECT_EQ(rpc_error_message(Json()), "null");
  EXPECT_EQ(rpc_error_message(json(R"("text")")), R"("text")");
}

}  // namespace
}  // namespace qiv::model::cli
