/*
 * Runs resource operations against a real host and store and compares each answer as text, "ok {}"
 * or the refusal. The fixture opens a host with or without an orchestrator, builds refs that point
 * at its open chat, and runs operations on them. The first tests cover the frame and the registry,
 * the later ones agents, tasks and chat turns. Several cases change the store, the route table or
 * the services between two runs, so the order of statements within a test matters. SlowCancelTest
 * adds a worker whose turns wait until the test releases them.
 */
#include "qiv/ui/resources/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/state/agent_threads.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/resources/product_agent_task_ops.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using testing::json;

class ResourceExecutorTest : public testing::ResourceFixture {};

// Gives source and target the same project and binds the route to no resource id, which is why the
// table below calls it unbound. The kind defaults to Terminal, the kind that the table's refusals
// name.
ProjectRoute route_to(std::string runtime, std::string project, ResourceKind kind = ResourceKind::terminal) {
  ProjectRoute route;
  route.source_project = route.project = std::move(project);
  route.runtime = std::move(runtime);
  route.kind = kind;
  return route;
}

// Several rows break more than one rule at once; the expected text then shows which check comes
// first.
TEST_F(ResourceExecutorTest, TheFrameRefusesInItsOrder) {
  open_host(false);
  ASSERT_TRUE(store::store_session_put(*store, "stored-chat", project.id, Json{{"project", project.id}}));
  ASSERT_TRUE(store::store_session_put(*store, "elsewhere", "other", Json{{"project", "other"}}));
  // Filed under the project, but its body has no "project" member. The row for this chat expects
  // "there is no chat", so the body decides and not the project it is filed under.
  ASSERT_TRUE(store::store_session_put(*store, "no-project", project.id, Json{{"title", "x"}}));

  // Starts from a valid ref of the open chat and applies one change to it, so a row states just
  // what is wrong with it.
  auto with = [&](auto change, ResourceKind kind = ResourceKind::project) {
    ResourceRef r = ref(kind);
    change(r);
    return r;
  };
  // Names route-1, which is added to the route table further down. That is early enough, because
  // building the rows does not look the route up.
  const auto project_route = ResourceAuthority{ProjectAuthority{"route-1"}};
  struct Case {
    std::string name;
    ResourceRef ref;
    ResourceOperationKind op;
    std::string outcome;
  };
  // The first row has both a foreign runtime and a kind that does not fit, and the kind is what
  // gets answered. The second has a foreign runtime and a route, and the runtime is answered
  // before the route is considered. A route needs an empty session, so the rows that test the
  // route itself clear it first.
  const std::vector<Case> cases = {
      {"kind before all", with([](ResourceRef& r) { r.location.runtime = "other"; }, ResourceKind::terminal),
       ResourceOperationKind::state, "operation State is not valid for Terminal"},
      {"another runtime, whatever the authority",
       with([&](ResourceRef& r) { r.location.runtime = "other"; r.authority = project_route; r.location.session = ""; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that resource belongs to another runtime"},
      {"no opening chat", with([](ResourceRef& r) { r.location.session = ""; }), ResourceOperationKind::workspace,
       "the resource has no opening chat"},
      {"unknown chat", with([](ResourceRef& r) { r.location.session = "nobody"; }), ResourceOperationKind::workspace,
       "there is no chat `nobody` here"},
      {"stored chat without a project", with([](ResourceRef& r) { r.location.session = "no-project"; }),
       ResourceOperationKind::workspace, "there is no chat `no-project` here"},
      {"chat of another project", with([](ResourceRef& r) { r.location.session = "elsewhere"; }),
       ResourceOperationKind::workspace, "the resource's project does not match its chat"},
      {"file of another project without an agent",
       with([](ResourceRef& r) { r.location.session = "elsewhere"; }, ResourceKind::file),
       ResourceOperationKind::files, "the resource's project does not match its chat"},
      {"route of another project",
       with([](ResourceRef& r) { r.location.project = "gone"; r.location.session = ""; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that route belongs to another project"},
      {"route on a file", with([&](ResourceRef& r) { r.authority = project_route; }, ResourceKind::file),
       ResourceOperationKind::subscribe, "that project route is not a Terminal"},
      {"route naming a chat", with([&](ResourceRef& r) { r.authority = project_route; }, ResourceKind::terminal),
       ResourceOperationKind::subscribe, "a project route cannot name a chat"},
      {"ended route",
       with([](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-9"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that project Terminal route ended"},
      {"unbound route with an id",
       with([](ResourceRef& r) { r.location.session = ""; r.id = "t1"; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that route belongs to another Terminal"},
      {"unbound route without an id",
       with([](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "ok {}"},
      {"closed chat through its stored session", with([](ResourceRef& r) { r.location.session = "stored-chat"; }),
       ResourceOperationKind::workspace,
       "ok " + print_json(Json{{"path", (dir.path() / "notes").string()}, {"chosen", true}})},
      {"open chat", ref(ResourceKind::project), ResourceOperationKind::board, "this app runs a single agent"},
  };
  // Route-1 belongs to this runtime and project, so the rows that use it fail for the reason they
  // name. Route-9 stays absent and stands for an ended route.
  resource_services(*host).routes.lock()->emplace(
      "route-1", route_to(host->runtime_id(), project.id));
  resource_services(*host).routes.lock()->emplace("route-2",
                                           route_to("elsewhere", project.id));
  for (const auto& c : cases) EXPECT_EQ(outcome(run(c.ref, c.op)), c.outcome) << c.name;

  // A chat whose project the store no longer has.
  ASSERT_TRUE(store::store_session_put(*store, "ghost-chat", "ghost", Json{{"project", "ghost"}}));
  // Chat and location agree on "ghost", so the check that compares them passes and the missing
  // project is what refuses the call.
  ResourceRef ghost = ref(ResourceKind::project);
  ghost.location = {host->runtime_id(), "ghost", "ghost-chat"};
  EXPECT_EQ(outcome(run(ghost, ResourceOperationKind::state)), "there is no project `ghost` here");
  EXPECT_THAT(run(ghost, ResourceOperationKind::state), qiv::testing::FailsWith(UiErrorKind::Refused))
      << "refused as every call that names a project not held here";

  // Route-2 is then changed step by step, and each change clears one refusal so that the next
  // check is reached: first its runtime is foreign, then its kind is wrong, then its project is
  // unknown.
  ResourceRef foreign_route = with(
      [](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-2"}; }, ResourceKind::terminal);
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)), "that route belongs to another runtime");
  // The runtime now matches, which leaves the kind as the first difference: a File route used by a
  // Terminal ref.
  resource_services(*host).routes.lock()->at("route-2") =
      route_to(host->runtime_id(), project.id, ResourceKind::file);
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)),
            "that route belongs to another resource kind");
  resource_services(*host).routes.lock()->at("route-2") =
      route_to(host->runtime_id(), "unstored");
  // The ref has to name the same project as the route; otherwise the answer would be that the
  // route belongs to another project, and the store lookup would not be reached.
  foreign_route.location.project = "unstored";
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)), "there is no project `unstored` here");
}

// A caller tells what is missing from what was refused by the error's kind,
// the orchestrator's own kind carried through the arms.
TEST_F(ResourceExecutorTest, AnArmsErrorSaysWhetherSomethingIsMissingOrRefused) {
  // An orchestrator is needed here, since without one the task operations answer that the app runs
  // a single agent, before any task is looked up.
  open_host(true);
  using K = ResourceOperationKind;
  // The table checks error kinds and leaves the wording free. An id that names nothing is
  // NotFound, while input that is absent or has the wrong type, such as the thread 3, is Refused.
  const struct {
    const char* what;
    ResourceRef ref;
    K op;
    Json input;
    UiErrorKind kind;
  } cases[] = {
      {"a task to stop that is not there", ref(ResourceKind::project), K::cancel_task, Json{{"task", "t-none"}},
       UiErrorKind::NotFound},
      {"a task to run again that is not there", ref(ResourceKind::project), K::retry_task, Json{{"task", "t-none"}},
       UiErrorKind::NotFound},
      {"a work item that is not there", ref(ResourceKind::project), K::work_get, Json{{"work", "w-none"}},
       UiErrorKind::NotFound},
      {"a Terminal that is not there", ref(ResourceKind::terminal, "term-00000000"), K::terminal_read, Json::object(),
       UiErrorKind::NotFound},
      {"an upload that is not there", ref(ResourceKind::file), K::upload_add, Json{{"upload", "u-none"}},
       UiErrorKind::NotFound},
      {"a version that is not there", ref(ResourceKind::file), K::file_restore, Json{{"artifact", "a-none"}},
       UiErrorKind::NotFound},
      {"a creation without its request", ref(ResourceKind::project), K::create_agent, Json::object(),
       UiErrorKind::Refused},
      {"a thread that is not an id", ref(ResourceKind::project), K::message_agent,
       Json{{"agent", "nobody"}, {"text", "hi"}, {"thread", 3}}, UiErrorKind::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run(c.ref, c.op, c.input), qiv::testing::FailsWith(c.kind)) << c.what;
  }
}

TEST_F(ResourceExecutorTest, AFileIsReachedThroughTheConversationOfAnAgentWorkingInAChildProject) {
  open_host(false);
  // The child project has no folder of its own and works in its parent's, so that folder must
  // exist for the frame's last step to pass.
  std::filesystem::create_directories(dir.path() / "notes");
  Project child = Project::make("helper", "");
  child.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, child));
  ASSERT_TRUE(store::store_session_put(*store, "agent-chat", child.id, Json{{"project", child.id}}));
  // The location keeps the parent project while the session belongs to the child. This is the
  // mismatch that an agent's record can excuse for a file.
  ResourceRef file = ref(ResourceKind::file);
  file.location.session = "agent-chat";

  // No agent record exists yet, so the same ref is refused here and accepted once the record is
  // stored.
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");

  // "project" is where the agent belongs and "scope" is where it works. Both are needed to link
  // the ref's project with the project of its chat.
  const Json agent = {{"name", "helper"}, {"project", project.id}, {"scope", child.id}, {"state", "idle"}};
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, agent));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "ok {}");
  // The registry project is the agent's own.
  EXPECT_EQ(resource_services(*host).registry.subscribers({ResourceKind::file, child.id, "*"}), std::vector{file});

  // A terminated agent, or a conversation of work, reaches nothing.
  Json ended = agent;
  // The record is overwritten under the same key with just the state changed, so the refusal that
  // follows can come from nothing else.
  ended["state"] = "terminated";
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, ended));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
  // The working agent is put back first, so that the next refusal is due to the work item in the
  // session and not to the ended agent.
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, agent));
  ASSERT_TRUE(store::store_session_put(*store, "agent-chat", child.id,
                                       Json{{"project", child.id}, {"work_item", "w1"}}));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
  // Any other kind is refused even with the agent.
  ResourceRef terminal = file;
  terminal.kind = ResourceKind::terminal;
  EXPECT_EQ(outcome(run(terminal, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
}

// The file ref has no id and is filed under "*", and the terminal ref is filed under "t7", so
// removing one must leave the other in place.
TEST_F(ResourceExecutorTest, SubscribeKeysByIdOrStarAndUnsubscribeDeletesEmptiedKeys) {
  open_host(false);
  std::vector<ResourceRef> closed_views;
  // Replaces the services' hook with one that records the refs it is given, which shows both that
  // it ran and for which ref.
  resource_services(*host).close_file_views = [&](const ResourceRef& r) { closed_views.push_back(r); };
  const ResourceRef all_files = ref(ResourceKind::file);
  const ResourceRef one_terminal = ref(ResourceKind::terminal, "t7");

  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::subscribe)), "ok {}");
  // Subscribing twice with the same ref must leave one entry; the subscriber list below is
  // compared with a vector of exactly one.
  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::subscribe)), "ok {}");
  EXPECT_EQ(outcome(run(one_terminal, ResourceOperationKind::subscribe)), "ok {}");
  auto& registry = resource_services(*host).registry;
  const ResourceKey star{ResourceKind::file, project.id, "*"};
  const ResourceKey t7{ResourceKind::terminal, project.id, "t7"};
  EXPECT_EQ(registry.subscribers(star), std::vector{all_files});
  EXPECT_EQ(registry.subscribers(t7), std::vector{one_terminal});

  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::unsubscribe)), "ok {}");
  EXPECT_TRUE(registry.subscribers(star).empty());
  // An empty list alone would not prove that the key is gone, so its presence is checked
  // separately. Keys left behind would pile up as resources come and go.
  EXPECT_FALSE(registry.has_key(star));
  EXPECT_EQ(registry.subscribers(t7), std::vector{one_terminal});
  EXPECT_EQ(closed_views, std::vector{all_files});

  EXPECT_EQ(outcome(run(one_terminal, ResourceOperationKind::unsubscribe)), "ok {}");
  EXPECT_TRUE(registry.subscribers(t7).empty());
  EXPECT_EQ(closed_views.size(), 1u);  // a terminal owns no file views
  // Nothing ever subscribed this ref, and the answer is still ok, so a page may unsubscribe
  // without knowing whether it had subscribed.
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "never"), ResourceOperationKind::unsubscribe)), "ok {}");
}

