// The attention rows through Host::call on a host over a real store: what
// waits here, in its order, opened, cleared and marked seen (the marks read
// back with sqlite3), what waits on linked computers, and the refusals.
#include "qiv/ui/chat/attention.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/waiting_list.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

using orchestrate::TaskRecord;
using orchestrate::TaskState;

// Wall-clock milliseconds since the Unix epoch. The marks' `at_ms` is compared with times derived
// from this, so it has to stay on the system clock; a steady clock counts from another origin.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Folds a result into one string, "ok " and the compact JSON or "error " and the full error text,
// so a single comparison checks both the outcome and its exact wording.
std::string attention_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// The cleared marks as the database holds them: "id|scope|json" each.
std::vector<std::string> cleared_rows(const std::filesystem::path& db) {
  // A second, read-only connection to the same file, so the rows are seen as SQLite holds them and
  // not through the store. The checks are EXPECT and not ASSERT because ASSERT returns without a
  // value, which a function returning a vector cannot do.
  sqlite3* handle = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The order by id makes the result independent of when each mark was written; the comparison of
  // the marked ids relies on it.
  EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT id, scope, json FROM records WHERE kind = 'attention_cleared' ORDER BY id",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 3; ++c) {
      // The bar goes before the second and third columns only, giving "id|scope|json". The JSON
      // may hold bars of its own, so a reader must split at the first two and take the rest whole.
      row += (c ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
    }
    rows.push_back(std::move(row));
  }
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection
  // open, while a statement is not finalized.
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return rows;
}

// Tests write records and set the fixture's hooks first, then open the host, then make calls by
// method name. The hooks (`pending_attention`, `configure`, `visit_runtime`) are set before the
// host opens because it is built with them.
class AttentionCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  std::shared_ptr<Host> host;

  // A test whose ASSERT fails before the host is opened still gets here, with `host` null.
  void TearDown() override {
    if (host) host->close();
  }
  // Puts the real pending list into the hook, replacing whatever a test had set there. A test that
  // scripts its own list must therefore call open_host() itself and not this.
  void open() {
    pending_attention = host_pending_work_attention;
    host = open_host();
  }
  // The empty stamp does not count as the person's, so an `attention_answer` for a linked computer
  // made through here is refused; persons_call is the road for those.
  CallResult call(std::string_view method, const Json& params = Json::object()) {
    return host->call(method, params, {}, {});
  }
  // The same from the person's own page or window.
  CallResult persons_call(std::string_view method, const Json& params) {
    CallStamp persons;
    persons.person = true;
    return host->call(method, params, persons, {});
  }
  // Keeps the list's order, which the tests compare. at() throws on an item without an id, so a
  // malformed item fails the test instead of being passed over.
  std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.at("id").get<std::string>());
    return out;
  }

  // A failed ASSERT here leaves this helper only; the calling test is marked failed but runs on.
  void put_task(const TaskRecord& task) {
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, task.id, task.project, task.write_json()));
  }
  // The objective has a run of spaces and a line break on purpose: the item's line must show it on
  // one line with single spaces, "Sum the column".
  TaskRecord task(std::string id, TaskState state) {
    TaskRecord t;
    t.id = std::move(id);
    t.project = project.id;
    t.owner = "coder";
    t.objective = "Sum   the\ncolumn";
    t.state = state;
    return t;
  }
  // A waiting task that holds a question. The item made from it carries the question's id
  // ("q-300"), not the task's ("t-ask-3"), and `asked_ms` decides its place among the questions.
  TaskRecord asking(std::string id, std::string question, std::uint64_t asked_ms) {
    TaskRecord t = task(std::move(id), TaskState::waiting);
    orchestrate::Question q;
    q.id = std::move(question);
    q.request.action = "files.write";
    q.request.agent = "coder";
    q.asked_ms = asked_ms;
    t.question = std::move(q);
    return t;
  }
  // A finished task that reported into `chat`, its result posted there.
  TaskRecord reported(std::string id, std::string chat, std::uint64_t finished_ms, std::string result) {
    TaskRecord t = task(std::move(id), TaskState::done);
    t.finished_ms = finished_ms;
    t.report_to = chat;
    t.reply = true;
    t.result = std::move(result);
    // The post names the task in `work`, tying the message in the chat to the task that reported
    // it.
    Post post;
    post.from = "coder";
    // Read back from the task because `result` has already been moved into it; using the parameter
    // here would post a moved-from string.
    post.text = *t.result;
    post.work = t.id;
    EXPECT_TRUE(store::store_event_append(*store, store::session_posts_stream(chat), *post.write_json()));
    return t;
  }
};

