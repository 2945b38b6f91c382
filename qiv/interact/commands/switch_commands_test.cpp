// The commands that change the chat's session, project, folder and model,
// /memory and /compact, on a real engine over a temporary store (read back
// through SQLite itself) with the mock model.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "qiv/core/records/turn.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/commands/compact.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/report_test_support.hpp"
#include "qiv/interact/interaction/runtime_test_support.hpp"
#include "qiv/interact/interaction/summaries.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/memory.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/research.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

// Times are int64 nanoseconds since the Unix epoch. kNow is 1'800'000'000 * 1'000'000'000 =
// 1.8e18, which stays below the int64 limit of about 9.2e18, so ages in seconds can be scaled by
// kSecond and subtracted from it without overflow.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

Claim claim(std::string text) {
  Claim c;
  c.text = std::move(text);
  return c;
}

// Fixture that opens a real engine in a temporary directory and freezes its clock at kNow, so
// relative times such as "2h ago" come out the same on each run. Tests run a command by its word,
// then check what it reported, what the engine holds in memory and what reached the database.
class SwitchCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InteractionConfig c;
    c.name = "QIV";
    c.runtime = runtime_;
    c.builtins = builtin_commands();
    // ASSERT rather than EXPECT: a fatal failure in SetUp makes the framework skip the test body,
    // which would otherwise dereference an empty engine_.
    auto opened = Interaction::open(std::move(c), OpenOptions{}, route_);
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = std::move(opened->engine);
    engine_->set_clock([] { return Timestamp::from_unix_nanos(kNow); });
    // The chat's own session was written at the tests' now.
    engine_->session_mut().updated_at = Timestamp::from_unix_nanos(kNow);
    // The new time is so far only in memory. Commands that list sessions read the store, so the
    // row has to be written again before a test runs one.
    put(engine_->session());
  }

  store::Store& store() { return *engine_->runtime().store(); }
  // Opens the database file by itself, beside the engine's own store object, so a check made
  // through it sees what was really written and not what the engine remembers.
  store::testing::RawDb db() { return store::testing::RawDb(store().root() / "meta.db"); }

  // Runs a command that is expected to succeed. The word has to name a command in the engine's
  // list, because the lookup result is dereferenced at once. If the command fails, the test is
  // marked as failed with the error text and an empty Reply comes back, so the caller's later
  // checks still run.
  Reply run(std::string_view word, std::string_view args = "") {
    auto reply = find_command(engine_->commands(), word)->run(*engine_, args, {});
    EXPECT_TRUE(reply) << word << ": " << reply.error();
    return reply ? std::move(*reply) : Reply{};
  }
  // The counterpart of run() for commands that must refuse. Success comes back as the words "no
  // error", so a comparison with the expected message fails readably instead of reading an error
  // that is not there.
  std::string error(std::string_view word, std::string_view args = "") {
    auto reply = find_command(engine_->commands(), word)->run(*engine_, args, {});
    return reply ? std::string("no error") : reply.error();
  }
  // Gives just the plain text of the report; tones, data and effects are lost here, and tests that
  // need them go through page().
  std::string text(std::string_view word, std::string_view args = "") {
    return testing::report_text(run(word, args).report);
  }
  // The reply in its JSON form. Tests use it to reach block positions, tones, row commands and the
  // data value.
  static Json page(const Reply& reply) { return rec::write_value(reply); }

  // A stored session of `project` with `turns` turns, written `age` seconds
  // before now.
  SessionRecord add_session(const std::string& project, std::string title, std::uint32_t turns, std::int64_t age) {
    // The turn count is only a number in the record: no turns are stored here. A test that resumes
    // or folds the session adds matching turns with add_turn, while one that only lists it can
    // leave them out.
    SessionRecord record = SessionRecord::make(new_id(), project, CarryPolicy{}, std::nullopt);
    record.title = std::move(title);
    record.turn_count = turns;
    // An age of 7'200 puts the session two hours before the frozen clock, which the commands show
    // as "2h ago".
    record.updated_at = Timestamp::from_unix_nanos(kNow - age * kSecond);
    put(record);
    return record;
  }
  // Also used to write a changed record again under the same id. The ASSERTs end just this helper
  // when they fail, not the calling test, though the test is still marked as failed.
  void put(const SessionRecord& record) {
    auto value = record.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(store(), record.id, record.project, *value));
  }
  // Writes one finished turn at a zero-based index. The record is not touched, so its turn_count
  // has to be set by the caller to agree with the turns added.
  void add_turn(const SessionRecord& record, std::uint32_t index, std::string input, std::string answer) {
    Turn turn = Turn::make(index, std::move(input));
    turn.answer = std::move(answer);
    turn.incomplete = false;
    auto value = turn.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::testing::put_turn(store(), record.id, index, *value));
  }
  // Ids come from a counter, so they are unique within a test and repeatable between runs. The
  // first is 00001001-0000-4000-8000-000000001001. The counter fills the first eight digits, so
  // ids still differ when they are shortened to those.
  std::string new_id() {
    ++ids_;
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", ids_, ids_);
  }

  // The order of these members matters. They are built from the top and destroyed from the bottom,
  // so the engine goes first, then the route and the runtime, and the directory that holds the
  // store's files goes last.
  qiv::testing::TempDir dir_;
  sdk::AgentRuntime runtime_{testing::runtime_in(dir_.path() / "ws")};
  std::shared_ptr<ApprovalRoute> route_ = ApprovalRoute::open().first;
  // Empty until SetUp has opened it.
  std::unique_ptr<Interaction> engine_;
  // new_id() adds one before use, so the first id made is 0x1001.
  std::uint32_t ids_ = 0x1000;
};