TEST_F(ResourceExecutorTest, AGoneFolderAnswersTheEnginesError) {
  open_host(false);
  // The chat's opening made its project's folder; it has gone since.
  std::filesystem::remove_all(dir.path() / "notes");
  // The child has no folder of its own, so its working folder comes from the parent, whose folder
  // was just removed.
  Project child = Project::make("child", "");
  child.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, child));
  ResourceRef r = ref(ResourceKind::project);
  r.location.project = child.id;
  ASSERT_TRUE(store::store_session_put(*store, "child-chat", child.id, Json{{"project", child.id}}));
  // Project and chat both name the child, so the earlier frame steps pass and the folder lookup is
  // the one that fails.
  r.location.session = "child-chat";
  // The parent's recorded folder is not there.
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::state)), "io: " + (dir.path() / "notes").string() + " is not there");
}

// Goes through the host's call by name, so it also covers the registration of "resource" and the
// reading of its parameters.
TEST_F(ResourceExecutorTest, ThePagesResourceCallReadsItsParameters) {
  open_host(false);
  const Json r = rec::write_value(ref(ResourceKind::file));
  EXPECT_EQ(outcome(host->call("resource", Json{{"ref", r}, {"operation", {{"kind", "subscribe"}}}}, {}, {})),
            "ok {}");
  // An absent ref is read as null, so the error speaks of null and not of a missing parameter.
  EXPECT_EQ(outcome(host->call("resource", Json{{"operation", {{"kind", "subscribe"}}}}, {}, {})),
            "invalid type: null, expected struct ResourceRef");
  // The text after these 40 characters lists the known operation kinds. Cutting it there keeps the
  // test valid when a kind is added.
  EXPECT_EQ(outcome(host->call("resource", Json{{"ref", r}, {"operation", {{"kind", "nope"}}}}, {}, {})).substr(0, 40),
            "unknown variant `nope`, expected one of ");
}