// One list is taken through all four roads: a question that cannot be cleared, then a finished
// item opened, a failed one cleared and the last one marked seen with its chat. The steps depend
// on each other, since each mark shortens the list the next call sees.
TEST_F(AttentionCalls, QuestionsComeFirstAndOpeningClearingAndSeeingWriteTheirMarks) {
  // A minute back, so finish times up to base + 500 are already past and a mark written during the
  // test is later than `base`.
  const std::uint64_t base = now_ms() - 60'000;
  // Asked 100 and 300 ms after the epoch, decades before the other tasks ended. If the list were
  // sorted by time alone these would come last, so finding them first proves that questions lead.
  put_task(asking("t-ask-1", "q-100", 100));
  put_task(asking("t-ask-3", "q-300", 300));
  // The blanks around the result tell two fields apart: the item's `line` is trimmed, while the
  // `text` given on opening keeps them.
  put_task(reported("t-done", "other", base + 500, "  All sums checked.  "));
  put_task(reported("t-seen", "other", base + 200, "Second result."));
  TaskRecord failed = task("t-failed", TaskState::failed);
  failed.finished_ms = base + 400;
  put_task(failed);
  TaskRecord child = task("t-child", TaskState::failed);  // failed with a parent: nobody asked for it
  child.finished_ms = base + 450;
  child.parent = "t-failed";
  put_task(child);
  open();

  // An id is the kind, the task's id and its finish time, joined by slashes. The expected ids are
  // built from the same `base` as the records, so the two must change together.
  const std::string done_id = "finished/t-done/" + std::to_string(base + 500);
  const std::string seen_id = "finished/t-seen/" + std::to_string(base + 200);
  const std::string failed_id = "failed/t-failed/" + std::to_string(base + 400);
  auto listed = call("attention");
  ASSERT_TRUE(listed) << listed.error();
  // Questions newest first (300, then 100), then the rest newest first whatever their kind: base +
  // 500 finished, + 400 failed, + 200 finished. Six tasks give five items, as t-child is left out.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"q-300", "q-100", done_id, failed_id, seen_id}));
  const Json& question = (*listed)[0];
  EXPECT_EQ(question["place"], "Personal \u00b7 coder");
  EXPECT_EQ(question["agent"], "coder");
  // The key is absent, not null, when the item belongs to no chat.
  EXPECT_FALSE(question.contains("chat"));
  EXPECT_FALSE(question["choices"].empty());
  EXPECT_EQ((*listed)[2]["line"], "All sums checked.");
  EXPECT_EQ((*listed)[2]["place"], "Personal \u00b7 Untitled");
  EXPECT_EQ((*listed)[3]["line"], "Did not finish: Sum the column");

  // Clearing a question fails, but opening it succeeds with a null text. Neither may write a mark,
  // which the look into the database confirms.
  EXPECT_EQ(attention_outcome(call("attention_clear", {{"id", "q-300"}})), "error a question leaves when it is answered");
  auto opened_question = call("attention_open", {{"id", "q-300"}});
  ASSERT_TRUE(opened_question);
  EXPECT_TRUE((*opened_question)["text"].is_null());
  EXPECT_TRUE(cleared_rows(store->root() / "meta.db").empty()) << "a question is never cleared";

  auto opened = call("attention_open", {{"id", done_id}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["text"], "  All sums checked.  ");
  // The first opening wrote the mark, so the same id is no longer found the second time.
  EXPECT_EQ(attention_outcome(call("attention_open", {{"id", done_id}})), "error that is no longer waiting");
  auto stopped = call("attention_clear", {{"id", failed_id}});
  ASSERT_TRUE(stopped) << stopped.error();
  // The record has no `error`, so the text falls back to this sentence. Clearing answers with the
  // item and its text just as opening does.
  EXPECT_EQ((*stopped)["text"], "It stopped.");

  EXPECT_EQ(attention_outcome(call("attention_seen", Json::object())), "ok 0") << "no session clears nothing";
  // One and not two: t-done reported into the same chat but was cleared when it was opened, which
  // leaves t-seen. The questions belong to no chat and stay.
  EXPECT_EQ(attention_outcome(call("attention_seen", {{"session", "other"}})), "ok 1");
  auto left = call("attention");
  ASSERT_TRUE(left);
  EXPECT_EQ(ids(*left), (std::vector<std::string>{"q-300", "q-100"}));

  const auto rows = cleared_rows(store->root() / "meta.db");
  // One mark from each road: the opening, the clearing and the chat being seen. The refused clear
  // and the opened question added none.
  ASSERT_EQ(rows.size(), 3U);
  std::vector<std::string> marked;
  for (const auto& row : rows) {
    // The first bar ends the id, the project's id fills the scope and the second bar starts the
    // JSON. This works because the ids are divided by slashes and hold no bar.
    const auto bar = row.find('|');
    marked.push_back(row.substr(0, bar));
    EXPECT_EQ(row.substr(bar + 1, project.id.size()), project.id) << "scoped to the item's project";
    const Json mark = Json::parse(row.substr(row.find('|', bar + 1) + 1));
    EXPECT_EQ(mark.size(), 3U);
    EXPECT_TRUE(mark.at("by").is_null());
    EXPECT_GT(mark.at("at_ms").get<std::uint64_t>(), base);
  }
  // In the query's order by id and not in the order written: "failed/" sorts before "finished/",
  // and t-done before t-seen.
  EXPECT_EQ(marked, (std::vector<std::string>{failed_id, done_id, seen_id}));
}

// A record that does not read is only skipped; a list the store cannot read
// (a row whose text is not JSON) is what makes the list unavailable.
TEST_F(AttentionCalls, AStoreThatCannotBeReadGivesTheOneUnavailableItem) {
  // The store's call takes a Json value, so text that is not JSON cannot be written through it. A
  // valid row is put first and its text is then replaced in SQL.
  ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, "broken", project.id, Json{{"id", 5}}));
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2((store->root() / "meta.db").c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The kind is spelled out here and must equal kTaskRecordKind. An UPDATE that matches no row
  // still returns SQLITE_OK, so a mismatch would only show later, as a list that reads without
  // error.
  EXPECT_EQ(sqlite3_exec(handle, "UPDATE records SET json = '{' WHERE kind = 'orch_task' AND id = 'broken'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  open();
  const std::string failed = attention_outcome(call("attention"));
  EXPECT_TRUE(failed.starts_with("error ")) << failed;
  // The same failed read seen from the pending list, which has no way to fail and so turns the
  // error into one item of kind "failed".
  const auto pending = host->callbacks().pending_attention();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0]["id"], "attention-unavailable");
  EXPECT_EQ(pending[0]["kind"], "failed");
  EXPECT_EQ(pending[0]["project"], "");
  EXPECT_EQ(pending[0]["title"], "Could not load pending work");
  EXPECT_EQ(pending[0]["place"], "This computer");
  // The item's line carries the store's error word for word, the same text the `attention` call
  // failed with.
  EXPECT_EQ("error " + pending[0].at("line").get<std::string>(), failed);
  // Opening searches the pending list, which now holds nothing but the unavailable item, so an id
  // that is not there gets the ordinary answer and not the store's error.
  EXPECT_EQ(attention_outcome(call("attention_open", {{"id", "failed/t1/5"}})), "error that is no longer waiting");
}

