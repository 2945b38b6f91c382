/*
 * Fills a store in a temporary folder with projects, an agent, tasks, artifacts, sessions, calls
 * and runs, and checks what the listing and reading functions give back. The fixture stores the
 * projects and the agent while it is constructed; its helpers add artifacts and tasks, where an
 * artifact's id ties a task's output to the stored bytes. Tests about ordinary chats,
 * execution-managed chats and automation runs write those records themselves, since they do not go
 * through the agent.
 */
#include "qiv/ui/devices/views/chat_results.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "qiv/core/record.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/devices/views/agent_views.hpp"
#include "qiv/ui/devices/views/artifact_read.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentRecord;
using orchestrate::TaskRecord;

// The members initialize in the order they are declared, and each needs those before it: the store
// needs the folder, the projects need the store, and the agent needs both project ids. Moving one
// up would use a member that is not yet constructed.
class ChatResultsTest : public ::testing::Test {
 protected:
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  Project top = project("Notes");
  Project scope = project("Notes/scout", top.id);
  AgentRecord scout = agent();

  // Runs during the fixture's construction, so it may touch `store` and no member declared later.
  // The returned project is the one stored, so its id can serve at once as a parent or a scope.
  Project project(std::string name, std::optional<std::string> parent = {}) {
    Project p = Project::make(std::move(name), "");
    p.parent = std::move(parent);
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }

  // The record's key is the top project's id, a slash and the agent's name. `project` is where the
  // agent belongs and `scope` is the project of its own context, where artifact() puts things by
  // default.
  AgentRecord agent() {
    AgentRecord record;
    record.name = "scout";
    record.project = top.id;
    record.scope = scope.id;
    record.spec.name = "scout";
    record.session = "main-session";
    EXPECT_TRUE(store::store_record_put(*store, "orch_agent", top.id + "/scout", top.id, record.write_json()));
    return record;
  }

  // An artifact of the agent's own context (or another project) with its
  // bytes in `objects`.
  std::string artifact(std::string content, bool produced = true, Json meta = Json(),
                       std::string invocation = "inv-1", std::optional<std::string> in = {}) {
    // The id the blob store gives for the bytes becomes the artifact's id, so a task output naming
    // that id leads to both record and content. `invocation` counts for a produced artifact alone;
    // an ingested one carries a file name instead.
    auto id = store::store_write_blob(*store, content).value();
    Artifact a = Artifact::make(id, "file-" + content.substr(0, 4) + ".txt", artifact_kind::Text{}, content.size(),
                                produced ? Provenance(provenance::Produced{std::move(invocation)})
                                         : Provenance(provenance::Ingested{"x.txt"}));
    a.meta = std::move(meta);
    EXPECT_TRUE(store::store_artifact_put(*store, in.value_or(scope.id), a));
    return id;
  }

  // Without `thread` the task belongs to the agent's main conversation. It returns nothing because
  // ASSERT_TRUE leaves the function with a plain return, which a function with a result would not
  // compile.
  void task(std::string id, std::uint64_t created_ms, std::vector<std::string> outputs,
            std::optional<std::string> thread = {}, std::string owner = "scout") {
    TaskRecord t;
    t.id = std::move(id);
    t.project = top.id;
    t.owner = std::move(owner);
    t.objective = "o";
    t.created_ms = created_ms;
    t.thread = std::move(thread);
    for (auto& output : outputs) t.outputs.push_back({output, "n", "text"});
    ASSERT_TRUE(store::store_record_put(*store, "orch_task", t.id, t.project, t.write_json()));
  }

  // A failed listing is reported in words and then counts as empty, so the caller's comparison
  // still runs instead of reading a value that is not there.
  std::vector<std::string> ids(std::string_view chat) {
    auto results = agent_conversation_results(*store, chat);
    EXPECT_TRUE(results) << (results ? "" : results_read_error(results.error()));
    std::vector<std::string> out;
    for (const auto& r : results.value_or(std::vector<ResultSummary>{})) out.push_back(r.id);
    return out;
  }
};