// Gets the digest from the system's sha256sum command, so the keys are checked against an
// independent implementation. The path is put in single quotes, so it may hold spaces but no
// single quote. If the command cannot be started the result is empty, and the comparison fails.
std::string sha256sum_of(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[65] = {};
  // The command prints 64 hex digits and then the file name; reading 64 bytes takes the digest
  // alone.
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  pclose(pipe);
  return std::string(buffer, got);
}

TEST_F(ResourceExecutorTest, RequestKeysAreTheSha256OfTheCompactLocationAndRequest) {
  open_host(false);
  // A fixed location instead of the open chat's, whose ids the test could not write out in the
  // expected texts.
  const ResourceLocation at{"r1", "p1", "s1"};
  struct Case {
    std::string key;
    std::string prefix;
    std::string text;
  };
  // The raw strings are the exact bytes to be hashed: no spaces, the members in the order runtime,
  // project, session, the é left as it is and the quote escaped. Any change here would give
  // repeated requests new keys.
  const std::vector<Case> cases = {
      {creation_key(at, "req-1"), "chat-create:", R"([{"runtime":"r1","project":"p1","session":"s1"},"req-1"])"},
      {chat_turn_key(at, "req-1", std::nullopt), "chat-turn:",
       R"([{"runtime":"r1","project":"p1","session":"s1"},"req-1",null])"},
      {chat_turn_key(at, "ré\"q", std::string("th-1")), "chat-turn:",
       R"([{"runtime":"r1","project":"p1","session":"s1"},"ré\"q","th-1"])"},
  };
  for (const auto& c : cases) {
    // The file must hold the text without a newline at its end, since one more byte would give
    // another digest.
    const auto file = dir.write("key.txt", c.text);
    EXPECT_EQ(c.key, c.prefix + sha256sum_of(file)) << c.text;
  }
}