// A mark the store refuses is the store's failure whichever road asked for
// it, the page's clear or the /waiting command's list, in the store's words.
TEST_F(AttentionCalls, AClearedMarkTheStoreRefusesIsTheStoresFailureOnEitherRoad) {
  const std::uint64_t base = now_ms() - 60'000;
  TaskRecord failed = task("t-failed", TaskState::failed);
  failed.finished_ms = base + 400;
  put_task(failed);
  // The trigger aborts inserts of this one kind, so the list can still be read and only the
  // writing of a mark fails. SQLite passes on the message given to RAISE, which is where "no room"
  // in the expected text comes from.
  store::testing::RawDb(store->root() / "meta.db")
      .exec("CREATE TRIGGER refuse_marks BEFORE INSERT ON records WHEN NEW.kind = 'attention_cleared' "
            "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  open();
  const std::string failed_id = "failed/t-failed/" + std::to_string(base + 400);

  // The same item serves both methods: a refused mark leaves it waiting, so the second call still
  // finds it.
  for (const std::string_view method : {"attention_clear", "attention_open"}) {
    const CallResult refused = call(method, {{"id", failed_id}});
    EXPECT_THAT(refused, qiv::testing::FailsWith(UiErrorKind::Store)) << method;
    EXPECT_EQ(attention_outcome(refused), "error sqlite: no room") << method;
  }

  const auto list = host_waiting_list(*host, true);
  const auto local = list->local_items();
  // The items are held in `local` because the iterator found here points into that vector.
  const auto item = std::ranges::find(local, failed_id, &interact::Item::id);
  ASSERT_NE(item, local.end());
  const auto through_list = list->clear(*item, {});
  EXPECT_THAT(through_list, qiv::testing::FailsWith(interact::InteractErrorKind::Store));
  // Reading error() of an expected that holds a value is undefined, so the test stops here if the
  // clear went through.
  ASSERT_FALSE(through_list);
  EXPECT_EQ(through_list.error().full_text(), "sqlite: no room");
  EXPECT_TRUE(cleared_rows(store->root() / "meta.db").empty());
}

// Both items stay openable. The difference lies in the text, which comes from the task's record
// and is null when that record does not read.
TEST_F(AttentionCalls, ADamagedTaskCostsOnlyItsOwnItemItsText) {
  TaskRecord good = task("t-good", TaskState::failed);
  good.error = "the disk was full";
  put_task(good);
  // Valid JSON that is not a task, since its id is a number. The store's list still reads, unlike
  // with a row whose text is broken.
  ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, "t-bad", project.id, Json{{"id", 5}}));
  // `task` is what leads from the item to its record; the item's own id plays no part in finding
  // the text.
  const auto item = [&](const std::string& id, const std::string& on_task) {
    return Json{{"id", id},         {"kind", "failed"}, {"project", project.id}, {"task", on_task},
                {"title", "t"},     {"place", "p"},     {"line", "l"},           {"at_ms", 1}};
  };
  pending_attention = [&](Host&) { return std::vector<Json>{item("good", "t-good"), item("bad", "t-bad")}; };
  // open_host() directly, because open() would replace the scripted list with the real one.
  host = open_host();
  auto good_text = call("attention_open", {{"id", "good"}});
  ASSERT_TRUE(good_text) << good_text.error();
  EXPECT_EQ((*good_text)["text"], "the disk was full");
  auto bad_text = call("attention_open", {{"id", "bad"}});
  ASSERT_TRUE(bad_text) << bad_text.error();
  EXPECT_TRUE((*bad_text)["text"].is_null());
}