TEST_F(SwitchCommandsTest, NewStartsAFreshStoredSessionAndForgetsTheTurnState) {
  const std::string before = engine_->session().id;
  // One item of each kind of per-chat state is planted, so that the empty checks below prove a
  // reset and do not just find a state that was empty from the start.
  engine_->keep_turn(TurnRecord{});
  engine_->waiting_numbers().push_back({std::nullopt, "x"});
  engine_->cached_text() = "kept";
  const std::string shown = text("new");
  const std::string now = engine_->session().id;
  EXPECT_NE(now, before);
  // The report shows the first eight characters of the id, not the whole of it.
  EXPECT_EQ(shown, "new session " + now.substr(0, 8) + "\n");
  EXPECT_TRUE(engine_->turns().empty());
  EXPECT_TRUE(engine_->waiting_numbers().empty());
  EXPECT_FALSE(engine_->cached_text());
  // The new session has a row at once, before it has any turn, and that row belongs to the project
  // that was already open.
  EXPECT_EQ(db().scalar("SELECT project_id FROM sessions WHERE id = '" + now + "'"), engine_->project().id);
}

TEST_F(SwitchCommandsTest, ResumeTakesTheNewestOtherSessionWithTurnsAndShowsItsLastTwo) {
  const std::string project = engine_->project().id;
  // The only other session has no turns, so it does not count as something to resume even though
  // it is recent.
  add_session(project, "idle", 0, 5);
  EXPECT_EQ(text("resume"), "No other session to resume. /sessions lists them.\n");

  // The count of 3 agrees with the three turns added below. The session is much older than "idle",
  // yet it is the one taken, because having turns is what qualifies it.
  SessionRecord older = add_session(project, "Plan the trip", 3, 7'200);
  add_turn(older, 0, "first", "one");
  add_turn(older, 1, "second", "two");
  add_turn(older, 2, "third", "Three.");
  const Reply resumed = run("resume");
  EXPECT_EQ(engine_->session().id, older.id);
  // Of the three turns the last two are shown, so "first" is absent. Each is the input after a
  // marker, then the answer indented by two spaces.
  EXPECT_EQ(testing::report_text(resumed.report),
            "Resumed Plan the trip \u00b7 3 turns \u00b7 2h ago\n"
            "\u203a second\n  two\n\u203a third\n  Three.\n"
            "The agent continues from its working state; the transcript is not replayed.\n");
  EXPECT_EQ(page(resumed)["report"]["blocks"][0]["tone"], "success");
}

TEST_F(SwitchCommandsTest, ResumeOfAHeldChatOpensItAndAnUnknownPrefixWarns) {
  // No session with this id is stored, just the record saying where the chat is held. The prefix
  // "feedf" must therefore be matched against held chats too.
  ASSERT_TRUE(store::store_record_put(store(), "held_chat", "feedface-1", engine_->project().id,
                                      Json{{"session", "feedface-1"}, {"place", "Studio"}}));
  const Reply held = run("resume", "feedf");
  // The switch is left to whoever handles the reply: it carries an effect with the full id, built
  // from the five characters typed. The ASSERT guards the dereference on the next line.
  ASSERT_TRUE(held.effect);
  EXPECT_EQ(std::get<effect::Open>(*held.effect).text, "feedface-1");
  EXPECT_EQ(testing::report_text(held.report), "This chat runs on Studio.\n");

  const Json missing = page(run("resume", "zzz"));
  EXPECT_EQ(missing["report"]["blocks"][0]["text"], "No session matches `zzz`. /sessions lists them.");
  EXPECT_EQ(missing["report"]["blocks"][0]["tone"], "warning");
}

TEST_F(SwitchCommandsTest, SessionsShowsTwentyRowsTheRestCountedAndAllInTheData) {
  // The store lists the sessions written last first.
  const std::string project = engine_->project().id;
  // Ages run from 200 down to 178 seconds, so s22 is the newest of these. Rows are added oldest
  // first throughout, which makes the order of writing and the order of the times agree.
  for (int i = 0; i < 23; ++i) add_session(project, "s" + std::to_string(i), 0, 200 - i);
  // One character over what a title cell holds. The 50-character title below fits exactly, so the
  // two together pin the edge of the cut.
  add_session(project, std::string(51, 'b'), 2, 20);
  add_session(project, std::string(50, 'a'), 1, 10);
  // The chat's own session is the 26th; one is made background and left out.
  SessionRecord hidden = add_session(project, "hidden", 0, 1);
  // With an age of one second it would stand near the top, so a missing background filter would
  // show up in the first rows and in the count.
  hidden.background = true;
  put(hidden);
  // Written once more so that it is again the last session written and stays at the head of the
  // list.
  put(engine_->session());

  const Json shown = page(run("sessions"));
  const Json& blocks = shown["report"]["blocks"];
  ASSERT_EQ(blocks[0]["type"], "table");
  // 23 plain sessions, two titled ones and the chat's own make 26. The table stops at 20, which
  // leaves the 6 counted in the next block, while the data value further down still holds all 26.
  ASSERT_EQ(blocks[0]["rows"].size(), 20u);
  EXPECT_EQ(blocks[1]["text"], "\u2026 6 more");
  EXPECT_EQ(print_json(blocks[2]["actions"][0]), R"({"label":"switch to a session","command":"/resume <id>"})");
  EXPECT_EQ(shown["report"]["data"]["view"], "sessions");
  EXPECT_EQ(shown["report"]["data"]["value"].size(), 26u);

  // Newest first: the chat's own session (written just now), then the two titled ones.
  const Json& current = blocks[0]["rows"][0];
  EXPECT_EQ(current["cells"][0]["text"], "\u203a");
  EXPECT_EQ(current["cells"][2]["text"], "(empty)");
  EXPECT_EQ(current["cells"][2]["tone"], "muted");
  // At exactly 50 characters the title is shown whole. The 51-character one becomes 49 characters
  // and an ellipsis, so a cell is at most 50 characters wide either way.
  EXPECT_EQ(blocks[0]["rows"][1]["cells"][2]["text"], std::string(50, 'a'));
  // The singular "turn" is used for a count of one. Ten seconds is under a minute, so the time
  // reads "just now".
  EXPECT_EQ(blocks[0]["rows"][1]["cells"][3]["text"], "1 turn \u00b7 just now");
  EXPECT_EQ(blocks[0]["rows"][2]["cells"][2]["text"], std::string(49, 'b') + "\u2026");
  EXPECT_EQ(blocks[0]["rows"][2]["cells"][3]["text"], "2 turns \u00b7 just now");
  // The row's command must use the same short id as the data, so the value is read from there and
  // not worked out again in the test.
  const std::string short_id = shown["report"]["data"]["value"][1]["short"];
  EXPECT_EQ(blocks[0]["rows"][1]["command"], "/resume " + short_id);
}

TEST_F(SwitchCommandsTest, RelativeTimesTurnAtTheMinuteHourAndDay) {
  // The ages sit on both sides of each step. Units are cut, not rounded: 3'599 seconds is 59 whole
  // minutes and 86'399 seconds is 23 whole hours. A time 30 seconds in the future, as clocks that
  // disagree can produce, reads "just now" instead of a negative age.
  const struct {
    std::int64_t age;
    const char* text;
  } cases[] = {{59, "just now"}, {60, "1m ago"}, {3'599, "59m ago"}, {3'600, "1h ago"},
               {86'399, "23h ago"}, {86'400, "1d ago"}, {-30, "just now"}};
  const Timestamp now = Timestamp::from_unix_nanos(kNow);
  for (const auto& c : cases) {
    EXPECT_EQ(relative_time(Timestamp::from_unix_nanos(kNow - c.age * kSecond), now), c.text) << c.age;
  }
}

TEST_F(SwitchCommandsTest, HistoryMatchesWordsInAnyCaseAcrossTopLevelProjects) {
  // The chat's own session is listed even without turns; one kept in the
  // background is not.
  EXPECT_EQ(text("history"), "\u203a | (empty) | qiv | just now | \n");
  // The flag has to be stored as well as set, since the list is read from the store. It is put
  // back afterwards because the later checks count this session.
  engine_->session_mut().background = true;
  put(engine_->session());
  EXPECT_EQ(text("history"), "No conversations yet.\n");
  engine_->session_mut().background = false;
  put(engine_->session());
  auto other = runtime_.create_project("work", "");
  ASSERT_TRUE(other);
  // Four sessions for one query: two match with different capitals and in different projects, one
  // matches but has no turns, and one has turns but does not match. Just the first two may be
  // found.
  add_session(engine_->project().id, "Budget for the TRIP", 2, 600);
  add_session(other->id, "trip photos", 1, 60);
  add_session(other->id, "trip without turns", 0, 30);
  add_session(other->id, "groceries", 4, 30);

  const Json found = page(run("history", "Trip"));
  const Json& rows = found["report"]["blocks"][0]["rows"];
  ASSERT_EQ(rows.size(), 2u) << print_json(found);
  // The 60-second-old session comes before the 600-second-old one although it belongs to another
  // project, so the order is by time across projects and not project by project.
  EXPECT_EQ(rows[0]["cells"][1]["text"], "trip photos");
  EXPECT_EQ(rows[0]["cells"][2]["text"], "work");
  EXPECT_EQ(rows[0]["cells"][3]["text"], "1m ago");
  EXPECT_EQ(rows[1]["cells"][1]["text"], "Budget for the TRIP");
  EXPECT_EQ(found["report"]["data"]["value"].size(), 2u);

  // The chat's own session has no turns but is listed; untitled, it holds every empty query.
  const Json all = page(run("history"));
  // The four are the chat's own session, "groceries", "trip photos" and "Budget for the TRIP". The
  // session without turns stays out even when the query is empty.
  EXPECT_EQ(all["report"]["blocks"][0]["rows"].size(), 4u);
  EXPECT_EQ(all["report"]["blocks"][0]["rows"][0]["cells"][0]["text"], "\u203a");
  EXPECT_EQ(text("history", "nothing"), "No conversation title holds `nothing`.\n");
}

// A title past the bound is refused in the bound's words, not cut: the
// title stays what it was.
TEST_F(SwitchCommandsTest, RenameCollapsesSpacingRefusesLongTitlesAndStoresThem) {
  const std::string rule = "a chat's title is at most 80 characters, without control characters\n";
  // The cases share one session and run in order, so each refusal must leave the "a b" stored by
  // the first. The second input is made of non-ASCII spaces and collapses to nothing, which counts
  // as no title. The last has 40 + 3 + 39 = 82 characters as typed but 80 once its spaces
  // collapse, so the bound applies to the collapsed title.
  const struct {
    std::string given;
    std::string said;
    std::string stored;
  } cases[] = {{"a   b", "renamed to a b\n", "a b"},
               {"\u00a0\u3000\u2028", "usage: /rename <title>\n", "a b"},
               {std::string(100, 'x'), rule, "a b"},
               {std::string(81, 'x'), rule, "a b"},
               {std::string(40, 'x') + "   " + std::string(39, 'x'), "renamed to " + std::string(40, 'x') + " " +
                                                                       std::string(39, 'x') + "\n",
                std::string(40, 'x') + " " + std::string(39, 'x')}};
  for (const auto& c : cases) {
    EXPECT_EQ(text("rename", c.given), c.said);
    // Read from the database, because a refused title must not have reached the stored record
    // either.
    EXPECT_EQ(db().scalar("SELECT json_extract(json, '$.title') FROM sessions WHERE id = '" +
                          engine_->session().id + "'"),
              c.stored);
  }
  const Json usage = page(run("rename"));
  EXPECT_EQ(usage["report"]["blocks"][0]["text"], "usage: /rename <title>");
  EXPECT_EQ(usage["report"]["blocks"][0]["tone"], "warning");
}

TEST_F(SwitchCommandsTest, ProjectListsMarksTheCurrentAndSwitchesMakingANewOne) {
  const Json listed = page(run("project"));
  const Json& row = listed["report"]["blocks"][0]["rows"][0];
  EXPECT_EQ(print_json(row["cells"][0]), R"({"text":"›","tone":"accent"})");
  // A row carries the command that would switch to it, so a front end can run it when the row is
  // chosen.
  EXPECT_EQ(row["command"], "/project " + engine_->project().name);

  const std::string before = engine_->session().id;
  // No project has this name yet, so the command makes one and then switches to it. A session
  // belongs to one project, so the switch also starts a new session, which the checks below
  // confirm by its id and project.
  EXPECT_EQ(text("project", "new-name"), "now in project new-name\n");
  EXPECT_EQ(engine_->project().name, "new-name");
  EXPECT_NE(engine_->session().id, before);
  EXPECT_EQ(engine_->session().project, engine_->project().id);
  // Exactly one row: making the project and switching to it must not store it twice.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM projects WHERE json_extract(json, '$.name') = 'new-name'"), "1");
  const Json again = page(run("project"));
  EXPECT_EQ(again["report"]["blocks"][0]["rows"].size(), 2u);
  // The current project comes first in the list, and the marker has moved with it. The other row
  // has a single space where the marker would be, not an empty cell.
  EXPECT_EQ(again["report"]["blocks"][0]["rows"][0]["cells"][1]["text"], "new-name");
  EXPECT_EQ(again["report"]["blocks"][0]["rows"][0]["cells"][0]["text"], "\u203a");
  EXPECT_EQ(again["report"]["blocks"][0]["rows"][1]["cells"][0]["text"], " ");
}

TEST_F(SwitchCommandsTest, FolderShowsTheScratchFolderAndRecordsAnExistingOne) {
  const Json scratch = page(run("folder"));
  // The path itself depends on the temporary directory, so the check looks only for the part of it
  // that is fixed.
  const std::string shown = scratch["report"]["blocks"][0]["fields"][0]["value"];
  EXPECT_NE(shown.find("workspaces"), std::string::npos) << shown;
  EXPECT_EQ(scratch["report"]["blocks"][1]["text"], "A scratch folder in the store. Choose one with /folder <path>.");

  const auto file = dir_.path() / "notes.txt";
  std::ofstream(file) << "x";
  // The path exists but is a file. This is a failed command with an error, not a report with a
  // warning tone.
  EXPECT_EQ(error("folder", file.string()), file.string() + " is not a folder");
  const auto folder = dir_.path() / "src";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(text("folder", folder.string()), "tools work in " + folder.string() + "\n");
  // The choice has to reach both the project in memory and its stored row, as the next check
  // shows.
  EXPECT_EQ(engine_->project().workspace, folder.string());
  EXPECT_EQ(db().scalar("SELECT json_extract(json, '$.workspace') FROM projects WHERE id = '" +
                        engine_->project().id + "'"),
            folder.string());
  // One block is left: the hint about scratch folders goes away once a folder has been chosen.
  EXPECT_EQ(page(run("folder"))["report"]["blocks"].size(), 1u);
}

TEST_F(SwitchCommandsTest, ModelSwitchesReportsAFailureAsErrorAndListsTheProviders) {
  // The mock back end plays a script of replies named by the environment.
  const auto script = dir_.path() / "script.json";
  // An empty script is enough, since these commands switch models without asking one for an
  // answer.
  std::ofstream(script) << "[]";
  ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
  // The variable is set only around commands that open the mock, and unset straight after so that
  // it does not leak into other tests of the same process. Here the provider and the model are
  // given as two words; further down the same thing is written with a colon.
  const std::string switched = text("model", "mock m2");
  ::unsetenv("QIV_MOCK_SCRIPT");
  const std::string label = engine_->runtime().model()->label();
  // The mock plays its script whatever the model is called, and says so.
  EXPECT_EQ(switched, "now using " + label + ": mock has no model `m2` and answers as `mock-script`\n");
  EXPECT_TRUE(label.starts_with("mock")) << label;
  // The session records the model that was asked for, "mock:m2", and not the name the mock answers
  // as.
  EXPECT_EQ(db().scalar("SELECT json_extract(json, '$.model') FROM sessions WHERE id = '" + engine_->session().id + "'"),
            "mock:m2");
  ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
  // With the name the mock really answers to, the report has no remark after the label.
  EXPECT_EQ(text("model", "mock:mock-script"), "now using " + label + "\n");
  ::unsetenv("QIV_MOCK_SCRIPT");

  // A provider no back end serves is refused, spelled as the first of two
  // words; the model in use stays.
  for (const char* named : {"bogus x", "  bogus   x  "}) {
    // The second spelling has extra spaces around and between the words and must be refused in the
    // same way. The refusal arrives as a report with an error tone, not as a failed command, so
    // run() accepts it.
    const Json failed = page(run("model", named));
    const std::string said = failed["report"]["blocks"][0]["text"];
    EXPECT_TRUE(said.starts_with("Could not switch model: ")) << said;
    EXPECT_NE(said.find("unknown provider"), std::string::npos) << said;
    EXPECT_EQ(failed["report"]["blocks"][0]["tone"], "error");
    // A failed switch must leave the working client in place, or the chat would have no model to
    // go on with.
    EXPECT_EQ(engine_->runtime().model()->label(), label);
  }
  // A text before ":" that is no provider is part of the model (an Ollama
  // tag): a model of the present provider.
  ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
  // The whole text "nosuch:thing" is taken as the model's name, colon included, as the message
  // below repeats it.
  const Json unknown = page(run("model", "nosuch:thing"));
  EXPECT_EQ(unknown["report"]["blocks"][0]["text"],
            "now using " + label + ": mock has no model `nosuch:thing` and answers as `mock-script`");
  // The name changed nothing but the record: not a success.
  EXPECT_EQ(unknown["report"]["blocks"][0]["tone"], "warning");
  EXPECT_EQ(page(run("model", "mock:mock-script"))["report"]["blocks"][0]["tone"], "success");
  ::unsetenv("QIV_MOCK_SCRIPT");

  // Replaces the lookup of providers with three fixed rows, so the list does not depend on what is
  // installed. Each row stands for one way of being shown: ready with models, not ready with a
  // known remedy, and not ready with just a reason.
  engine_->set_provider_rows([](std::stop_token) {
    model::Backend ready{.provider = "mock", .label = "Mock", .ready = true, .detail = "ready", .models = {"m1", "m2"}};
    model::Backend fix{.provider = "ollama", .label = "Ollama", .detail = "not running", .fix = "ollama serve"};
    model::Backend plain{.provider = "x", .label = "X", .detail = "no key"};
    return std::vector<model::Backend>{ready, fix, plain};
  });
  std::string fields;
  const Json listed = page(run("model"));
  for (const Json& f : listed["report"]["blocks"][0]["fields"]) {
    fields += f["label"].get<std::string>() + "=" + f["value"].get<std::string>() + "\n";
  }
  // The three tiers come first and show the same label, as one client serves them. A ready
  // provider offers its first model, m1, as a command to type; one with a fix shows the line to
  // run; the last shows its detail alone.
  EXPECT_EQ(fields,
            "reasoning=" + label + "\nplanning=" + label + "\nrouting=" + label + " (single tier)\n"
            "Mock=ready \u00b7 /model mock:m1\nOllama=not running \u00b7 run `ollama serve`\nX=no key\n");
}

TEST_F(SwitchCommandsTest, DebugTogglesUnlessToldExactlyAndTheSwitchesAnswerTheirEffects) {
  // The steps build on each other from a view that starts off. No argument flips the state, while
  // "on" and "off" set it, so a second "on" changes nothing. "On" is not an exact match and counts
  // as a flip, here from on to off.
  const struct {
    const char* arg;
    bool after;
  } steps[] = {{"", true}, {"", false}, {"on", true}, {"on", true}, {"On", false}, {"off", false}};
  for (const auto& s : steps) {
    EXPECT_EQ(text("debug", s.arg), s.after ? "debug view on\n" : "debug view off\n") << s.arg;
    EXPECT_EQ(engine_->debug(), s.after);
  }
  // Both replies are compared whole: the report must be empty, because the entire result is the
  // effect that the front end carries out.
  EXPECT_EQ(print_json(page(run("clear"))), R"({"report":{"blocks":[]},"effect":{"type":"clear_view"}})");
  EXPECT_EQ(print_json(page(run("quit"))), R"({"report":{"blocks":[]},"effect":{"type":"exit"}})");
}

TEST_F(SwitchCommandsTest, MemoryListsProposesReviewsAndPassesTheStoresRefusals) {
  EXPECT_EQ(text("memory"), "No project memories yet.\n/memory remember topic | correction\n");
  // Words after "list" are ignored, and the bare command means the same as "list".
  EXPECT_EQ(text("memory", "list anything"), text("memory"));
  EXPECT_EQ(error("memory", "remember Build"), "Use /memory remember topic | correction");
  EXPECT_EQ(error("memory", "replace abc"), "Use /memory replace id | correction");
  // Subcommands are matched with their case, so "List" gets the usage text.
  EXPECT_TRUE(error("memory", "List").starts_with("Use /memory, /memory show id,"));

  // The text is split at the first bar only: "Build" becomes the topic, and the correction keeps
  // the second bar as part of its words.
  const Json remembered = page(run("memory", "remember Build | use make -j4 | not -j"));
  const std::string chat = engine_->session().id;
  const Json& blocks = remembered["report"]["blocks"];
  EXPECT_EQ(remembered["report"]["title"], "Project memory");
  // The first block holds the id, the status and the topic in that order. The id is kept for the
  // forget command further down.
  const std::string id = blocks[0]["fields"][0]["value"];
  EXPECT_EQ(blocks[0]["fields"][2]["value"], "Build");
  EXPECT_EQ(blocks[1]["text"], "use make -j4 | not -j");
  EXPECT_EQ(blocks[2]["fields"][0]["value"], "Your correction in chat " + chat);

  // An agent's suggestion waits for review.
  store::testing::RawDb(store().root() / "meta.db")
      .exec("INSERT INTO invocations(project_id, id, action, status, created_at, json, output_len) VALUES ('" +
            engine_->project().id + "','call1','a','ok','t','{}',0)");
  // The suggestion cites the invocation "call1" as its source, so a row for that call is put into
  // the same project first.
  auto suggested = store::store_memory_propose(store(), engine_->project().id, "Tests", "run ctest",
                                               memory_source::Agent{"call1"}, std::nullopt);
  ASSERT_TRUE(suggested) << suggested.error().message;
  const Json pending = page(run("memory", "show " + suggested->id));
  EXPECT_EQ(pending["report"]["blocks"][0]["fields"][1]["value"], "Needs review");
  EXPECT_EQ(pending["report"]["blocks"][2]["fields"][0]["value"], "Suggested from [inv:call1]");
  // A memory that waits for review offers three actions, and each carries the full id, so it can
  // be run as it stands.
  EXPECT_EQ(print_json(pending["report"]["blocks"][3]["actions"]),
            R"([{"label":"Accept","command":"/memory accept )" + suggested->id +
                R"("},{"label":"Reject","command":"/memory reject )" + suggested->id +
                R"("},{"label":"Forget","command":"/memory forget )" + suggested->id + R"("}])");
  EXPECT_EQ(text("memory"), "Build | Remembered | \nTests | Needs review | \n/memory remember topic | correction\n");

  // What is left is one block with the id and the status. The topic, the correction and the source
  // are no longer shown.
  const Json forgotten = page(run("memory", "forget " + id));
  ASSERT_EQ(forgotten["report"]["blocks"].size(), 1u);
  EXPECT_EQ(forgotten["report"]["blocks"][0]["fields"].size(), 2u);
  EXPECT_EQ(forgotten["report"]["blocks"][0]["fields"][1]["value"], "Forgotten");

  // The store's refusals pass as it words them: the command entry names the
  // command before them.
  EXPECT_EQ(error("memory", "show nope"), "memory not found in this project");
  // 129 bytes is one more than the topic may have.
  EXPECT_EQ(error("memory", "remember " + std::string(129, 't') + " | x"),
            "topic must be one line of 1 to 128 bytes without |");
}