// Both calls fail before their input matters. With a known chat the missing orchestrator is
// answered, and with an unknown chat the frame refuses first.
TEST_F(ResourceExecutorTest, AgentArmsNeedAChatWithAnOrchestrator) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), ResourceOperationKind::submit_task, json(R"({"task":{}})"))),
            "this app runs a single agent");
  ResourceRef stored_elsewhere = ref(ResourceKind::project);
  stored_elsewhere.location.session = "gone";
  EXPECT_EQ(outcome(run(stored_elsewhere, ResourceOperationKind::create_agent)), "there is no chat `gone` here");
}

TEST_F(ResourceExecutorTest, CreateAgentChecksItsRequestAndSpecLimits) {
  open_host(true);
  // The first row sits exactly on the three limits: 128 for the request, 64 for the name and 500
  // for the role. Later rows go one over for each of them.
  const std::string at128(128, 'r');
  const std::string name64(64, 'n');
  std::string role500;
  // In UTF-8 "é" takes two bytes, so this role is 1000 bytes long and still accepted: the limit of
  // 500 counts characters, not bytes.
  for (int i = 0; i < 500; ++i) role500 += "é";
  // With nullopt the "request_id" member is left out entirely, which is a different case from the
  // empty string or the number 7. The expected answer is the same for the three.
  auto input = [](std::optional<Json> request, std::string name, std::string role) {
    Json in = {{"spec", {{"name", std::move(name)}, {"role", std::move(role)}}}};
    if (request) in["request_id"] = std::move(*request);
    return in;
  };
  struct Case {
    Json input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {input(at128, name64, role500), "ok"},
      {input(at128 + "r", "a", "b"), "a creation request is required"},
      {input("", "a", "b"), "a creation request is required"},
      {input(Json(7), "a", "b"), "a creation request is required"},
      {input(std::nullopt, "a", "b"), "a creation request is required"},
      {input("x", name64 + "n", "b"), "name or role is too long"},
      {input("x", "a", role500 + "é"), "name or role is too long"},
      {Json{{"request_id", "x"}}, "invalid type: null, expected struct AgentSpec"},
  };
  for (const auto& c : cases) {
    auto answer = run(ref(ResourceKind::project), ResourceOperationKind::create_agent, c.input);
    // The created agent's answer is not compared, so success is reduced to "ok" and a failure
    // shows its full text.
    EXPECT_EQ(answer ? "ok" : answer.error().full_text(), c.outcome) << print_json(c.input);
  }
  // Only the request that passed made an agent, its receipt filed under the
  // creation key of this chat's location and the request.
  EXPECT_EQ(orch->agents().list().size(), 1u);
  // The result has two layers: the outer one says that the read worked, the inner one that a
  // record was found. Both are checked, since a successful read may find nothing.
  const auto receipt = store::store_record_get(*store, kChatCreationKind, creation_key(here(), at128));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_TRUE(receipt->has_value());
}