// The longest allowed parts, 128 and 64 characters, pass, and one more of either is refused. Empty
// parts, a second colon, a blank and a letter outside ASCII break the key as well.
TEST_F(ChatResultsTest, KeysAreReadByTheirRules) {
  const std::string p128(128, 'p');
  const std::string n64(64, 'n');
  EXPECT_TRUE(agent_conversation_key("agent:" + p128 + ":" + n64).value());
  EXPECT_EQ(agent_conversation_key("chat-1").value(), std::nullopt);
  for (const std::string& bad : {std::string("agent:"), std::string("agent:p"), std::string("agent::n"),
                                std::string("agent:p:"), "agent:p:" + std::string(65, 'n'), "agent:" + std::string(129, 'p') + ":n",
                                std::string("agent:p:a:b"), std::string("agent:p:a b"), std::string("agent:p:é")}) {
    EXPECT_EQ(agent_conversation_key(bad).error(), kAgentUnavailable) << bad;
  }
  // A well-formed key that names no agent gets the same refusal as a malformed one, while an
  // unknown id without the prefix is simply no agent's. The agent's `session` id leads to the
  // agent although no session record is stored for it here.
  EXPECT_EQ(conversation_agent_entry(*store, "agent:" + top.id + ":nobody").error(), kAgentUnavailable);
  EXPECT_EQ(conversation_agent_entry(*store, "no-such-chat").value(), std::nullopt);
  EXPECT_EQ(conversation_agent_entry(*store, "main-session").value()->agent.name, "scout");
}

// Two tasks share the time 5, so their ids decide: "t10" comes before "t9" because the byte '1' is
// less than '9'. A numeric order would turn them round.
TEST_F(ChatResultsTest, TasksInOrderOfCreationThenIdBytes) {
  task("t9", 5, {});
  task("t10", 5, {});
  task("t1", 9, {});
  task("other", 1, {}, std::nullopt, "someone");
  task("thread", 1, {}, "thread-1");
  // Naming the agent's own session as the thread amounts to naming none: this task is listed with
  // the main conversation, first because it was created at 1.
  task("main", 1, {}, "main-session");
  AgentEntry entry{scout, top};
  std::vector<std::string> order;
  const auto main_tasks = agent_conversation_tasks(*store, entry, std::nullopt).value();
  for (const auto& t : main_tasks) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::string>{"main", "t10", "t9", "t1"}));
  const auto threaded = agent_conversation_tasks(*store, entry, std::string("thread-1")).value();
  ASSERT_EQ(threaded.size(), 1U);
  EXPECT_EQ(threaded[0].id, "thread");
}

// The newer task is walked first and gives c and a; `kept` and the ingested artifact are left out,
// and the id of zeros has no artifact. The older task then repeats a, which keeps its earlier
// place, and adds b.
TEST_F(ChatResultsTest, TheWalkKeepsTheNewestOfEachAndLeavesOutKeptVersions) {
  const std::string a = artifact("aaaa one");
  // Only a JSON true under "before" marks a kept version. This false and the text "true" below
  // leave their artifacts in the list.
  const std::string b = artifact("bbbb two", true, Json{{"before", false}});
  const std::string c = artifact("cccc three", true, Json{{"before", "true"}});
  const std::string kept = artifact("dddd kept", true, Json{{"before", true}});
  const std::string taken = artifact("eeee in", false);
  task("old", 1, {a, b});
  task("new", 2, {c, a, kept, taken, std::string(64, '0')});
  EXPECT_EQ(ids("agent:" + top.id + ":scout"), (std::vector<std::string>{c, a, b}));
  auto listed = agent_conversation_results(*store, "main-session").value();
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0].project, "Notes");
  EXPECT_EQ(listed[0].download_path, "/client/v1/chats/main-session/results/" + c);
  // The first ten characters are the seven of {"id":" and three of the id, which shows that `id`
  // is written first.
  EXPECT_EQ(print_json(listed[2].to_json()).substr(0, 10), R"({"id":")" + b.substr(0, 3));
}

// Tasks are created at 0 to 59, one artifact each, so the newest is all[59] and the fiftieth from
// there is 59 - 49 = 10. The contents differ so that no two tasks share an artifact.
TEST_F(ChatResultsTest, FiftyOfSixtyNewestTaskFirst) {
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(artifact("f" + std::to_string(1000 + i)));
    task("t" + std::to_string(1000 + i), static_cast<std::uint64_t>(i), {all.back()});
  }
  const auto listed = ids("agent:" + top.id + ":scout");
  ASSERT_EQ(listed.size(), 50U);
  EXPECT_EQ(listed.front(), all[59]);
  EXPECT_EQ(listed.back(), all[10]);
}

// The list of a thread names the thread, and its download finds the
// thread's own result there.
TEST_F(ChatResultsTest, AThreadsResultDownloadsFromTheThread) {
  // The thread's session lies in the agent's scope, not in the top project, which makes it another
  // conversation of the agent rather than an ordinary chat.
  SessionRecord thread = SessionRecord::make("thread-1", scope.id, CarryPolicy{}, std::nullopt);
  thread.turn_count = 1;
  ASSERT_TRUE(store::store_session_put(*store, "thread-1", scope.id, thread.write_json().value()));
  const std::string mine = artifact("tttt thread");
  const std::string main_one = artifact("mmmm main");
  task("in-thread", 1, {mine}, "thread-1");
  task("in-main", 2, {main_one});
  auto listed = agent_conversation_results(*store, "thread-1").value();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].download_path, "/client/v1/chats/thread-1/results/" + mine);
  EXPECT_EQ(ids("agent:" + top.id + ":scout"), std::vector<std::string>{main_one});
}

