/*
 * Follows evidence cards from a finished call to the text the model reads and the row the store
 * keeps. Most tests build an Invocation with finished(), distill it and compare the summary and
 * identifiers exactly, so the tables here serve as the reference for the wording of each form.
 * Environment switches are set through a MapEnvironment, which keeps the tests independent of the
 * process. The last test puts the handlers of a turn in front of these forms and checks which one
 * wins.
 */
#include "qiv/runtime/harness/evidence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;

Json evidence_json(const char* text) { return *parse_json(text); }

// The id and the argument {"path":"a"} are fixed because other tests rely on them: the call
// digests expected below are the action, a bar and these arguments as compact JSON.
Invocation finished(std::string action, Json output, InvocationStatus status = InvocationStatus::ok) {
  Invocation inv = Invocation::make(std::move(action), RiskTier::read, Json::object({{"path", "a"}}));
  inv.id = "0123456789abcdef";
  inv.status = status;
  inv.output = std::move(output);
  return inv;
}

// Forty entries are more than a card names: the summary still has to count all 40, while the
// identifiers stop at the twelfth, f11.
std::string forty_names() {
  std::string entries;
  for (int i = 0; i < 40; ++i) entries += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  return R"({"entries":[)" + entries + R"(],"path":"src"})";
}

TEST(EvidenceCard, FailedCallSaysSoAndKeepsItsProducts) {
  Invocation inv = finished("files.read", Json(), InvocationStatus::failed);
  inv.produced = {"art1"};
  const EvidenceCard card = distill_evidence_card(inv, DistillConfig{});
  EXPECT_FALSE(card.ok);
  // The error is not set yet, so the card has to fall back to a fixed wording. The products are
  // kept even though the call failed.
  EXPECT_EQ(card.summary, "failed: unknown error");
  EXPECT_FLOAT_EQ(card.confidence, 0.3F);
  EXPECT_TRUE(card.identifiers.empty());
  EXPECT_THAT(card.produced, ElementsAre("art1"));
  EXPECT_EQ(card.call_digest, R"(files.read|{"path":"a"})");
  inv.error = "disk full";
  EXPECT_EQ(distill_evidence_card(inv, DistillConfig{}).summary, "failed: disk full");
}