// The presence of "request_id" picks the form. Without it the input is a plain task; with it, even
// as null, the input is a chat turn, and that request is checked first. The refused chat turns
// name no agent, yet their answers are about the request or the task, so those checks come before
// the agent is looked up.
TEST_F(ResourceExecutorTest, SubmitTaskFormsAndChecksInOrder) {
  open_host(true);
  const ResourceRef r = ref(ResourceKind::project);
  ASSERT_EQ(outcome(run(r, ResourceOperationKind::spawn_agent, json(R"({"spec":{"name":"a","role":"r"}})"))).substr(0, 2),
            "ok");
  struct Case {
    std::string input;
    std::string outcome;
  };
  // A submitted task answers its id, which the table cannot know: "ok task".
  const auto submitted = [&](std::string_view input) {
    auto answer = run(r, ResourceOperationKind::submit_task, json(input));
    if (!answer) return answer.error().full_text();
    const auto task = orch->tasks().get(answer->value("task", ""));
    // Looks the answered id up again and checks its owner, so "ok task" means that the task exists
    // and belongs to agent a. Anything else prints the raw answer.
    return task && task->owner == "a" ? std::string("ok task") : "ok " + print_json(*answer);
  };
  const std::vector<Case> cases = {
      {R"({"task":{"objective":"go"},"agent":"a"})", "ok task"},
      {R"({"task":{"objective":"go","budget":{}},"agent":"a"})", "ok task"},
      {R"({"task":{"objective":"go"}})", "no agent named ``"},
      {R"({"agent":"a"})", "invalid type: null, expected struct TaskSpec"},
      {R"({"request_id":null,"task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":3,"task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":"","task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":"q","task":"go"})", "a chat turn needs an objective"},
      {R"({"request_id":"q","task":{"objective":"go","after":[]}})",
       "idempotent chat turns accept only objective, context, thread and images"},
      {R"({"request_id":"q","task":{"objective":" \t "}})", "a task needs an objective"},
  };
  for (const auto& c : cases) EXPECT_EQ(submitted(c.input), c.outcome) << c.input;
  // No refused chat turn was filed: only the two plain tasks are there.
  EXPECT_EQ(orch->tasks().list().size(), 2u);
}