TEST_F(SwitchCommandsTest, MemoryRefusesTheFiveHundredThirteenthLiveMemory) {
  // The memories are proposed straight through the store, with a person as source and a different
  // topic each, until the limit is reached exactly. All of these must succeed, so the refusal
  // after the loop can only be about the one beyond the limit.
  for (std::size_t i = 0; i < store::kMemoryLiveLimit; ++i) {
    auto made = store::store_memory_propose(store(), engine_->project().id, "t" + std::to_string(i), "c",
                                            memory_source::Person{engine_->session().id}, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
  }
  EXPECT_EQ(error("memory", "remember one more | c"),
            "project has 512 active or pending memories; review or forget one first");
}

TEST_F(SwitchCommandsTest, CompactFoldsTheCarriedTurnsPrunesTheStateAndASecondRunOnlyCounts) {
  // A reference to the engine's own session, not a copy: what is changed here is what the command
  // will work on.
  SessionRecord& record = engine_->session_mut();
  // All five stored turns count as carried, so compacting has something to fold.
  record.policy.recent_turns = 5;
  for (std::uint32_t i = 0; i < 5; ++i) add_turn(record, i, "ask " + std::to_string(i), "Answer " + std::to_string(i) + ".");
  record.turn_count = 15;  // ten older turns are already gists
  for (int i = 0; i < 10; ++i) record.gists.push_back("old " + std::to_string(i));
  put(record);
  ResearchState state;
  // Nine questions of which six are kept gives three removals. The two findings below differ only
  // in case and spacing and count as one, which gives the fourth.
  for (int i = 0; i < 9; ++i) state.questions.push_back("q" + std::to_string(i));
  state.findings = {claim("The Build  breaks"), claim("the build breaks")};
  ASSERT_TRUE(store::store_research_state_put(store(), engine_->project().id, record.id, state));
  // Planted so that the check below proves that compacting drops the cached text, which was made
  // before the turns were folded.
  engine_->cached_text() = "kept";

  const Json first = page(run("compact"));
  const Json& data = first["report"]["data"]["value"];
  // Of the five carried turns the newest stays whole and the other four become gists.
  EXPECT_EQ(data["turns_folded"], 4);
  EXPECT_EQ(data["gists_dropped"], 10);  // 14 gists, 4 kept
  // Three questions and one repeated finding.
  EXPECT_EQ(data["state_items_removed"], 4);
  EXPECT_LT(data["conversation_after"].get<int>(), data["conversation_before"].get<int>());
  EXPECT_EQ(engine_->session().gists.size(), 4u);
  EXPECT_FALSE(engine_->cached_text());
  const Json& blocks = first["report"]["blocks"];
  EXPECT_EQ(blocks[0]["text"], "compacted");
  // The text must give the same figures as the data. They are taken from the data here because the
  // token counts themselves are not fixed by the test.
  EXPECT_EQ(blocks[1]["fields"][0]["value"],
            fmt::format("{} \u2192 {} tokens (4 turns folded, 10 gists merged)", data["conversation_before"].get<int>(),
                        data["conversation_after"].get<int>()));
  EXPECT_EQ(blocks[2]["text"], "Nothing was deleted: the transcript and all evidence remain retrievable.");
  auto kept = store::store_research_state_get(store(), engine_->project().id, record.id);
  ASSERT_TRUE(kept && *kept);
  // The newest six stay in their order, and q0 to q2 are dropped from the front.
  EXPECT_EQ((*kept)->questions, (std::vector<std::string>{"q3", "q4", "q5", "q6", "q7", "q8"}));
  EXPECT_EQ((*kept)->findings.size(), 1u);

  // Nothing is left to fold, merge or remove, yet the run itself succeeds and is counted, so the
  // stored counter reaches 2.
  const Json second = page(run("compact"));
  EXPECT_EQ(second["report"]["data"]["value"]["turns_folded"], 0);
  EXPECT_EQ(second["report"]["data"]["value"]["gists_dropped"], 0);
  EXPECT_EQ(second["report"]["data"]["value"]["state_items_removed"], 0);
  EXPECT_EQ(db().scalar("SELECT json_extract(json, '$.compactions') FROM sessions WHERE id = '" + record.id + "'"),
            "2");
}

// A stored turn that does not read is shown, and folded, as its placeholder:
// it neither hides the conversation's other turns nor fails /compact.
TEST_F(SwitchCommandsTest, ATurnThatDoesNotReadIsShownAndFoldedAsItsPlaceholder) {
  SessionRecord older = add_session(engine_->project().id, "Damaged", 2, 60);
  // The answer is a number where the record needs text, so this turn is valid JSON but cannot be
  // read as a turn. Its input is still readable and is what the placeholder shows.
  ASSERT_TRUE(store::testing::put_turn(store(), older.id, 0, Json{{"index", 0}, {"input", "first"}, {"answer", 7}}));
  add_turn(older, 1, "second", "two");

  const std::string shown = testing::report_text(run("resume").report);
  EXPECT_EQ(engine_->session().id, older.id);
  // Only the start is compared, up to the opening bracket, because the reader's own error text
  // follows it.
  const std::string placeholder = "\u203a first\n  (this turn's record could not be read (";
  EXPECT_NE(shown.find(placeholder), std::string::npos) << shown;
  EXPECT_NE(shown.find("\u203a second\n  two\n"), std::string::npos) << shown;

  const Json compacted = page(run("compact"));
  // Of the two turns the newest is kept, so the damaged one is the one folded. Its gist keeps the
  // input and marks the answer as not finished.
  EXPECT_EQ(compacted["report"]["data"]["value"]["turns_folded"], 1);
  EXPECT_EQ(engine_->session().gists, (std::vector<std::string>{"first \u2192 (did not finish)"}));
  auto kept = store::store_session_turns_recent(store(), older.id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  // Folding changes the session's gists and not the stored turns, so the unreadable record must
  // come back unchanged.
  EXPECT_EQ((*kept)[0], (Json{{"index", 0}, {"input", "first"}, {"answer", 7}})) << "the record stays as stored";
}

TEST(ResearchStatePrune, SameTextsByCaseAndSpacingAndRejectedHypotheses) {
  ResearchState state;
  state.hypotheses = {claim("It is  DNS"), claim("cache")};
  // Three items go: the second rejected text repeats the first apart from case and a trailing
  // space, the hypothesis about DNS is among the rejected ones, and one "host" entry repeats the
  // other. The "port" entry stays, because its first field differs although its text is the same.
  state.rejected = {"it is dns", "It is DNS "};
  state.interesting = {{"host", "A  b", ""}, {"host", "a b", ""}, {"port", "a b", ""}};
  EXPECT_EQ(research_state_prune(state, 6), 3u);
  EXPECT_EQ(state.hypotheses.size(), 1u);
  // The first spelling is the one that survives; texts are folded for the comparison, not
  // rewritten.
  EXPECT_EQ(state.rejected, std::vector<std::string>{"it is dns"});
  EXPECT_EQ(state.interesting.size(), 2u);
  EXPECT_TRUE(state.updated_at);
}

// One routing text serves /model and /usage: two clients that share a label
// are still two tiers; only one client answering both is a single tier.
TEST(RoutingText, NamesBothTiersUnlessOneClientAnswersBoth) {
  const model::SharedClient one = std::make_shared<model::MockClient>(model::MockSetup{});
  const model::SharedClient other = std::make_shared<model::MockClient>(model::MockSetup{});
  const std::string label = one->label();
  // Equal labels are what give the last check its meaning: the text has to tell the tiers apart by
  // the client object, as the labels cannot.
  ASSERT_EQ(other->label(), label);
  EXPECT_EQ(routing_text(one, one), label + " (single tier)");
  EXPECT_EQ(routing_text(one, other), "fast=" + label + " \u00b7 strong=" + label);
}

}  // namespace
}  // namespace qiv::interact