// The id has the form automation-result/<run id>/<number>, and the number must equal the run's
// `updated_ms`, 77 here. Any other id still opens, with a null text.
TEST_F(AttentionCalls, SavedResultIdsShowTheRunsResultWhenTheirNumberMatches) {
  orchestrate::Run run;
  run.id = "run-1";
  run.project = project.id;
  run.phase = orchestrate::RunPhase::completed;
  run.updated_ms = 77;
  run.output.text = "The report is ready.";
  ASSERT_TRUE(store::store_record_put(*store, orchestrate::kRunKind, run.id, project.id, rec::write_value(run)));
  // There is no `task` key, so the text can come from nowhere but the parts of the id.
  const auto item = [&](const std::string& id) {
    return Json{{"id", id},     {"kind", "finished"}, {"project", project.id}, {"title", "t"},
                {"place", "p"}, {"line", "the line"}, {"at_ms", 1}};
  };
  // In turn: a match, the same number with a plus sign, another number, digits followed by a
  // letter, a run that does not exist, and an id with no number at all.
  pending_attention = [&](Host&) {
    return std::vector<Json>{item("automation-result/run-1/77"), item("automation-result/run-1/+77"),
                             item("automation-result/run-1/78"), item("automation-result/run-1/7x"),
                             item("automation-result/run-2/77"), item("automation-result/run-1")};
  };
  host = open_host();
  // "+77" reads as 77 and matches, while "7x" is not taken as 7. nullptr becomes a JSON null, the
  // text expected wherever the run is not found or its number differs.
  const std::map<std::string, Json> want = {
      {"automation-result/run-1/77", "The report is ready."}, {"automation-result/run-1/+77", "The report is ready."},
      {"automation-result/run-1/78", nullptr},                {"automation-result/run-1/7x", nullptr},
      {"automation-result/run-2/77", nullptr},                {"automation-result/run-1", nullptr}};
  for (const auto& [id, text] : want) {
    auto opened = call("attention_open", {{"id", id}});
    ASSERT_TRUE(opened) << id << ": " << opened.error();
    EXPECT_EQ((*opened)["text"], text) << id;
  }
}

// A runtime on another computer, scripted.
class ScriptedRuntime final : public interact::RuntimeClient {
 public:
  // Each entry is the method, a space and the compact parameters. It is written before `failure`
  // is looked at, so a call that fails is recorded too and an empty list proves that nothing was
  // sent.
  std::vector<std::string> calls;
  // While set, each call fails with it; a test swaps it between calls to play another kind of
  // failure on the same host.
  std::optional<interact::RuntimeClientError> failure;
  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token) override {
    calls.push_back(std::string(method) + " " + params.dump());
    if (failure) return std::unexpected(*failure);
    // The given id is echoed beside a fixed text, so a test can tell this runtime's answer from
    // one made here. Other methods, `hello` and `approve` among them, get an empty object.
    if (method == "attention_open") return Json{{"id", params["id"]}, {"text", "from there"}};
    return Json::object();
  }
  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "no events here"));
  }
};