// Only a chat turn that the person's own page or window sends is the
// person's, on every path to the executor: not one that a saved token or a
// linked runtime sends (their carrier stamps no `_person`, and one the call
// names is dropped), nor one another runtime forwarded through a project
// route.
TEST_F(ResourceExecutorTest, AChatTurnIsThePersonsOnlyFromThePersonsOwnPage) {
  open_host(true);
  const ResourceRef r = ref(ResourceKind::project);
  ASSERT_EQ(outcome(run(r, ResourceOperationKind::spawn_agent, json(R"({"spec":{"name":"a","role":"r"}})"))).substr(0, 2),
            "ok");
  // The request id differs from row to row. With a shared id a later row would get the earlier
  // row's task back, and its person flag with it.
  const auto turn = [](const std::string& request) {
    return json(R"({"request_id":")" + request + R"(","agent":"a","task":{"objective":"go"}})");
  };
  // Calls the executor with a given caller and skips the host, so the caller value is tested apart
  // from the stamp. The caller is captured by copy because the inner function outlives this
  // parameter.
  const auto direct = [&](ResourceCaller caller) {
    return [&, caller](const std::string& request) {
      return run_resource_operation(*host, r, ResourceOperation{ResourceOperationKind::submit_task, turn(request)},
                                    caller, {});
    };
  };
  const auto called = [&](std::string method, bool page) {
    return [&, method, page](const std::string& request) {
      // The parameters claim "_person" in both variants, so the rows where the page flag is false
      // prove that a claim made by the call itself has no effect.
      const Json params{{"session", session.id},
                        {"ref", rec::write_value(r)},
                        {"operation", {{"kind", "submit_task"}, {"input", turn(request)}}},
                        {"_person", true}};
      // The stamp is handed over beside the parameters, and it is what decides whether the host
      // treats the call as the person's.
      CallStamp stamp;
      stamp.person = page;
      return host->call(method, params, stamp, {});
    };
  };
  struct Case {
    std::string request;
    std::function<CallResult(const std::string&)> send;
    bool person;
  };
  const std::vector<Case> cases = {
      {"executor for the person", direct(ResourceCaller::person), true},
      {"executor for another caller", direct(ResourceCaller::other), false},
      {"executor forwarded", direct(ResourceCaller::forwarded), false},
      {"resource from the page", called("resource", true), true},
      {"resource from a saved token or a linked runtime", called("resource", false), false},
      {"chat_resource from the page", called("chat_resource", true), true},
      {"chat_resource from a saved token or a linked runtime", called("chat_resource", false), false},
  };
  for (const auto& c : cases) {
    auto answer = c.send(c.request);
    ASSERT_TRUE(answer) << c.request << ": " << answer.error().full_text();
    // The flag is read from the stored task and not from the answer, so the check covers the whole
    // path from the call to the record.
    const auto task = orch->tasks().get(answer->value("task", ""));
    ASSERT_TRUE(task) << c.request;
    EXPECT_EQ(task->person, c.person) << c.request;
  }
}

