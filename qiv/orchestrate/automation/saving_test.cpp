/*
 * Runs saves and cancellations against a real store and checks the outcome by independent means:
 * digests are recomputed by the b3sum program and rows are counted by sqlite3 on the database
 * file. Both programs must be present under /usr/bin. Each test gets a freshly opened
 * orchestrator, builds its drafts by editing one base draft as JSON, and mostly compares the
 * refusal text. Request keys matter throughout, since reusing one with other inputs is itself
 * refused.
 */
#include "qiv/orchestrate/automation/saving.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// The base draft of the tests. The adoption test relies on its only step having the id "s1" and
// targeting an agent.
constexpr std::string_view kSavedDraft = R"({"name":"Weekly","trigger":{"kind":"manual"},"inputs":[],
    "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go","inputs":[]}}],
    "authority":{"actions":[],"max_calls":10,"max_mutations":1}})";

// The edit works on the JSON before it is read as a Draft, so a test can change a nested field in
// one line. The edited value must still parse, as the result is dereferenced directly.
Draft saved_draft_of(const std::function<void(Json&)>& edit = [](Json&) {}) {
  Json value = json(kSavedDraft);
  edit(value);
  return *rec::read<Draft>(value);
}

// The BLAKE3 hex of a text, as the b3sum program computes it.
std::string b3sum(const std::string& text) {
  qiv::testing::RunOptions options;
  options.stdin_text = text;
  auto result = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A BLAKE3 hash of 32 bytes prints as 64 hex digits; the cut drops the line end after them.
  return result.out.substr(0, 64);
}