// The three links are each put in a different state: signed out, running an older version, and not
// answering with an item read earlier. The calls are then forwarded through Studio, and last come
// the refusals and failures.
TEST_F(AttentionCalls, LinkedComputersItemsNotesAwayAndForwardedCalls) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  // What the watcher was handed for one link. Keeping both lets the test set the link's status and
  // items itself, as a watcher would.
  struct Started {
    std::shared_ptr<interact::RuntimeLink> link;
    std::shared_ptr<interact::LinkNotices> notices;
  };
  std::vector<Started> started;
  configure = [&](interact::InteractionConfig& config) {
    // Stands in for the thread that would poll the other computer. It keeps the link and returns a
    // thread that ends at once, so nothing but the test changes a link's state.
    config.link_watcher = [&](std::shared_ptr<interact::RuntimeLink> link,
                              std::shared_ptr<interact::LinkNotices> notices) {
      started.push_back({std::move(link), std::move(notices)});
      return spawn("idle-link-watcher", [](std::stop_token) {});
    };
    // The links share one scripted runtime, so its record of calls covers them all.
    config.runtime_client = [&](const std::string&, const std::string&) { return runtime; };
  };
  std::vector<std::string> visits;
  visit_runtime = [&](Host&, const std::string& name, const std::string& id) -> std::expected<void, UiError> {
    visits.push_back(name + " " + id);
    return {};
  };
  open();
  host->engine().links()->set(
      {{"Attic", "https://attic", "t"}, {"Old", "https://old", "t"}, {"Studio", "https://studio", "t"}});
  ASSERT_EQ(started.size(), 3U);
  interact::Item there;
  // Deliberately not the link's name: `attention_all` passes this on as it is, while the calls
  // below address the computer by the name "Studio".
  there.runtime = "rt-studio";
  there.id = "q-there";
  there.kind = interact::Kind::question;
  there.title = "Write there?";
  there.place = "Studio \u00b7 Home";
  there.at_ms = 5;
  for (auto& s : started) {
    if (s.link->name() == "Attic") s.link->set_status(interact::kLinkSignedOut, *s.notices);
    if (s.link->name() == "Old") s.link->set_status(interact::kLinkOlderVersion, *s.notices);
    if (s.link->name() == "Studio") {
      // The item stays listed after the link stops answering; the computer is then named under
      // `away` beside it.
      s.link->replace_items({there}, *s.notices);
      s.link->set_status(interact::kLinkNotAnswering, *s.notices);
    }
  }

  auto all = call("attention_all");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids((*all)["items"]), std::vector<std::string>{"q-there"});
  EXPECT_EQ((*all)["items"][0]["runtime"], "rt-studio");
  // A computer that signed this one out or runs an older version gets a note, while one that does
  // not answer is only named in `away`.
  EXPECT_EQ((*all)["notes"], Json({"Attic signed this computer out: pair again.",
                                   "Old runs an older version: what waits there is not shown here."}));
  EXPECT_EQ((*all)["away"], Json({"Studio"}));

  // The linked runtime's answer comes back unchanged. `runtime` is used up in choosing the link,
  // so the forwarded parameters hold the id alone.
  EXPECT_EQ(attention_outcome(call("attention_open", {{"runtime", "Studio"}, {"id", "q-there"}})),
            R"(ok {"id":"q-there","text":"from there"})");
  EXPECT_EQ(attention_outcome(call("attention_clear", {{"runtime", "Studio"}, {"id", "f-1"}})), "ok {}");
  EXPECT_EQ(attention_outcome(persons_call("attention_answer", {{"runtime", "Studio"}, {"id", "q-there"}, {"decision", "deny"}})),
            R"(ok {"ok":true})");
  EXPECT_EQ(attention_outcome(call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}})), "ok {}");
  EXPECT_EQ(visits, std::vector<std::string>{"Studio q-there"});
  // The answer crosses as `approve`, and going there sends `hello` before the visit. The entries
  // are compared as text, so the order of the keys counts: `id` before `decision`.
  EXPECT_EQ(runtime->calls, (std::vector<std::string>{R"(attention_open {"id":"q-there"})",
                                                      R"(attention_clear {"id":"f-1"})",
                                                      R"(approve {"id":"q-there","decision":"deny"})",
                                                      "hello {}"}));

  const std::size_t before = runtime->calls.size();
  for (const char* method : {"attention_open", "attention_clear", "attention_go"}) {
    EXPECT_EQ(attention_outcome(call(method, {{"runtime", "Nowhere"}, {"id", "x"}})), "error Nowhere is not linked here") << method;
  }
  // "allow" is not the name of a decision, unlike "deny" or "allow_once".
  const std::string refused =
      attention_outcome(persons_call("attention_answer", {{"runtime", "Studio"}, {"id", "x"}, {"decision", "allow"}}));
  EXPECT_TRUE(refused.starts_with("error ")) << refused;
  EXPECT_EQ(runtime->calls.size(), before) << "a decision that does not read is refused before any link";
  // Without `runtime` the name is empty, hence the two spaces in the expected text.
  EXPECT_EQ(attention_outcome(persons_call("attention_answer", {{"id", "x"}, {"decision", "deny"}})),
            "error  is not linked here");
  // Another caller (a saved token, another runtime) has no answer carried
  // there: Studio takes this computer's link for its person.
  EXPECT_EQ(attention_outcome(call("attention_answer", {{"runtime", "Studio"}, {"id", "q-there"}, {"decision", "deny"}})),
            "error approvals of chats started here are answered only from this computer's window or a signed-in page");
  EXPECT_EQ(runtime->calls.size(), before) << "the link was asked for another caller";

  runtime->failure = interact::RuntimeClientError(interact::LinkFailureKind::other, "the call failed");
  // Only the start is compared, because the message holds the letter "t", which is also the token
  // and is hidden. "unknown id" has no such letter and can be checked in full.
  const std::string unreachable = attention_outcome(call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}}));
  EXPECT_TRUE(unreachable.starts_with("error ")) << unreachable;
  EXPECT_NE(unreachable, "error the call failed") << "worded for the person by the link";
  // (The link's token here is "t", hidden wherever it stands.)
  runtime->failure = interact::RuntimeClientError(interact::LinkFailureKind::other, "unknown id");
  EXPECT_EQ(attention_outcome(call("attention_open", {{"runtime", "Studio"}, {"id", "q-there"}})), "error Studio: unknown id");
  runtime->failure = interact::RuntimeClientError(interact::LinkFailureKind::signed_out, "refused the access token");
  // A signed-out failure gets fixed words; the message that came with it is not shown.
  EXPECT_EQ(attention_outcome(persons_call("attention_answer", {{"runtime", "Studio"}, {"id", "q-there"}, {"decision", "deny"}})),
            "error Studio signed this computer out: pair again");
}