TEST_F(ResourceExecutorTest, ARepeatedChatTurnNamesItsTaskAndAnotherThreadAnother) {
  open_host(true, [this](orchestrate::OrchestratorConfig& config) {
    config.input_checks = std::make_shared<orchestrate::AgentConversationChecks>(store);
  });
  const ResourceRef r = ref(ResourceKind::project);
  ASSERT_EQ(outcome(run(r, ResourceOperationKind::spawn_agent, json(R"({"spec":{"name":"a","role":"r"}})"))).substr(0, 2),
            "ok");
  // A real conversation of the agent is started, so the thread named below exists in the store the
  // input checks were given.
  const auto th = orchestrate::start_agent_conversation(*orch, "a");
  ASSERT_TRUE(th) << th.error().full_text();
  // The task's id, or the refusal.
  auto submit = [&](std::string_view input) {
    auto answer = run(r, ResourceOperationKind::submit_task, json(input));
    return answer ? answer->value("task", "") : answer.error().full_text();
  };
  const std::string first = submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go"}})");
  ASSERT_TRUE(orch->tasks().get(first)) << first;
  // The same request in the same chat and with no thread has the same key, so the first task's id
  // comes back and no second task is made.
  EXPECT_EQ(submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go"}})"), first);
  // Just the thread is added. It is part of the key, so the request id q1 now leads to a second
  // task.
  const std::string other =
      submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go","thread":")" + *th + R"("}})");
  ASSERT_TRUE(orch->tasks().get(other)) << other;
  EXPECT_NE(other, first);
  EXPECT_EQ(orch->tasks().list().size(), 2u);
  // Each task is filed under its agent and the chat-turn key of this chat's
  // location, the request and the thread.
  const auto filed_under = [&](const std::string& task, const std::optional<std::string>& thread) {
    // A task without a key gives an empty string here, which fails the comparison. Only the end of
    // the key is compared, as "/a/" plus the chat-turn key; what stands before it is left open.
    const std::string key = orch->tasks().get(task)->handoff_key.value_or("");
    return key.ends_with("/a/" + chat_turn_key(here(), "q1", thread)) ? "filed" : key;
  };
  EXPECT_EQ(filed_under(first, std::nullopt), "filed");
  EXPECT_EQ(filed_under(other, *th), "filed");
}

