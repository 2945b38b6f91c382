// The question index over a real store: lookups through an entry, the scan
// of unfinished runs without one, the entry's form and its one writer.
#include "qiv/orchestrate/records/question_index.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::parse_and_read_error;
using AutomationRun = orchestrate::Run;

// Lookups match on id and digest, so only these two vary; the title is the same throughout.
RunQuestion question_of(std::string id, std::string digest) {
  RunQuestion q;
  q.id = std::move(id);
  q.title = "Approve?";
  q.digest = std::move(digest);
  return q;
}

// Every run gets the same updated_ms, the field the scan names to the store, so that value puts no
// run ahead of another.
AutomationRun run_of(std::string id, std::string project, RunPhase phase) {
  AutomationRun run;
  run.id = std::move(id);
  run.project = std::move(project);
  run.automation = "a1";
  run.phase = phase;
  run.created_ms = 1;
  run.updated_ms = 2;
  return run;
}

// Gives each test a fresh store in a temporary directory. Entries can be written in two ways:
// index goes through question_index_record and its identity check, while put stores raw JSON under
// whatever key the test chooses, which allows entries and runs that do not fit together.
class QuestionIndexStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_.path() / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  void put_run(const AutomationRun& run) { put(kRunKind, run.id, rec::write_value(run)); }
  // The scope stays p1 even for a run of project p2; the lookups pass no scope and take the
  // project from the run's JSON. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void put(std::string_view kind, std::string_view id, const Json& value, std::string_view scope = "p1") {
    ASSERT_TRUE(store::store_record_put(*store_, kind, id, scope, value));
  }
  // The entry's project is the transaction's scope. Failures to begin or commit come back as Store
  // errors, beside the refusals of the writer itself.
  std::expected<void, OrchError> index(const QuestionIndex& entry) {
    return store::store_guarded_txn(*store_, entry.project, [&](store::StoreTxn& tx) {
      return question_index_record(tx, entry);
    });
  }
  // Folds the three outcomes into one string: an error's text, "nothing", or run, question and
  // digest as in "r1 aq-1 d1". The digest shows which copy of a question was found when several
  // share an id.
  std::string lookup_text(std::string_view id) {
    auto found = question_index_lookup(*store_, id);
    if (!found) return "error: " + found.error().full_text();
    if (!*found) return "nothing";
    return (*found)->run.id + " " + (*found)->question.id + " " + (*found)->question.digest;
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // store_ gives up its reference while the directory object still exists.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(QuestionIndexStore, IdsNotOfTheQuestionFormAnswerNothingWithoutReadingTheStore) {
  // A run that does not read would fail any scan: these ids never get there.
  put(kRunKind, "broken", Json{{"phase", "running"}, {"updated_ms", 1}});
  // 3 bytes of prefix and 126 more make 129, one over the limit of 128.
  const std::string long_id = "aq-" + std::string(126, 'x');
  // Each id breaks one rule: two bytes is too short, the prefix is case-sensitive, it must stand
  // first, and 129 bytes is too long.
  for (const std::string& id : std::vector<std::string>{"aq", "AQ-1", "x-aq-1", long_id}) EXPECT_EQ(lookup_text(id), "nothing") << id;
  EXPECT_EQ(long_id.size(), 129u);
  // "aq-" alone and 128 bytes are of the form: they reach the scan.
  for (const std::string& id : std::vector<std::string>{"aq-", long_id.substr(0, 128)})
    EXPECT_EQ(lookup_text(id).substr(0, 6), "error:") << id;
}

TEST_F(QuestionIndexStore, LooksUpThroughTheEntry) {
  AutomationRun run = run_of("r1", "p1", RunPhase::completed);
  // Kept under "k" rather than under its id, so the match has to come from the question itself.
  run.questions["k"] = question_of("aq-1", "d1");
  put_run(run);
  ASSERT_TRUE(index({"p1", "r1", "aq-1", "d1"}));
  EXPECT_EQ(lookup_text("aq-1"), "r1 aq-1 d1") << "a finished run is found through its entry";

  struct Case {
    const char* name;
    QuestionIndex entry;
    std::string expected;
  };
  AutomationRun other = run_of("r2", "p2", RunPhase::running);
  other.questions["k"] = question_of("aq-2", "d2");
  put_run(other);
  const Case cases[] = {
      {"run deleted", {"p1", "gone", "aq-3", "d1"}, "error: the retained approval's execution is unavailable"},
      {"project differs from the run's", {"p1", "r2", "aq-4", "d2"}, "error: the retained approval changed ownership"},
      {"entry names another question", {"p2", "r2", "aq-2", "d2"}, "error: the retained approval changed ownership"},
      {"digest no longer matches", {"p1", "r1", "aq-6", "old"}, "error: the retained approval changed identity"},
  };
  // The ids looked up, one for each row. The third, aq-5, holds an entry that names aq-2: project,
  // run and digest all agree with r2, so the refusal comes from the entry's question differing
  // from its key.
  const char* keys[] = {"aq-3", "aq-4", "aq-5", "aq-6"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Stored with put because index keys an entry by its own question and could not file aq-2
    // under aq-5.
    put(kQuestionIndexKind, keys[i], rec::write_value(cases[i].entry));
    EXPECT_EQ(lookup_text(keys[i]), cases[i].expected) << cases[i].name;
  }
  // With an entry the scan is never used, even when an unfinished run holds
  // the question.
  AutomationRun holder = run_of("r3", "p1", RunPhase::running);
  // The scan would find this question, but the first row's entry still stands under aq-3 and
  // points at the run "gone".
  holder.questions["k"] = question_of("aq-3", "d1");
  put_run(holder);
  EXPECT_EQ(lookup_text("aq-3"), "error: the retained approval's execution is unavailable");
  // Same id, other digest, in a run found through the entry.
  AutomationRun changed = run_of("r1", "p1", RunPhase::completed);
  // Replaces r1 while its entry still says d1. The id matches but d9 does not, so
  // run_question_find returns null and the lookup refuses.
  changed.questions["k"] = question_of("aq-1", "d9");
  put_run(changed);
  EXPECT_EQ(lookup_text("aq-1"), "error: the retained approval changed identity");
}