class Saving : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
  }

  // Counted by the sqlite3 program on the database file itself.
  std::size_t stored(std::string_view kind) {
    // A separate process sees only what has been committed, so the count does not depend on the
    // code under test. The kind is pasted into the SQL text and must not hold a quote.
    auto result = qiv::testing::run_program(
        "/usr/bin/sqlite3", {(store_->root() / "meta.db").string(),
                             "SELECT count(*) FROM records WHERE kind = '" + std::string(kind) + "'"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return std::stoul(result.out);
  }

  // Folds a save into one string, "saved" or the error's message, so that a case fits in a single
  // comparison. A "saved" answer has really written a revision.
  std::string refusal(SaveRequest request) {
    auto saved = save_automation(*orch_, std::move(request));
    return saved ? "saved" : saved.error().message;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Saving, ARepeatedSaveWritesOneRevision) {
  auto feed = orch_->events().subscribe();
  auto first = save_automation(*orch_, {"edit-1", std::nullopt, std::nullopt, saved_draft_of()});
  ASSERT_TRUE(first) << first.error().message;
  // The hashed text is compact JSON without spaces; a space after the comma would give other
  // digits.
  const std::string digits = b3sum(R"(["p1","edit-1"])");
  EXPECT_EQ(save_receipt_id("p1", "edit-1"), "as-" + digits);
  EXPECT_EQ(first->automation, "a-" + digits);
  EXPECT_EQ(first->revision, 1u);
  // Without adopted policies the revision's digest covers only the draft's text; id, number and
  // time do not enter it.
  EXPECT_EQ(first->digest, "v1:" + b3sum(rec::write_text(saved_draft_of())));
  auto again = save_automation(*orch_, {"edit-1", std::nullopt, std::nullopt, saved_draft_of()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digest, first->digest);
  EXPECT_EQ(stored(kRevisionKind), 1u);
  // Two calls but one event: the repeated save returns its receipt before it reaches the emit.
  EXPECT_EQ(testing::drain(feed).size(), 1u);

  auto definition = rec::read<Definition>(**store::store_record_get(*store_, kDefinitionKind, first->automation));
  // A saved automation is neither enabled nor given an active revision.
  EXPECT_FALSE(definition->enabled);
  EXPECT_FALSE(definition->active_revision);
  EXPECT_EQ(definition->revision, 1u);

  auto renamed = saved_draft_of([](Json& d) { d["steps"][0]["name"] = "Draft"; });
  EXPECT_EQ(refusal({"edit-1", std::nullopt, std::nullopt, renamed}), "this save request already names another edit");
  // The draft is the same as in the first save, but automation and expected revision are now set,
  // and they are part of the request digest.
  EXPECT_EQ(refusal({"edit-1", first->automation, 1, saved_draft_of()}), "this save request already names another edit");

  auto second = save_automation(*orch_, {"edit-2", first->automation, 1, renamed});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->revision, 2u);
  // The definition now stands at 2, so an expected 1 is stale. "edit-3" can serve all four
  // refusals because a refused save stores no receipt and leaves its key unused.
  EXPECT_EQ(refusal({"edit-3", first->automation, 1, renamed}), "the automation changed; reload before saving");
  EXPECT_EQ(refusal({"edit-3", first->automation, std::nullopt, renamed}), "the automation changed; reload before saving");
  EXPECT_EQ(refusal({"edit-3", std::nullopt, 1, renamed}), "a new automation has no prior revision");
  EXPECT_EQ(refusal({"edit-3", "a-none", 1, renamed}), "the automation is unavailable");
}

TEST_F(Saving, TheSaveCheckKeepsUnfinishedDraftsAndRefusesHardLimits) {
  EXPECT_EQ(refusal({"", std::nullopt, std::nullopt, saved_draft_of()}), "saving needs a bounded request key");
  // The limit is tested on both sides: 257 bytes are refused and 256 pass.
  EXPECT_EQ(refusal({std::string(257, 'k'), std::nullopt, std::nullopt, saved_draft_of()}), "saving needs a bounded request key");
  EXPECT_EQ(refusal({std::string(256, 'k'), std::nullopt, std::nullopt, saved_draft_of()}), "saved");

  // A blank prompt stands for an unfinished draft: it must be saved, and read back exactly as
  // given.
  auto blank = saved_draft_of([](Json& d) { d["steps"][0]["action"]["prompt"] = " "; });
  auto kept = save_automation(*orch_, {"blank", std::nullopt, std::nullopt, blank});
  ASSERT_TRUE(kept) << kept.error().message;
  auto revision = rec::read<Revision>(
      **store::store_record_get(*store_, kRevisionKind, revision_record_id(kept->automation, 1)));
  EXPECT_EQ(std::get<AgentAction>(revision->draft.steps[0].action).prompt, " ");

  // Steps s2 to s9 join s1 to make nine, one over the limit of eight. Their ids differ, so only
  // the count can be refused.
  auto nine = saved_draft_of([](Json& d) {
    for (int i = 2; i <= 9; ++i) {
      d["steps"].push_back(d["steps"][0]);
      d["steps"].back()["id"] = "s" + std::to_string(i);
    }
  });
  EXPECT_EQ(refusal({"nine", std::nullopt, std::nullopt, nine}), "the draft exceeds its step, input or permission limit");
  // Two steps are well within the count, so here the shared id "s1" is what gets refused.
  auto twins = saved_draft_of([](Json& d) { d["steps"].push_back(d["steps"][0]); });
  EXPECT_EQ(refusal({"twins", std::nullopt, std::nullopt, twins}),
            "draft steps need unique bounded identifiers and at most 32 bindings");
}

// An unfinished draft keeps a blank name, never one past the name's limit
// or with a control character: the 200,000-character name of a paste gone
// wrong is refused, not kept whole.
TEST_F(Saving, TheSaveCheckRefusesANameNoFinishedDraftCouldHave) {
  const std::string rule = "an automation needs a name of at most 240 bytes";
  const struct {
    const char* label;
    std::string name;
    std::string answer;
  } cases[] = {
      {"blank", "  ", "saved"},
      {"240 bytes", std::string(240, 'n'), "saved"},
      {"241 bytes", std::string(241, 'n'), rule},
      {"200,000 characters", std::string(200'000, 'n'), rule},
      {"a line feed", "Orders\nand returns", rule},
      {"a tab", "Orders\t", rule},
      {"U+0085", "Orders\u0085", rule},
  };
  for (const auto& c : cases) {
    const auto draft = saved_draft_of([&](Json& d) { d["name"] = c.name; });
    // The label makes each request key different; with a shared key the second case would be
    // refused for naming another edit, whatever its name.
    EXPECT_EQ(refusal({std::string("name ") + c.label, std::nullopt, std::nullopt, draft}), c.answer) << c.label;
  }
}

TEST_F(Saving, CancellingBeforeAndAfterTheSave) {
  // No save has happened yet, so this stores the cancellation that the next save runs into. The
  // second cancellation below finds that record and again answers none.
  EXPECT_EQ(cancel_automation_save(*orch_, {"edit-1", std::nullopt, std::nullopt, saved_draft_of()}).value(), std::nullopt);
  EXPECT_EQ(refusal({"edit-1", std::nullopt, std::nullopt, saved_draft_of()}), "this save request was cancelled");
  EXPECT_EQ(cancel_automation_save(*orch_, {"edit-1", std::nullopt, std::nullopt, saved_draft_of()}).value(), std::nullopt);
  // "a-x" is not a stored automation, and need not be: cancelling compares digests without looking
  // the automation up.
  auto other = cancel_automation_save(*orch_, {"edit-1", "a-x", 1, saved_draft_of()});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "this save request names another edit");

  auto saved = save_automation(*orch_, {"edit-2", std::nullopt, std::nullopt, saved_draft_of()});
  ASSERT_TRUE(saved);
  // Cancelling too late undoes nothing; it hands back the receipt of the save that landed.
  auto after = cancel_automation_save(*orch_, {"edit-2", std::nullopt, std::nullopt, saved_draft_of()});
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->digest, saved->digest);
  // Only "edit-2" wrote a revision; the cancelled "edit-1" left none behind.
  EXPECT_EQ(stored(kRevisionKind), 1u);
}

TEST_F(Saving, AdoptedPoliciesNeedTheOriginalAgentStepFirst) {
  auto first = save_automation(*orch_, {"edit-1", std::nullopt, std::nullopt, saved_draft_of()});
  ASSERT_TRUE(first);
  // The first revision as an adoption would have left it.
  auto revision = *rec::read<Revision>(
      **store::store_record_get(*store_, kRevisionKind, revision_record_id(first->automation, 1)));
  revision.legacy = LegacyPolicies{};
  revision.legacy->schedule = "s-1";
  revision.legacy->step = "s1";
  revision.digest = revision_content_digest(revision);
  // Written straight to the store, past the save path, so the definition stays at revision 1 and
  // the saves below still expect 1.
  ASSERT_TRUE(store::store_record_put(*store_, kRevisionKind, revision_record_id(first->automation, 1), "p1",
                                      rec::write_value(revision)));
  const std::string refused = "keep the original agent step first to preserve this schedule's task policies";
  // The first case changes the step's id, the second keeps "s1" but targets general instead of an
  // agent; each alone breaks the tie to the policies.
  EXPECT_EQ(refusal({"e2", first->automation, 1, saved_draft_of([](Json& d) { d["steps"][0]["id"] = "s0"; })}), refused);
  EXPECT_EQ(refusal({"e3", first->automation, 1,
                     saved_draft_of([](Json& d) { d["steps"][0]["action"]["target"] = json(R"({"kind":"general","model":null})"); })}),
            refused);
  // The expected revision is still 1, as the two refusals wrote nothing. The name is not tied to
  // the policies, so this edit passes.
  auto kept = save_automation(*orch_, {"e4", first->automation, 1, saved_draft_of([](Json& d) { d["name"] = "Renamed"; })});
  ASSERT_TRUE(kept) << kept.error().message;
  auto next = rec::read<Revision>(**store::store_record_get(*store_, kRevisionKind, revision_record_id(first->automation, 2)));
  // This save names no adoption, so the policies can only have come from revision 1. They also
  // turn the digest's prefix from "v1:" into "v2:".
  ASSERT_TRUE(next->legacy);
  EXPECT_EQ(next->legacy->schedule, "s-1");
  EXPECT_TRUE(kept->digest.starts_with("v2:"));
}

TEST_F(Saving, DigestsHashTheCompactTextWithNonAsciiAndControlCharacters) {
  auto draft = saved_draft_of([](Json& d) {
    d["name"] = "Caf\u00e9";
    // The text has three characters that test the writer: one outside ASCII, the control character
    // U+0001 and a backslash.
    d["steps"][0]["action"]["inputs"] = Json::array({Json{{"kind", "literal"}, {"text", "\u00e9\x01\\"}}});
  });
  auto saved = save_automation(*orch_, {"edit-1", std::nullopt, std::nullopt, draft});
  ASSERT_TRUE(saved) << saved.error().message;
  // UTF-8 written as it is; a control character escaped with four lower-case hex digits.
  const std::string text =
      "{\"name\":\"Caf\u00e9\",\"trigger\":{\"kind\":\"manual\"},\"inputs\":[],\"steps\":[{\"id\":\"s1\","
      "\"name\":\"Write\",\"action\":{\"kind\":\"agent\",\"target\":{\"kind\":\"agent\",\"name\":\"writer\"},"
      "\"prompt\":\"go\",\"inputs\":[{\"kind\":\"literal\",\"text\":\"\u00e9\\u0001\\\\\"}]}}],"
      "\"authority\":{\"actions\":[],\"max_calls\":10,\"max_mutations\":1}}";
  EXPECT_EQ(saved->digest, "v1:" + b3sum(text));
  // The request digest wraps the same draft text in an array, with null for the absent automation
  // and expected revision.
  EXPECT_EQ(save_request_digest(std::nullopt, std::nullopt, draft), "v1:" + b3sum("[null,null," + text + "]"));
}

}  // namespace
}  // namespace qiv::orchestrate
