// A chat turn on the real interaction engine, end to end: the host's chat
// turn runs the General conversation turn on the mock model, whose first
// step asks for a write that needs the person; the page allows it and the
// file is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/memory.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/ui/chat/command.hpp"
#include "qiv/ui/chat/send.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/turns/interaction_turn_test_support.hpp"

namespace qiv::ui {
namespace {

using runtime::ApprovalDecision;

using testing::answer_reply;
using testing::RealHost;
using testing::set_manual;
using testing::write_reply;

// The default script of RealHost drives this turn: a notes.write call for a.md, then the answer
// "Wrote a.md.". In mode manual the call stops at an approval, so the test thread can answer it
// while the turn is still open.
TEST(InteractionTurn, AChatAllowsAWriteAndTheFileIsThere) {
  RealHost h;
  // The reader is made before the turn begins, so no event of the turn can come ahead of it.
  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  const std::string session = chat->session_id();
  set_manual(h);

  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = hub.until("approval");
  ASSERT_FALSE(approval.is_null());
  // The host is new and this is its first approval, so its number is 1; the answer below relies on
  // that same number.
  EXPECT_EQ(approval["id"], 1);
  EXPECT_EQ(approval["session"], session);
  EXPECT_EQ(approval["title"], "QIV wants to:");
  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_once, session));

  const Json finished = hub.until("turn_finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], "Wrote a.md.");
  // One approval was asked for and answered, so exactly one closing event must have reached the
  // page by the time the turn ended.
  EXPECT_EQ(hub.of_kind("approval_closed").size(), 1U);

  auto folder = chat_project(*h.host);
  ASSERT_TRUE(folder);
  // The answer's text comes from the script and would read "Wrote a.md." even if the tool had
  // written nothing. Only the file on disk proves that the allowed call ran; "hello" is the
  // content write_reply puts into its call.
  auto workspace = runtime::project_workspace(h.host->store(), folder->id);
  ASSERT_TRUE(workspace);
  std::ifstream file(*workspace / "a.md");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "hello");
}