// No `visit_runtime` hook is set, so the host has no window. The runtime's empty record shows that
// `hello` is not sent when the visit could not follow.
TEST_F(AttentionCalls, GoingToAnItemWithoutAWindowFailsBeforeTheRuntimeIsAsked) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  configure = [&](interact::InteractionConfig& config) {
    config.link_watcher = [](std::shared_ptr<interact::RuntimeLink>, std::shared_ptr<interact::LinkNotices>) {
      return spawn("idle-link-watcher", [](std::stop_token) {});
    };
    config.runtime_client = [&](const std::string&, const std::string&) { return runtime; };
  };
  open();
  host->engine().links()->set({{"Studio", "https://studio", "t"}});
  EXPECT_EQ(attention_outcome(call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}})),
            "error there is no window to open https://studio in");
  EXPECT_TRUE(runtime->calls.empty());
}

// A window to go to: the visits the host was asked to make.
class AttentionGo : public AttentionCalls {
 protected:
  std::vector<std::string> visits;
  // The hook must be in place before the host opens, but the links can only be set afterwards, as
  // they belong to the host's engine.
  void open_with_window() {
    visit_runtime = [this](Host&, const std::string& name, const std::string& id) -> std::expected<void, UiError> {
      visits.push_back(name + " " + id);
      return {};
    };
    open();
    host->engine().links()->set({{"Studio", "https://studio", "t"}});
  }
  // Static, so a test can assign it to `configure` directly as well as call it from another
  // configuration.
  static void idle_watchers(interact::InteractionConfig& config) {
    config.link_watcher = [](std::shared_ptr<interact::RuntimeLink>, std::shared_ptr<interact::LinkNotices>) {
      return spawn("idle-link-watcher", [](std::stop_token) {});
    };
  }
  // Studio linked, its runtime scripted.
  std::shared_ptr<ScriptedRuntime> open_with_scripted_studio() {
    auto runtime = std::make_shared<ScriptedRuntime>();
    // Captured by value, because this function returns while the host goes on using the client; a
    // reference to the local would dangle.
    configure = [runtime](interact::InteractionConfig& config) {
      idle_watchers(config);
      config.runtime_client = [runtime](const std::string&, const std::string&) { return runtime; };
    };
    open_with_window();
    return runtime;
  }
};