// An ordinary chat lists what the calls of its turns produced, newest call
// first; a call of another chat, or an artifact no call of this one names,
// is not its result.
TEST_F(ChatResultsTest, AnOrdinaryChatsResultsComeFromTheCallsOfItsTurns) {
  // This chat lies in the top project, outside the agent's scope, so its results come from calls
  // and no task is stored. Its two turns are numbered 0 and 1.
  SessionRecord chat = SessionRecord::make("chat-1", top.id, CarryPolicy{}, std::nullopt);
  chat.turn_count = 2;
  ASSERT_TRUE(store::store_session_put(*store, "chat-1", top.id, chat.write_json().value()));
  // Each call stored as a chat turn's calls are: under the turn's work.
  std::int64_t age = 0;
  // Stores one successful call that produced one artifact. `age` grows before it is used, so each
  // call is a second later than the one before and the order of the calls below is their order in
  // time.
  const auto call = [&](std::string id, std::string work, std::string produced) {
    // The path copies `id` here, so this has to come before the next line moves it away.
    Invocation inv = Invocation::make("files.write", RiskTier::read, Json{{"path", id}});
    inv.id = std::move(id);
    inv.status = InvocationStatus::ok;
    inv.work = std::move(work);
    inv.produced = {std::move(produced)};
    inv.created_at = Timestamp::from_unix_nanos(1'700'000'000'000'000'000 + ++age * 1'000'000'000LL);
    ASSERT_TRUE(store::store_invocation_put(*store, top.id, inv));
  };
  const std::string a = artifact("aaaa", true, Json(), "inv-a", top.id);
  const std::string b = artifact("bbbb", true, Json(), "inv-b", top.id);
  const std::string c = artifact("cccc", true, Json(), "inv-c", top.id);
  const std::string other = artifact("oooo", true, Json(), "inv-o", top.id);
  // Its provenance names inv-z, but no such call is stored, so the chat has no way to it and it
  // must not be listed.
  artifact("zzzz", true, Json(), "inv-z", top.id);
  call("inv-a", "session:chat-1/0", a);
  call("inv-b", "session:chat-1/1", b);
  call("inv-c", "session:chat-1/1", c);
  // "session:chat-10/0" begins with "session:chat-1", so a match that leaves out the slash after
  // the chat id would wrongly take this call in.
  call("inv-o", "session:chat-10/0", other);
  EXPECT_EQ(ids("chat-1"), (std::vector<std::string>{c, b, a}));
  const auto listed = agent_conversation_results(*store, "chat-1").value();
  EXPECT_EQ(listed[0].download_path, "/client/v1/chats/chat-1/results/" + c);
  EXPECT_EQ(listed[0].byte_count, 4u);
  EXPECT_EQ(listed[0].project, "Notes");
}

// The cause is shown in brackets for Store alone; the other kinds are given by their name.
TEST_F(ChatResultsTest, ReadErrorsInWords) {
  EXPECT_EQ(results_read_error({ResultReadFailure::ChatMissing, ""}), "could not read results: ChatMissing");
  EXPECT_EQ(results_read_error({ResultReadFailure::TooLarge, ""}), "could not read results: TooLarge");
  EXPECT_EQ(results_read_error({ResultReadFailure::Store, "disk gone"}), "could not read results: Store (disk gone)");
  EXPECT_EQ(agent_conversation_results(*store, "no-such-chat").error().kind, ResultReadFailure::ChatMissing);
}

// The named indexes follow the alternatives of the returned variant, so reordering those would
// change what these checks mean.
TEST_F(ChatResultsTest, ArtifactReadsTrustNeitherIdNorFile) {
  const std::string content(100, 'x');
  const std::string id = artifact(content);
  const auto kind_of = [&](std::string_view asked, std::uint64_t limit) { return read_artifact_content(*store, scope.id, asked, limit).index(); };
  constexpr std::size_t kContent = 0, kMissing = 1, kRefused = 2;
  // The limit is inclusive: 100 bytes pass at a limit of 100 and are refused at 99.
  EXPECT_EQ(kind_of(id, 100), kContent);
  EXPECT_EQ(std::get<ArtifactContent>(read_artifact_content(*store, scope.id, id, 100)).bytes, content);
  EXPECT_EQ(kind_of(id, 99), kRefused);
  // An id one character short, one with a "g" in it and one of the right form that was not stored
  // all read as missing, not as refused.
  EXPECT_EQ(kind_of(id.substr(1), 100), kMissing);
  EXPECT_EQ(kind_of("g" + id.substr(1), 100), kMissing);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters is the same in upper case and must then still read, so the expected
  // outcome depends on the id.
  EXPECT_EQ(kind_of(upper, 100), upper == id ? kContent : kMissing);
  EXPECT_EQ(kind_of(std::string(64, 'a'), 100), kMissing);

  // A link in place of the file is refused even when its target reads.
  const auto path = store::store_blob_path(*store, id).value();
  // With the file moved away, the artifact record is still there but its bytes are not, and that
  // reads as missing.
  std::filesystem::rename(path, dir / "elsewhere");
  EXPECT_EQ(kind_of(id, 100), kMissing);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_EQ(kind_of(id, 100), kRefused);
  // Removes the link itself, not its target. Were it left, the write below would go through it
  // into the moved file.
  std::filesystem::remove(path);
  // A file that grew past its record is refused, not read whole.
  std::ofstream(path, std::ios::binary) << content << "more";
  EXPECT_EQ(kind_of(id, 100), kRefused);
}

// Two chats that differ in the flag are stored, and the set must hold just the flagged one. No run
// has been stored, so the view of runs is empty even from time 0.
TEST_F(ChatResultsTest, ExecutionManagedChatsAreNamed) {
  for (const auto& [id, managed] : {std::pair{"plain", false}, std::pair{"managed", true}}) {
    SessionRecord s = SessionRecord::make(id, top.id, CarryPolicy{}, std::nullopt);
    s.execution_managed = managed;
    ASSERT_TRUE(store::store_session_put(*store, id, top.id, s.write_json().value()));
  }
  EXPECT_EQ(execution_managed_session_ids(*store).value(), std::set<std::string>{"managed"});
  EXPECT_TRUE(automation_runs_for_view(*store, 0).value().empty());
}

// The home view keeps every run still going however old, and of the ended
// ones those whose last change falls in the last seven days.
TEST_F(ChatResultsTest, RunsOfTheLastSevenDays) {
  using orchestrate::RunPhase;
  // A fixed time in place of the clock, so that the cases on either side of the edge stay exact.
  constexpr std::uint64_t kNow = 2'000'000'000'000;
  constexpr std::uint64_t kSince = kNow - kRecentRunsMs;
  // For an ended run the edge is inclusive: a change at kSince is shown and one a millisecond
  // earlier is not. A run still pending, running or waiting is shown even from time 1.
  const struct {
    const char* id;
    RunPhase phase;
    std::uint64_t updated_ms;
    bool shown;
  } cases[] = {
      {"pending-old", RunPhase::pending, 1, true},
      {"running-old", RunPhase::running, 1, true},
      {"waiting-old", RunPhase::waiting_approval, kSince - 1, true},
      {"completed-at-edge", RunPhase::completed, kSince, true},
      {"completed-just-before", RunPhase::completed, kSince - 1, false},
      {"failed-recent", RunPhase::failed, kNow, true},
      {"failed-old", RunPhase::failed, 5, false},
      {"cancelled-recent", RunPhase::cancelled, kSince + 1, true},
      {"interrupted-recent", RunPhase::interrupted, kNow - 1, true},
      {"interrupted-old", RunPhase::interrupted, kSince - 86'400'000, false},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    orchestrate::Run run;
    run.id = c.id;
    run.project = top.id;
    run.automation = "a-1";
    run.revision.digest = std::string("d-") + c.id;
    run.revision.draft.name = "Nightly";
    run.origin = orchestrate::ManualOrigin{"req"};
    run.phase = c.phase;
    run.created_ms = 1;
    run.updated_ms = c.updated_ms;
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kRunKind, run.id, top.id, rec::write_value(run)));
    if (c.shown) expected.insert(c.id);
  }
  const auto runs = automation_runs_for_view(*store, kSince).value();
  std::vector<std::string> ids;
  for (const auto& run : runs) ids.push_back(run.id);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  // The comparison of sets would hide a run listed twice, so the number of ids is checked too.
  EXPECT_EQ(ids.size(), expected.size()) << "a run listed twice";
  // The active ones come first, whatever their age.
  ASSERT_GE(ids.size(), 3u);
  // Compared as a set, because the order among the active runs is not laid down here. The size
  // check above keeps begin() + 3 inside the list.
  const std::set<std::string> active{ids.begin(), ids.begin() + 3};
  EXPECT_EQ(active, (std::set<std::string>{"pending-old", "running-old", "waiting-old"}));
}

}  // namespace
}  // namespace qiv::ui