// The chat's orchestrator runs its tasks, each turn held until the test lets
// it end: a cancellation of a running task cannot end before its turn does.
class SlowCancelTest : public ResourceExecutorTest {
 protected:
  // The base set-up comes first, because open_host relies on what it prepares. The turn function
  // takes the place of a model, so these tests decide when a turn ends.
  void SetUp() override {
    ResourceExecutorTest::SetUp();
    open_host(true, [this](orchestrate::OrchestratorConfig& config) {
      orchestrate::TaskRunServices run;
      run.turn = [this](orchestrate::Orchestrator& orch, const orchestrate::TurnRequest& request) {
        // The order matters: the turn reports that it runs, then waits, and only after the release
        // asks for a stop reason. A cancellation made while it waits is therefore seen, and the
        // turn ends as stopped instead of answered.
        arrived.set();
        release.wait({});
        if (auto reason = orch.tasks().stop_reason(request.task)) return orchestrate::TurnOutcome::stopped(*reason);
        return orchestrate::TurnOutcome::answered("done");
      };
      orchestrate::OpeningHooks hooks;
      hooks.load = orchestrate::load_records;
      // The worker is wrapped around hooks that already have their loader, so opening the
      // orchestrator both loads the records and runs tasks.
      hooks = orchestrate::with_task_worker(std::move(hooks), std::make_shared<orchestrate::TaskWorker>(threads, run));
      config.threads = &threads;
      config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
    });
  }

  void TearDown() override {
    // Released first, so that a turn still held after a failed assertion can end and does not
    // block the shutdown.
    release.set();
    ResourceExecutorTest::TearDown();
    // Host and orchestrator are let go here because the base class would destroy them after this
    // class's members, while the worker's turns use the threads and the two signals declared
    // below.
    host.reset();
    orch.reset();
  }

  // The task ends on another thread, so its state is polled until it matches or the wait gives up.
  // A missing record counts as not there yet.
  bool ends_as(const std::string& task, orchestrate::TaskState state) {
    return qiv::testing::eventually([&] {
      const auto record = orch->tasks().get(task);
      return record && record->state == state;
    });
  }

  ThreadSet threads;
  // Set by the turn once it runs. It stays set, so it tells the test about the first turn only.
  OneShot<void> arrived;
  // Stays set once the test has released it, so a task that is run again later passes straight
  // through.
  OneShot<void> release;
};

TEST_F(SlowCancelTest, ASlowCancelAnswersStoppingAndStillEnds) {
  const ResourceRef r = ref(ResourceKind::project);
  ASSERT_EQ(outcome(run(r, ResourceOperationKind::spawn_agent, json(R"({"spec":{"name":"a","role":"r"}})"))).substr(0, 2),
            "ok");
  auto submitted = run(r, ResourceOperationKind::submit_task, json(R"({"task":{"objective":"go"},"agent":"a"})"));
  ASSERT_TRUE(submitted) << submitted.error().full_text();
  const std::string t1 = submitted->value("task", "");
  // The cancellation must meet a running turn. A task that had not started could be cancelled
  // without waiting for anything, and the answer would not show the slow case.
  ASSERT_TRUE(qiv::testing::eventually([&] { return arrived.is_set(); }));

  // With no time to wait, the call answers while the cancellation is still under way, which makes
  // the "stopping" answer certain and not a matter of timing.
  resource_services(*host).cancel_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::cancel_task, Json{{"task", t1}})), R"(ok {"stopping":true})");
  // The turn is still held, so the task cannot have reached its final state at the moment of the
  // answer.
  EXPECT_NE(orch->tasks().get(t1)->state, orchestrate::TaskState::cancelled);
  // The cancellation goes on after the answer: it stops the held turn.
  ASSERT_TRUE(qiv::testing::eventually([&] { return orch->tasks().stop_reason(t1).has_value(); }));
  // Released only after the stop reason is in place. Earlier, the turn could find no reason and
  // end as done.
  release.set();
  EXPECT_TRUE(ends_as(t1, orchestrate::TaskState::cancelled));

  // With an hour to wait, an answer about an unknown task has to come from the lookup itself; if
  // it waited for the limit, the test would hang.
  resource_services(*host).cancel_wait = std::chrono::hours(1);
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::cancel_task, Json{{"task", "missing"}})), "no task `missing`");
  // A cancelled task can be run again. The release is still set and the old stop reason no longer
  // applies, so this turn answers and the task ends as done.
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::retry_task, Json{{"task", t1}})), "ok {}");
  EXPECT_TRUE(ends_as(t1, orchestrate::TaskState::done));
}

}  // namespace
}  // namespace qiv::ui