TEST_F(AttentionGo, AComputerThatDoesNotAnswerHelloIsNotAnsweringByKind) {
  const auto runtime = open_with_scripted_studio();
  using interact::LinkFailureKind;
  using interact::RuntimeClientError;
  // Each row pairs the failure of `hello` with the kind and words the caller gets. The runtime's
  // own message, with its address, does not appear in them.
  const struct {
    RuntimeClientError hello;
    UiErrorKind kind;
    const char* text;
  } rows[] = {
      {RuntimeClientError(LinkFailureKind::not_answering, "cannot reach the QIV runtime at https://studio"),
       UiErrorKind::NotAnswering, "Studio is not answering"},
      {RuntimeClientError(LinkFailureKind::signed_out, "refused the access token"), UiErrorKind::Refused,
       "Studio signed this computer out: pair again"},
  };
  for (const auto& row : rows) {
    runtime->failure = row.hello;
    const CallResult gone = call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}});
    EXPECT_THAT(gone, qiv::testing::FailsWith(row.kind)) << row.text;
    EXPECT_EQ(attention_outcome(gone), std::string("error ") + row.text);
  }
  EXPECT_TRUE(visits.empty());
}

// A computer set up over ssh is linked at its tunnel's socket, whose page no
// window loads: Go there says so before the computer is asked, and its other
// rows still cross.
TEST_F(AttentionGo, AComputerReachedOverSshSaysWhyItsPageDoesNotOpen) {
  const auto runtime = open_with_scripted_studio();
  // Replaces the earlier link of the same name; only the address differs, now a unix socket.
  host->engine().links()->set({{"Studio", "unix:/run/tunnels/studio.sock", "t"}});
  const CallResult gone = call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}});
  EXPECT_EQ(attention_outcome(gone),
            "error Studio is reached over SSH, so its page does not open in this window: answer, open and clear its "
            "items here, or open QIV on Studio");
  EXPECT_THAT(gone, qiv::testing::FailsWith(UiErrorKind::Refused));
  EXPECT_TRUE(runtime->calls.empty());
  EXPECT_TRUE(visits.empty());
  EXPECT_EQ(attention_outcome(persons_call("attention_answer", {{"runtime", "Studio"}, {"id", "q-there"}, {"decision", "deny"}})),
            R"(ok {"ok":true})");
}

// The forwards to a linked computer's items keep the link's kind beside its
// words, so a computer away is not answering rather than a refusal.
TEST_F(AttentionGo, ForwardedCallsKeepTheLinksFailureKind) {
  const auto runtime = open_with_scripted_studio();
  using interact::LinkFailureKind;
  using interact::RuntimeClientError;
  const struct {
    std::optional<RuntimeClientError> failure;  // none: the computer is not linked
    UiErrorKind kind;
    std::string text;
  } rows[] = {
      {RuntimeClientError(LinkFailureKind::not_answering, "cannot reach the QIV runtime at https://studio"),
       UiErrorKind::NotAnswering, "Studio is not answering"},
      {RuntimeClientError(LinkFailureKind::signed_out, "refused the access token"), UiErrorKind::Refused,
       "Studio signed this computer out: pair again"},
      {RuntimeClientError(LinkFailureKind::other, "unknown id"), UiErrorKind::Refused, "Studio: unknown id"},
      {std::nullopt, UiErrorKind::Refused, "Nowhere is not linked here"},
  };
  // Extra parameters by method. `attention_answer` needs a decision that reads, or it would be
  // refused before the link was tried.
  const std::pair<std::string, Json> calls[] = {
      {"attention_open", Json::object()},
      {"attention_clear", Json::object()},
      {"attention_answer", Json{{"decision", "deny"}}},
  };
  for (const auto& row : rows) {
    // The last row clears the failure, so the runtime itself would answer; its refusal comes from
    // the unknown name "Nowhere".
    runtime->failure = row.failure;
    for (const auto& [method, extra] : calls) {
      Json params = extra;
      params["runtime"] = row.failure ? "Studio" : "Nowhere";
      params["id"] = "q-there";
      // Sent as the person throughout: otherwise `attention_answer` would be refused for its
      // caller and the link's failure never reached. Four rows by three methods make twelve
      // failures.
      const CallResult failed = persons_call(method, params);
      EXPECT_THAT(failed, qiv::testing::FailsWith(row.kind)) << method << ": " << row.text;
      EXPECT_EQ(attention_outcome(failed), "error " + row.text) << method;
    }
  }
}