TEST(EvidenceCard, SummariesByActionAndOutput) {
  struct Case {
    const char* action;
    std::string output;
    std::string summary;
    std::vector<std::string> identifiers;
  };
  const std::string long_command(70, 'c');
  // Several rows pin edge cases. The 70-character command is cut to 60 and an ellipsis. In the
  // grep row a match without a path counts towards the 3 but gives no identifier, and one without
  // a line gives the bare path. A missing "removed" drops the counts from an edit but reads as -0
  // in a diff. In the last row the null d and the empty e use up two of the six entries without
  // being shown, so f is the last one and g and h are left out.
  const Case cases[] = {
      {"files.list", forty_names(), "40 entry(ies) under src",
       {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11"}},
      {"files.list", R"({"path":"src","entries":[]})", "nothing found under src", {}},
      {"files.list", R"({"path":"","entries":[],"more":false})", "nothing found", {}},
      {"files.list", R"({"entries":"none"})", "nothing found", {}},
      {"files.list", R"({"path":"","entries":["a","b"]})", "2 entry(ies)", {"a", "b"}},
      {"proc.exec", R"({"exit_code":2,"command":")" + long_command + R"(","stdout_tail":"boom"})",
       std::string(60, 'c') + "\u2026 \u2014 exit 2: boom", {"exit=2"}},
      {"proc.run", R"({"exit_code":0,"command":"ls","summary":"fine"})", "ls \u2014 ok: fine", {}},
      {"proc.run", R"({"command":"ls"})", "ls \u2014 ran", {"exit="}},
      {"files.read", R"({"path":"a.md","lines":12})", "read a.md (12 lines)", {"a.md"}},
      {"code.grep", R"({"query":"foo","matches":[{"path":"a","line":3},{"path":"b"},{"line":1}]})",
       "3 match(es) for foo", {"a:3", "b"}},
      {"files.write", R"({"path":"a","added":3,"removed":1})", "edited a (+3 -1)", {"a"}},
      {"files.edit", R"({"path":"a","added":3})", "edited a", {"a"}},
      {"git.diff", R"({"files":2,"added":5})", "diff: 2 file(s), +5 -0", {}},
      {"rules.get", R"({"id":"r1","text":"be brief"})", "[r1] be brief", {"r1"}},
      {"rules.lookup", R"({"rules":[{"id":"r1","text":"a"},{"id":"r2","text":"b"}]})", "2 rules: [r1] a | [r2] b",
       {"r1", "r2"}},
      {"rules.lookup", R"({"rules":[],"query":"tax"})", "no bound rule matches \"tax\"", {}},
      {"diagram.create", R"({"kind":"flow","title":"T","lines":4,"stored":"art:x"})",
       "stored flow diagram \"T\" v1 (4 lines) as art:x", {}},
      {"x.y", R"("hello")", R"("hello")", {}},
      {"x.y", "null", "output recorded", {}},
      {"x.y", R"({"a":1,"b":"t","c":true,"d":null,"e":{},"f":2,"g":3,"h":4})", "a=1, b=t, c=true, f=2", {}},
  };
  // The action and output are printed on failure, since all the rows share the same two
  // comparisons.
  for (const auto& c : cases) {
    const EvidenceCard card = distill_evidence_card(finished(c.action, evidence_json(c.output.c_str())), DistillConfig{});
    EXPECT_TRUE(card.ok);
    EXPECT_FLOAT_EQ(card.confidence, 1.0F);
    EXPECT_EQ(card.summary, c.summary) << c.action << " " << c.output;
    EXPECT_EQ(card.identifiers, c.identifiers) << c.action << " " << c.output;
  }
}

TEST(EvidenceCard, RowSummaryShowsOrHidesArrays) {
  EXPECT_EQ(distill_rows_summary(evidence_json(R"({"rows":[1,2,3]})"), true).text, "rows=[1,2,3]");
  EXPECT_EQ(distill_rows_summary(evidence_json(R"({"rows":[1,2,3]})"), false).text, "rows=3 items");
  // 401 bytes of compact JSON: ["xxx…"] with 397 x.
  Json big = Json::object({{"rows", Json::array({std::string(397, 'x')})}});
  // The 397 letters, two quotes and two brackets make 401 bytes, one more than is shown inline.
  // The assertion guards this count, because the case would test nothing at the limit if the
  // printed form changed.
  ASSERT_EQ(print_json(big["rows"]).size(), 401U);
  EXPECT_EQ(distill_rows_summary(big, true).text,
            "rows=1 items (rows not shown: get_evidence on this result, with `match`, reads them)");
  // One letter fewer makes 400 bytes, the longest array that is still shown in full.
  Json fits = Json::object({{"rows", Json::array({std::string(396, 'x')})}});
  EXPECT_EQ(distill_rows_summary(fits, true).text, "rows=" + print_json(fits["rows"]));
  // A string value has its own, shorter limit: of 45 letters 40 are kept, followed by an ellipsis.
  EXPECT_EQ(distill_rows_summary(Json::object({{"s", std::string(45, 'y')}}), true).text,
            "s=" + std::string(40, 'y') + "\u2026");
}

TEST(EvidenceCard, InlineRowsSwitch) {
  model::MapEnvironment env;
  EXPECT_TRUE(inline_rows_from_env(env));
  env.set("QIV_INLINE_ROWS", "1");
  EXPECT_TRUE(inline_rows_from_env(env));
  env.set("QIV_INLINE_ROWS", "0");
  EXPECT_FALSE(inline_rows_from_env(env));
  // The value is compared without trimming, so a leading space leaves the rows inline.
  env.set("QIV_INLINE_ROWS", " 0");
  EXPECT_TRUE(inline_rows_from_env(env));
}

TEST(EvidenceCard, WholeResultWhenSmallEnough) {
  DistillConfig config;
  config.whole_result_tokens = 10;
  // The action x.y has no form of its own, so the whole-output step is reached. The output is
  // small enough for 10 tokens and appears as plain JSON, where the row summary would have written
  // a=[1].
  EXPECT_EQ(distill_evidence_card(finished("x.y", evidence_json(R"({"a":[1]})")), config).summary, R"({"a":[1]})");
  model::MapEnvironment env{{"QIV_WHOLE_RESULT_TOKENS", "+25"}};
  EXPECT_EQ(DistillConfig::from_env(env).whole_result_tokens, 25U);
  // This is one more than the largest 32-bit value, so the setting counts as absent.
  env.set("QIV_WHOLE_RESULT_TOKENS", "4294967296");
  EXPECT_EQ(DistillConfig::from_env(env).whole_result_tokens, 0U);
}

TEST(EvidenceCard, WholeResultTokensAreDigitsWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"+25", 25},         {"25", 25},  {"4294967295", 4294967295u}, {"4294967296", 0}, {"-1", 0},
      {"12a", 0},          {"", 0},     {"+", 0},                    {"-", 0},          {" 5", 0},
      {std::nullopt, 0},   {"\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    model::MapEnvironment env;
    // A row without a value leaves the variable unset, which is a different case from setting it
    // to an empty string, though both have to give 0.
    if (c.value) env.set("QIV_WHOLE_RESULT_TOKENS", *c.value);
    EXPECT_EQ(whole_result_tokens_from_env(env), c.expected);
  }
}

TEST(EvidenceCard, TextForTheModel) {
  EvidenceCard card = EvidenceCard::make("0123456789abcdef", "files.read", true, "read a (3 lines)");
  // The locator shows only the first eight characters of the id, which is enough for get_evidence
  // because it accepts a prefix.
  EXPECT_EQ(evidence_card_text(card),
            "[inv:01234567] files.read: read a (3 lines)\n  (get_evidence(\"inv:01234567\") reads exact rows; add "
            "match to filter)");
  // Blank identifiers are skipped, and when none is left the whole line has to go, not just its
  // names.
  card.identifiers = {"", ""};
  EXPECT_EQ(evidence_card_text(card).find("identifiers"), std::string::npos);
  card.identifiers.clear();
  // Of the twenty identifiers the text shows twelve, i0 to i11. Product ids are cut to twelve
  // characters, so the 18-character one loses its last six and "short" stays as it is.
  for (int i = 0; i < 20; ++i) card.identifiers.push_back("i" + std::to_string(i));
  card.produced = {"abcdefabcdefabcdef", "short"};
  EXPECT_EQ(evidence_card_text(card),
            "[inv:01234567] files.read: read a (3 lines)\n  identifiers: i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, "
            "i11\n  produced: art:abcdefabcdef, art:short\n  (get_evidence(\"inv:01234567\") reads exact rows; add "
            "match to filter)");
}

TEST(EvidenceCard, StoredCardReadsBack) {
  testing::StoreFixture fx;
  const EvidenceCard card = distill_evidence_card(finished("files.read", evidence_json(R"({"path":"a","lines":2})")), {});
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p1", card).has_value());
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p1", card).has_value());  // replaces
  // Reads the database directly, so the test sees the stored row itself: one row after two writes,
  // with the digest in a column of its own.
  store::testing::RawDb db(fx.dir / "store" / "meta.db");
  auto rows = db.rows("SELECT call_digest || char(10) || json FROM evidence_cards WHERE project_id='p1'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_TRUE(rows[0].starts_with("files.read|{\"path\":\"a\"}\n"));
  // The query joins digest and JSON with a newline. The digest holds none here, so the first
  // newline is where the JSON starts.
  auto back = EvidenceCard::read_json(rows[0].substr(rows[0].find('\n') + 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->summary, "read a (2 lines)");
}

TEST(EvidenceCard, TheTurnsHandlersAreAskedBeforeItsOwnForms) {
  // A handler that claims the rules tools' results shows them its way.
  struct Claims final : TurnHandler {
    std::optional<Summary> present(std::string_view action, const Json&) const override {
      // Returning none passes the action on to the next handler and then to the usual forms.
      if (action != "rules.get") return std::nullopt;
      return Summary{"mine", {"m"}};
    }
  };
  DistillConfig config;
  // The null entry comes first on purpose: it has to be passed over without stopping the search
  // for a handler that answers.
  config.handlers = {nullptr, std::make_shared<Claims>()};
  EXPECT_EQ(distill_evidence_card(finished("rules.get", evidence_json(R"({"id":"r1","text":"t"})")), config).summary, "mine");
  // The same call without handlers gets the rules form again, which shows that the handler alone
  // made the difference above.
  EXPECT_EQ(distill_evidence_card(finished("rules.get", evidence_json(R"({"id":"r1","text":"t"})")), {}).summary, "[r1] t");

  // Every turn starts with the skills and the recall handlers.
  const PromptSet prompts = default_turn_settings(model::MapEnvironment{});
  const EvidenceCard skill = distill_evidence_card(
      finished("skills.read", evidence_json(R"({"skill":"deploy","instructions":"Run make.","files":["a.md"]})")), prompts.distill);
  EXPECT_EQ(skill.summary, "skill deploy:\nRun make.\nFiles (skills.file reads one): a.md");
  EXPECT_THAT(skill.identifiers, ElementsAre("deploy"));
  const EvidenceCard recall =
      distill_evidence_card(finished("conversations.search", evidence_json(R"({"hits":[]})")), prompts.distill);
  EXPECT_EQ(recall.summary, "No earlier chat matches.");
  // No handler answers for this action, and the output has no entries for the list form to count,
  // so the row summary is what remains.
  EXPECT_EQ(distill_evidence_card(finished("skills.list", evidence_json(R"({"a":1})")), prompts.distill).summary, "a=1");
  // A prompt set built by hand has them too.
  EXPECT_EQ(distill_evidence_card(finished("skills.file", evidence_json(R"({"path":"x","skill":"y","text":"t"})")),
                                  PromptSet{}.distill)
                .summary,
            "x of skill y:\nt");
}

}  // namespace
}  // namespace qiv::runtime::harness