TEST_F(QuestionIndexStore, ScansUnfinishedRunsWithoutAnEntry) {
  // Completed is not among the phases the scan asks for, so without an entry this question stays
  // unfound.
  AutomationRun finished = run_of("r0", "p1", RunPhase::completed);
  finished.questions["k"] = question_of("aq-only-finished", "d");
  put_run(finished);
  EXPECT_EQ(lookup_text("aq-only-finished"), "nothing");

  // Written first, so listed first: the earlier run wins; within it the
  // step's question wins over the map's.
  AutomationRun first = run_of("r9", "p1", RunPhase::waiting_approval);
  StepExecution step;
  step.id = "s1";
  // The digests "step", "map" and "later" say where each copy of aq-x sits, so the result shows
  // which one won.
  step.question = question_of("aq-x", "step");
  first.steps.push_back(step);
  first.questions["k"] = question_of("aq-x", "map");
  put_run(first);
  AutomationRun second = run_of("r1", "p2", RunPhase::pending);
  second.questions["k"] = question_of("aq-x", "later");
  put_run(second);
  // r1 would come before r9 by id, so this answer also shows that the runs are not taken in id
  // order.
  EXPECT_EQ(lookup_text("aq-x"), "r9 aq-x step");
  EXPECT_EQ(lookup_text("aq-nobody"), "nothing");

  // The scan reads all the unfinished runs before it searches them, so this one fails the lookup
  // even though r9 still holds aq-x.
  put(kRunKind, "r-bad", Json{{"phase", "running"}, {"updated_ms", 3}});
  EXPECT_EQ(lookup_text("aq-x").substr(0, 6), "error:") << "an unreadable unfinished run fails the scan";
}

TEST_F(QuestionIndexStore, AWriteMeetingADifferentEntryRefuses) {
  const QuestionIndex entry{"p1", "r1", "aq-1", "d1"};
  ASSERT_TRUE(index(entry));
  EXPECT_TRUE(index(entry)) << "the same entry again changes nothing";
  // Only the digest differs, which is enough: entries are compared on all four members.
  auto changed = index({"p1", "r1", "aq-1", "d2"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().full_text(), "the retained approval changed identity");
  // The refused write must leave the first entry as it was. The check below is double because the
  // read can fail, or succeed and find no record.
  auto stored = store::store_record_get(*store_, kQuestionIndexKind, "aq-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(print_json(**stored), R"({"project":"p1","run":"r1","question":"aq-1","digest":"d1"})");
}

TEST(QuestionIndexForm, ReadsObjectsAndArraysStrictly) {
  struct Case {
    const char* text;
    // The reader's message, or "(read)" when the text is accepted.
    const char* expected;
  };
  // Extra members are accepted in an object, but an array must have exactly four elements. When
  // project and run are both absent, the error names project, which stands first in the form's
  // table.
  const Case cases[] = {
      {R"(["p","r","aq-1","d"])", "(read)"},
      {R"({"project":"p","run":"r","question":"aq-1","digest":"d","extra":1})", "(read)"},
      {R"(["p","r","aq-1"])", "invalid length 3, expected struct QuestionIndex with 4 elements"},
      {R"(["p","r","aq-1","d","e"])", "invalid length 5, expected fewer elements in array"},
      {R"({"project":"p","run":"r","question":"aq-1"})", "missing field `digest`"},
      {R"({"question":"aq-1","digest":"d"})", "missing field `project`"},
      {R"({"project":1,"run":"r","question":"aq-1","digest":"d"})", "invalid type: integer `1`, expected a string"},
      {R"(null)", "invalid type: null, expected struct QuestionIndex"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_read_error<QuestionIndex>(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qiv::orchestrate