// The /waiting command's list reaches a linked computer's items through the
// same links: its failures keep the words the command shows and say by their
// kind whether the computer was not answering.
TEST_F(AttentionGo, TheWaitingListsForwardsKeepTheLinksWordsAndKind) {
  const auto runtime = open_with_scripted_studio();
  const auto list = host_waiting_list(*host, true);
  using interact::InteractErrorKind;
  using interact::LinkFailureKind;
  using interact::RuntimeClientError;
  const struct {
    std::optional<RuntimeClientError> failure;  // none: the computer is not linked
    InteractErrorKind kind;
    std::string text;
  } rows[] = {
      {RuntimeClientError(LinkFailureKind::not_answering, "cannot reach the QIV runtime at https://studio"),
       InteractErrorKind::NotAnswering, "Studio is not answering"},
      {RuntimeClientError(LinkFailureKind::signed_out, "refused the access token"), InteractErrorKind::Refused,
       "Studio signed this computer out: pair again"},
      {std::nullopt, InteractErrorKind::Refused, "Nowhere is not linked here"},
  };
  // Generic because detail, clear and answer return different result types.
  const auto shown = [](const auto& result) { return result ? std::string("ok") : result.error().full_text(); };
  for (const auto& row : rows) {
    runtime->failure = row.failure;
    interact::Item item;
    item.id = "q-there";
    // Not a question, because a question cannot be cleared; the kind is switched below before the
    // item is answered.
    item.kind = interact::Kind::failed;
    item.runtime = row.failure ? "Studio" : "Nowhere";
    auto detail = list->detail(item, {});
    EXPECT_THAT(detail, qiv::testing::FailsWith(row.kind)) << row.text;
    EXPECT_EQ(shown(detail), row.text);
    auto cleared = list->clear(item, {});
    EXPECT_THAT(cleared, qiv::testing::FailsWith(row.kind)) << row.text;
    EXPECT_EQ(shown(cleared), row.text);
    item.kind = interact::Kind::question;
    auto answered = list->answer(item, runtime::ApprovalDecision::deny, {});
    EXPECT_THAT(answered, qiv::testing::FailsWith(row.kind)) << row.text;
    EXPECT_EQ(shown(answered), row.text);
  }
  // The list of a command that did not come from the person carries no
  // answer to a linked computer, whatever the link would say.
  runtime->failure.reset();
  runtime->calls.clear();
  interact::Item there;
  there.id = "q-there";
  there.kind = interact::Kind::question;
  there.runtime = "Studio";
  auto refused = host_waiting_list(*host, false)->answer(there, runtime::ApprovalDecision::allow_once, {});
  EXPECT_THAT(refused, qiv::testing::FailsWith(InteractErrorKind::Refused));
  EXPECT_EQ(shown(refused),
            "approvals of chats started here are answered only from this computer's window or a signed-in page");
  EXPECT_TRUE(runtime->calls.empty());
  // The same item and decision through the person's list go across, which pins the refusal above
  // on the caller.
  EXPECT_EQ(shown(list->answer(there, runtime::ApprovalDecision::allow_once, {})), "ok");
  EXPECT_EQ(runtime->calls, std::vector<std::string>{R"(approve {"id":"q-there","decision":"allow_once"})"});
}

// The window exists here, so the failure comes from the missing client, and it reads like a
// computer that is away.
TEST_F(AttentionGo, ALinkWithoutAClientIsNotAnswering) {
  configure = idle_watchers;  // and no runtime client
  open_with_window();
  const CallResult gone = call("attention_go", {{"runtime", "Studio"}, {"id", "q-there"}});
  EXPECT_THAT(gone, qiv::testing::FailsWith(UiErrorKind::NotAnswering));
  EXPECT_EQ(attention_outcome(gone), "error Studio is not answering");
  EXPECT_TRUE(visits.empty());
}

// No hook is set, so the host has nothing to manage computers with. Asking what there is gives an
// empty answer ([], null, or an empty list with `can_add` false), while asking for something to be
// done fails, in words that differ by what is lacking.
TEST_F(AttentionCalls, ComputerRowsAnswerAsAHostWithoutComputers) {
  open();
  const struct {
    const char* method;
    Json params;
    const char* want;
  } rows[] = {
      {"computers", Json::object(), R"(ok {"can_add":false,"computers":[]})"},
      {"computer_hosts", Json::object(), "ok []"},
      {"computer_add", {{"target", "box"}}, "error this app does not add computers"},
      {"computer_remove", {{"name", "box"}}, "error this app does not add computers"},
      {"computer_terminal", {{"target", "box"}}, "error nothing to answer for box"},
      {"computer_check", Json::object(), "error this app does not use the computer"},
      {"computer_review", Json::object(), "error this app does not use the computer"},
      {"computer_stop", Json::object(), "error this app does not use the computer"},
      {"computer_acknowledge", {{"accepted_unverified", true}}, "error this app does not use the computer"},
      {"computer_context", Json::object(), "ok null"},
  };
  for (const auto& row : rows) EXPECT_EQ(attention_outcome(call(row.method, row.params)), row.want) << row.method;
}

}  // namespace
}  // namespace qiv::ui