// A full disk when the turn is first stored: the message is answered with
// the store's error, not "started", and the chat is free again for the next.
TEST(InteractionTurn, AMessageWhoseTurnCannotBeStoredIsRefusedWithTheStoresError) {
  RealHost h;
  testing::HubReader hub(h.host->event_hub());
  {
    store::testing::RawDb db(h.host->store().root() / "meta.db");
    // A trigger is part of the database's schema, so it also stops inserts made through the host's
    // own connection, and it stays after this raw connection closes at the end of the block.
    // RAISE(ABORT) fails the insert with the given text, which is what the checks below look for.
    db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON session_turns "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  auto sent = send_message(*h.host, Json{{"text", "Write a.md"}}, std::nullopt, {});
  ASSERT_FALSE(sent.has_value()) << sent->dump();
  EXPECT_THAT(sent.error().full_text(), ::testing::HasSubstr("database or disk is full"));
  // The failure is told twice: to the sender as the call's error, and to the page as a
  // turn_finished event with ok false. Both must carry the store's text.
  const Json finished = hub.until("turn_finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["ok"], false);
  EXPECT_THAT(finished["error"].get<std::string>(), ::testing::HasSubstr("database or disk is full"));

  store::testing::RawDb(h.host->store().root() / "meta.db").exec("DROP TRIGGER full_disk");
  // The same message goes through once the trigger is gone. Had the failed turn left the chat
  // marked as busy, this second send could not answer with started.
  auto again = send_message(*h.host, Json{{"text", "Write a.md"}}, std::nullopt, {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (Json{{"started", true}}));
  EXPECT_FALSE(hub.until("turn_finished").is_null());
}

// A message sent while the turn waits is in the running turn's stored
// record as soon as the agent takes it in, before the turn ends.
TEST(InteractionTurn, AMessageSteeredInIsKeptInTheRunningTurnsStoredRecord) {
  // Two writes make two approvals. The first is the moment to steer, the second is a point at
  // which the agent has moved on but the turn cannot have ended, which is when the stored record
  // is read.
  RealHost h(nullptr, nullptr, Json::array({write_reply("a.md"), write_reply("b.md"), answer_reply("Wrote both.")}));
  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  const std::string session = chat->session_id();
  set_manual(h);

  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md and b.md", {}}));
  const Json first = hub.until("approval");
  ASSERT_FALSE(first.is_null());
  ASSERT_TRUE(chat->running_turn());
  // Pushed while the agent is held at the first write, before that write is allowed, so the text
  // is already waiting when the agent goes on to its next step.
  chat->running_turn()->steer->push("mind the tests");
  ASSERT_TRUE(answer_approval(*h.host, first["id"].get<std::uint64_t>(), ApprovalDecision::allow_once, session));

  // The second write waits for the person: the turn is still running.
  const Json second = hub.until("approval");
  ASSERT_FALSE(second.is_null());
  // Reads the newest turn from the store, not from the chat in memory, since the point is what
  // would be left on disk if the turn went no further.
  auto stored = store::store_session_turns_recent(h.host->store(), session, 1);
  ASSERT_TRUE(stored && stored->size() == 1U);
  EXPECT_TRUE(stored->front().contains("pid")) << "the running turn's own record";
  EXPECT_EQ(stored->front()["steered"], Json::array({"mind the tests"}));

  // Without this second answer the turn would stay at its approval and turn_finished would not
  // come.
  ASSERT_TRUE(answer_approval(*h.host, second["id"].get<std::uint64_t>(), ApprovalDecision::allow_once, session));
  EXPECT_EQ(hub.until("turn_finished")["ok"], true);
}

// Runs "Write a.md" to its end in mode manual, allowing the write.
Json run_allowed_turn(RealHost& h) {
  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  set_manual(h);
  EXPECT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = hub.until("approval");
  // If no approval came, the answer is skipped and the turn's end is still read, so the caller's
  // own check on "ok" reports what happened. The checks here are EXPECT because ASSERT can only be
  // used in a function that returns void.
  if (!approval.is_null()) {
    EXPECT_TRUE(answer_approval(*h.host, approval["id"].get<std::uint64_t>(), ApprovalDecision::allow_once,
                                chat->session_id()));
  }
  return hub.until("turn_finished");
}

// Only the instructions differ from the default settings, so the text at the start of the system
// prompt can have come from the host's prompt set alone. The loop checks the request made after
// the tool's result as well as the first one.
TEST(InteractionTurn, TheHostsPromptSetIsWhatTheModelIsTold) {
  auto prompts = runtime::harness::default_turn_settings();
  prompts.instructions = "You are Ada, the desk's own helper.";
  RealHost h(testing::turn_services_telling(prompts));

  const Json finished = run_allowed_turn(h);
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  const auto requests = h.mock->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_TRUE(request.system.starts_with(prompts.instructions)) << request.system;
}

TEST(InteractionTurn, AFocusThePageSetIsCarriedByTheNextTurnsRequest) {
  RealHost h;
  auto project = chat_project(*h.host);
  ASSERT_TRUE(project);
  ResourceRef ref;
  // The focus is set through a resource operation, as the page does it. The reference is of kind
  // project, but its location also names the session, which ties the focus to this chat.
  ref.location = {h.host->runtime_id(), project->id, h.host->chats().current()->session_id()};
  ref.kind = ResourceKind::project;
  const Json focus = Json{{"surface", {{"kind_tag", "board"}, {"title", "Roadmap for spring"}}}};
  auto set = run_resource_operation(*h.host, ref, ResourceOperation{ResourceOperationKind::focus, Json{{"focus", focus}}},
                                            ResourceCaller::person, {});
  ASSERT_TRUE(set) << set.error();
  const Json finished = run_allowed_turn(h);
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  const auto requests = h.mock->requests();
  ASSERT_FALSE(requests.empty());
  // The system text and the messages are joined before the search, so the test holds wherever in
  // the request the focus is placed.
  std::string text = requests.front().system;
  for (const auto& message : requests.front().messages) text += "\n" + message.content;
  EXPECT_NE(text.find("Roadmap for spring"), std::string::npos) << text;
}

TEST(InteractionTurn, WithoutAPromptSetTheModelIsToldTheDefaults) {
  RealHost h;
  const Json finished = run_allowed_turn(h);
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  const auto requests = h.mock->requests();
  ASSERT_FALSE(requests.empty());
  const std::string defaults = runtime::harness::default_turn_settings().instructions;
  // Every string starts with the empty string, so with empty defaults the check below would pass
  // whatever the model was told.
  ASSERT_FALSE(defaults.empty());
  EXPECT_TRUE(requests.front().system.starts_with(defaults)) << requests.front().system;
}

// Everything the model was told in a request: its system text and messages.
std::string told(const model::MockClient::Request& request) {
  std::string text = request.system;
  for (const auto& message : request.messages) text += "\n" + message.content;
  return text;
}

// Whether the model can reach the tool: offered, or named in the system
// text's capability index (loaded on demand).
bool reaches(const model::MockClient::Request& request, std::string_view tool) {
  // The name is searched for anywhere in the system text, so a false result is strict: the tool is
  // neither offered nor mentioned there at all. A true result may rest on the mention alone.
  return request.system.find(tool) != std::string::npos ||
         std::ranges::any_of(request.tools, [&](const model::ToolDef& def) { return def.name == tool; });
}

// The page tells a focus once, when the person opens a viewer: every turn
// after it is told it, until the page clears it.
TEST(InteractionTurn, AFocusStaysForTheChatsTurnsUntilThePageClearsIt) {
  // One plain answer for each of the three turns. None of them calls a tool, so no approval has to
  // be answered and each turn runs to its end unattended.
  RealHost h(nullptr, nullptr, Json::array({answer_reply("One."), answer_reply("Two."), answer_reply("Three.")}));
  auto project = chat_project(*h.host);
  ASSERT_TRUE(project);
  auto chat = h.host->chats().current();
  ResourceRef ref;
  ref.location = {h.host->runtime_id(), project->id, chat->session_id()};
  ref.kind = ResourceKind::project;
  const auto tell = [&](const Json& focus) {
    auto set = run_resource_operation(*h.host, ref, ResourceOperation{ResourceOperationKind::focus, Json{{"focus", focus}}},
                                      ResourceCaller::person, {});
    // A failed ASSERT inside a lambda leaves the lambda only; the test itself goes on with its
    // next step.
    ASSERT_TRUE(set) << set.error();
  };
  // Whether the model was told the focus in the requests of one turn.
  const auto turn_is_told = [&](std::string input) {
    // The mock keeps the requests of all turns so far. Their number before the turn marks where
    // its own begin: with 2 earlier requests, the search starts at index 2. Without this the last
    // turn would find the focus in the requests of the first two and the check that it was cleared
    // would fail.
    const std::size_t before = h.mock->requests().size();
    testing::HubReader hub(h.host->event_hub());
    EXPECT_TRUE(begin_chat_turn(h.host, chat, TurnInput{std::move(input), {}}));
    EXPECT_EQ(hub.until("turn_finished")["ok"], true);
    const auto requests = h.mock->requests();
    EXPECT_GT(requests.size(), before);
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                       [](const auto& request) { return told(request).find("Roadmap for spring") != std::string::npos; });
  };
  tell(Json{{"surface", {{"kind_tag", "board"}, {"title", "Roadmap for spring"}}}});
  EXPECT_TRUE(turn_is_told("What is on it?"));
  EXPECT_TRUE(turn_is_told("And after that?"));
  // A null pointer becomes a JSON null here, so the operation carries {"focus": null}, which is
  // how a focus is cleared.
  tell(nullptr);
  EXPECT_FALSE(turn_is_told("Anything else?"));
}

// The project's folder of the current chat, with `notes` as its AGENTS.md.
std::filesystem::path write_project_notes(RealHost& h, std::string_view notes) {
  auto project = chat_project(*h.host);
  EXPECT_TRUE(project);
  auto folder = runtime::project_workspace(h.host->store(), project ? project->id : "");
  EXPECT_TRUE(folder);
  // The temporary stream closes at the end of this statement, so the text is fully written before
  // a turn can read the file.
  std::ofstream(*folder / "AGENTS.md") << notes;
  return *folder;
}

TEST(InteractionTurn, AChatTurnCarriesTheProjectsRulesAndInstructionFile) {
  RealHost h;
  write_project_notes(h, "Always run the tests.\n");
  RuleSet set;
  set.name = "style";
  set.version = 2;
  set.rules.push_back(Rule{"brit", "Use British spelling.", {}, true});
  // This rule is not an always-rule and is tied to "database". The message "Write a.md" has
  // nothing to do with that, so this is the one rule counted in held_back below.
  set.rules.push_back(Rule{"sql", "Quote every SQL identifier.", {"database"}, false});
  ASSERT_TRUE(store::store_record_put(h.host->store(), orchestrate::kRuleSetKind,
                                      orchestrate::rule_set_record_id(set.name, set.version), set.name,
                                      set.write_json()));
  const std::string project = chat_project(*h.host)->id;
  // The set is stored first, then bound to the chat's project. The binding names no version; the
  // applied entry checked below shows that it led to version 2, the one stored above.
  ASSERT_TRUE(orchestrate::store_put_rule_binding(
      h.host->store(), orchestrate::RuleBinding{"style", std::nullopt, orchestrate::ProjectRuleScope{project}}));

  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  set_manual(h);
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = hub.until("approval");
  ASSERT_FALSE(approval.is_null());
  ASSERT_TRUE(answer_approval(*h.host, approval["id"].get<std::uint64_t>(), ApprovalDecision::allow_once,
                              chat->session_id()));
  EXPECT_EQ(hub.until("turn_finished")["ok"], true);

  // One rules event: the always-rule shown, the unrelated one held back,
  // the project's file shown whole.
  Json rules;
  // Engine events reach the page wrapped: the outer kind is "event" and the engine's own type is
  // one level further in, so the rules event has to be picked out by that inner type.
  for (const Json& e : hub.of_kind("event")) {
    if (e["event"]["type"] == "rules") rules = e["event"];
  }
  ASSERT_FALSE(rules.is_null());
  EXPECT_EQ(rules["held_back"], 1);
  EXPECT_TRUE(std::ranges::find(rules["applied"], Json{{"set", "style"}, {"version", 2}, {"id", "brit"}}) !=
              rules["applied"].end())
      << rules.dump();
  // The instruction file is listed beside the bound rules as if it were a set named after the
  // file. It has no version, so it shows 0, and its single unheaded line is listed under the id
  // "intro".
  EXPECT_TRUE(std::ranges::find(rules["applied"], Json{{"set", "AGENTS.md"}, {"version", 0}, {"id", "intro"}}) !=
              rules["applied"].end())
      << rules.dump();

  const auto requests = h.mock->requests();
  ASSERT_FALSE(requests.empty());
  const std::string first = told(requests.front());
  EXPECT_NE(first.find("Use British spelling."), std::string::npos) << first;
  EXPECT_NE(first.find("Always run the tests."), std::string::npos) << first;
  // A rule held back must not appear in the request in any form; the model gets at it through the
  // lookup tool checked next.
  EXPECT_EQ(first.find("Quote every SQL identifier."), std::string::npos);
  EXPECT_TRUE(reaches(requests.front(), "rules.lookup")) << "a bound set brings the rules tools";
}

// The counterpart of the test above: the file's text still arrives with no set bound, but
// rules.lookup is neither offered nor named, so the tools depend on a binding and not on the file.
TEST(InteractionTurn, WithoutBoundRulesTheInstructionFileAloneAndNoRulesTools) {
  RealHost h;
  write_project_notes(h, "Always run the tests.\n");
  const Json finished = run_allowed_turn(h);
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  const auto requests = h.mock->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(told(requests.front()).find("Always run the tests."), std::string::npos);
  EXPECT_FALSE(reaches(requests.front(), "rules.lookup"));
}

TEST(InteractionTurn, TheChatReachesItsProjectsAgentsOnlyWithAnOrchestrator) {
  for (const bool with_orchestrator : {false, true}) {
    // Each round opens its own host, so the requests looked at belong to that round alone.
    // Comparing with the flag checks both directions: the agents tools are there with an
    // orchestrator and absent without one.
    RealHost h(nullptr, with_orchestrator ? testing::store_orchestrator_opener() : nullptr);
    EXPECT_EQ(run_allowed_turn(h)["ok"], true);
    const auto requests = h.mock->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(reaches(requests.front(), "agents.delegate"), with_orchestrator);
    EXPECT_EQ(reaches(requests.front(), "agents.wait"), with_orchestrator);
  }
}

TEST(InteractionTurn, AChatKeepsAGoalBoardAndReadsWhatItAdded) {
  const Json items = Json::array({Json{{"title", "Write the outline"}}});
  const Json add = Json{{"name", "board.add"}, {"arguments", Json{{"board", "Launch"}, {"items", items}}}};
  RealHost h(nullptr, testing::store_orchestrator_opener(),
             Json::array({Json{{"content", ""}, {"tool_calls", Json::array({add})}}, answer_reply("Planned.")}));
  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  const std::string session = chat->session_id();
  // The chat stays in its stored mode and the test answers no approval, so the turn can end only
  // if board.add runs without asking the person.
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Plan the launch", {}}));
  const Json finished = hub.until("turn_finished");
  EXPECT_EQ(finished["ok"], true) << finished.dump();

  const auto requests = h.mock->requests();
  // One request led to the board.add call and the second, which holds the call's result, led to
  // the answer. That makes the last request the place to see what the tool told the model.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(reaches(requests.front(), "board.list"));
  const std::string read = told(requests.back());
  // The board's id is made when the board is, so only its "b-" start can be checked here.
  EXPECT_NE(read.find("added 1 item to the board \"Launch\" (b-"), std::string::npos) << read;
  EXPECT_NE(read.find(" [todo] Write the outline"), std::string::npos) << read;

  store::testing::RawDb db(h.host->store().root() / "meta.db");
  // The raw reader joins the columns of a row with "|", so this row reads goal, author, chat. The
  // board must name the session it was made from.
  EXPECT_EQ(db.rows("SELECT json_extract(json, '$.goal'), json_extract(json, '$.by'), json_extract(json, '$.chat') "
                    "FROM records WHERE kind = 'orch_board'"),
            std::vector<std::string>{"Launch|chat|" + session});
  // The join matches the work item's board field with the board's id, so a row comes back only if
  // the item really belongs to the stored board.
  EXPECT_EQ(db.rows("SELECT json_extract(w.json, '$.title'), json_extract(w.json, '$.by'), json_extract(w.json, "
                    "'$.state') FROM records w JOIN records b ON b.kind = 'orch_board' AND b.id = "
                    "json_extract(w.json, '$.board') WHERE w.kind = 'orch_work'"),
            std::vector<std::string>{"Write the outline|chat|todo"});
}

// A post the tool sent but could not confirm: the person is told what the
// effect says, not the model's "sent".
TEST(InteractionTurn, AnOutsideEffectThatCouldNotBeConfirmedIsTheChatsAnswer) {
  const std::string message = "The post may have gone out, but it could not be confirmed. Check the outbox.";
  auto post = runtime::ActionDescriptor::make("post.send", "send a post", RiskTier::mutate);
  // The adapter stands in for a tool with an outside effect, which RealHost does not offer, so
  // this test opens its host itself. The lambda holds the message by reference; that works because
  // the message is declared first and so outlives adapter and host.
  auto adapter = std::make_shared<runtime::testing::TestAdapter>(
      "post", std::vector{post}, [&](std::string_view, const Json&, const runtime::CallContext&) -> runtime::ToolResult {
        return runtime::ToolOutput::of(Json{{"status", "submitted_unconfirmed"}})
            .with_effect(ExternalEffect{"post-1", ExternalEffectState::unconfirmed, false, message});
      });
  model::MockSetup script;
  // The model first calls the tool and then claims success. That second text must lose against the
  // effect's message, which is why the two are worded differently.
  script.replies = {model::ModelReply{.text = "", .tool_calls = {{"c1", "post.send", Json{{"to", "Ana"}}}}, .usage = {}},
                    model::ModelReply{.text = "Sent the post to Ana.", .tool_calls = {}, .usage = {}}};
  qiv::testing::TempDir dir;
  auto host = testing::open_real_host(dir.path() / "ws",
                                      {std::make_shared<model::MockClient>(std::move(script)), nullptr, adapter, nullptr});
  ASSERT_TRUE(host);
  testing::HubReader hub(host->event_hub());
  ASSERT_TRUE(begin_chat_turn(host, host->chats().current(), TurnInput{"Post it to Ana", {}}));
  const Json finished = hub.until("turn_finished");
  // No RealHost destructor closes this host, so the test does it.
  host->close();
  // An unconfirmed post must not be tried again, as that could send it twice: the tool ran exactly
  // once.
  EXPECT_EQ(adapter->calls.load(), 1);
  EXPECT_EQ(finished["answer"], message) << finished.dump();
}

// What a model request's messages say, one after another.
std::string messages_text(const model::MockClient::Request& request) {
  // Leaves out the system text, unlike told(), because the memory test looks for the saved
  // correction in the messages and for the tool's index line in the system text, each on its own.
  std::string text;
  for (const auto& m : request.messages) text += m.content + "\n";
  return text;
}

// A correction the person saves with /memory is in the next request as
// reviewed background data, and the agent may then suggest its own; before
// it was saved the request has neither.
TEST(InteractionTurn, ACorrectionSavedWithMemoryReachesTheNextRequest) {
  RealHost h(nullptr, nullptr, Json::array({answer_reply("Run the build."), answer_reply("Run make -j4.")}));
  ASSERT_TRUE(h.mock);
  testing::HubReader hub(h.host->event_hub());
  auto chat = h.host->chats().current();
  const std::string session = chat->session_id();
  // The line expected in the system text's capability index once the agent may suggest corrections
  // itself.
  constexpr std::string_view kIndexed = "- memory [changes-state]: memory.suggest";

  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"How do I build the project?", {}}));
  ASSERT_FALSE(hub.until("turn_finished").is_null());
  auto before = h.mock->requests();
  ASSERT_FALSE(before.empty());
  for (const auto& request : before) {
    EXPECT_EQ(messages_text(request).find(runtime::harness::kMemoryHeader), std::string::npos);
    EXPECT_EQ(request.system.find(kIndexed), std::string::npos);
  }

  // The page's "command" call, as the person types the line in the chat.
  auto saved = host_command(*h.host, Json{{"line", "/memory remember Build | use make -j4 to build"}}, {});
  ASSERT_TRUE(saved) << saved.error();
  auto project = chat_project(*h.host);
  ASSERT_TRUE(project);
  auto listed = store::store_memory_list(h.host->store(), project->id);
  // Exactly one entry may exist, since its id is made on saving and has to be read back to build
  // the expected citation.
  ASSERT_TRUE(listed && listed->size() == 1U);
  const std::string id = listed->front().id;

  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"How do I build the project?", {}}));
  const Json finished = hub.until("turn_finished");
  EXPECT_EQ(finished["answer"], "Run make -j4.") << finished.dump();
  // The block is compared as plain text, so the order of the keys and the two closing line breaks
  // count. The session appears twice, as the source and as the reviewer: a correction the person
  // saves needs no further review.
  const std::string block =
      std::string(runtime::harness::kMemoryHeader) + R"({"citation":"[memory:)" + id +
      R"(]","topic":"Build","correction":"use make -j4 to build","source":{"kind":"person","session":")" + session +
      R"("},"reviewed_by":")" + session + "\"}\n\n";
  // The earlier turn's requests had neither, so these are the new turn's.
  const auto after = h.mock->requests();
  EXPECT_TRUE(std::ranges::any_of(after, [&](const auto& r) { return messages_text(r).find(block) != std::string::npos; }))
      << messages_text(after.back());
  EXPECT_TRUE(std::ranges::any_of(after, [&](const auto& r) { return r.system.find(kIndexed) != std::string::npos; }))
      << after.back().system;
}

}  // namespace
}  // namespace qiv::ui
