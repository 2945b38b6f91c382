// Which calls the held chats' router answers, forwards or refuses, with and
// without an open held chat, and the calls that name a place.
#include <chrono>
#include <future>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "qiv/interact/interaction/keys_sent.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/held/held_dispatch.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

// Tests go in at two levels. `call` takes the host's whole path, where a call the router leaves
// alone is still answered by the host; held_chat_dispatch is asked directly when the test has to
// see whether the router took the call, since an empty result means it declined.
class HeldRouting : public testing::HeldHostTest {
 protected:
  CallResult call(std::string_view method, Json params) { return host->call(method, std::move(params), {}, {}); }
  std::string last_sent() {
    std::lock_guard lock(remote->mutex);
    return remote->calls.empty() ? std::string() : remote->calls.back().first + " " + remote->calls.back().second.dump();
  }
  void link_lab() {
    // Studio is named again beside Lab, so that the links handed over hold both places. Lab is
    // then marked as answering, because a place in another state is refused before anything is
    // sent to it.
    host->engine().links()->set({{"Studio", "https://studio.lan", "t"}, {"Lab", "https://lab.lan", "t"}});
    (*host->engine().links()->get("Lab"))->set_status(interact::kLinkAnswering, *notices);
  }
};

TEST_F(HeldRouting, EachMethodIsPassedForwardedOrRefusedByWhetherAHeldChatIsOpen) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  // declined is an empty result, which leaves the call to the host; refused is a result holding an
  // error; answered is a result holding a value, whether it came from the holder or was made here.
  enum Outcome { declined, refused, answered };
  // The forwarded rows also pin how params are rebuilt. A revision of "3" is no number and becomes
  // 0, while a mode of 5 is handed on as it is; a steer text of 4 becomes an empty string; context
  // drops the unknown x; the account calls pass their params through without a session; null
  // params to worker_setup become an object with the session.
  const struct {
    const char* method;
    Json params;
    Outcome open;
    const char* sent;  // what reached the holding runtime, when forwarded
  } cases[] = {
      {"hello", Json::object(), declined, nullptr},
      {"attention_answer", Json::object(), declined, nullptr},
      {"ext", Json::object(), declined, nullptr},
      {"agents", Json{{"all", true}}, declined, nullptr},
      {"agents", Json::object(), refused, nullptr},
      {"project_terminal_open", Json::object(), refused, nullptr},
      // New chat in the window makes a chat of this computer; the page's
      // opening of it then leaves the held chat.
      {"window_new_session", Json::object(), declined, nullptr},
      {"foo", Json::object(), refused, nullptr},
      // What another runtime sends here names its own session.
      {"chat_read", Json{{"session", "theirs"}}, declined, nullptr},
      {"copy_state", Json::object(), declined, nullptr},
      {"chat_model_accounts", Json::object(), declined, nullptr},
      {"project_resource", Json::object(), declined, nullptr},
      // A group's members are agents of this computer.
      {"groups", Json::object(), declined, nullptr},
      {"group_create", Json{{"name", "Pair"}, {"members", Json::array()}}, declined, nullptr},
      {"group_update", Json{{"id", "g-1"}}, declined, nullptr},
      {"group_delete", Json{{"id", "g-1"}}, declined, nullptr},
      {"group_messages", Json{{"id", "g-1"}}, declined, nullptr},
      {"group_send", Json{{"id", "g-1"}, {"text", "hi"}}, declined, nullptr},
      // The agents' talks are kept with this computer's project.
      {"agent_contacts", Json{{"project", "p"}}, declined, nullptr},
      {"exchange_lines", Json{{"project", "p"}, {"agent", "a"}}, declined, nullptr},
      {"exchange_talk", Json{{"project", "p"}, {"a", "a"}, {"b", "b"}}, declined, nullptr},
      {"execution_mode", Json{{"mode", "auto"}, {"revision", 3}}, answered,
       R"(chat_execution_mode {"session":"h1","mode":"auto","revision":3})"},
      {"execution_mode", Json{{"mode", 5}, {"revision", "3"}}, answered,
       R"(chat_execution_mode {"session":"h1","mode":5,"revision":0})"},
      {"steer", Json{{"text", 4}}, answered, R"(chat_steer {"session":"h1","text":""})"},
      {"cancel", Json{{"text", "stop"}}, answered, R"(chat_cancel {"session":"h1","text":"stop"})"},
      {"context", Json{{"x", 1}}, answered, R"(chat_context {"session":"h1"})"},
      {"models", Json{{"x", 1}}, answered, "chat_models {}"},
      {"worker_offers", Json::object(), answered, "chat_worker_offers {}"},
      {"worker_setup", Json(), answered, R"(chat_worker_setup {"session":"h1"})"},
      {"place_setup", Json{{"program", "p"}}, answered, R"(chat_setup {"program":"p","session":"h1"})"},
      {"model_accounts", Json{{"x", 1}}, answered, R"(chat_model_accounts {"x":1})"},
      {"model_account_usage", Json{{"id", "a"}}, answered, R"(chat_model_account_usage {"id":"a"})"},
      {"subscription_usage", Json::object(), answered, "chat_subscription_usage {}"},
      {"computer_context", Json::object(), answered, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // Each row is tried first without an open held chat and then with one, so the state is set
    // explicitly both times rather than inherited from the row before.
    host->held_chats().set_current(std::nullopt);
    // With no held chat open the router must leave these calls to the host. computer_context and
    // agents are exempt from this half and are checked with the chat open.
    if (std::string_view(c.method) != "computer_context" && std::string_view(c.method) != "agents") {
      EXPECT_FALSE(held_chat_dispatch(*host, c.method, c.params, {}));
    }
    host->held_chats().set_current("h1");
    // Counting what the holder had received before the call lets a row without `sent` prove that
    // nothing went out, even for an answered call such as computer_context.
    const auto before = remote->methods().size();
    auto out = held_chat_dispatch(*host, c.method, c.params, {});
    EXPECT_EQ(out.has_value(), c.open != declined);
    if (c.open == refused) {
      // Both levels are needed: the router did take the call, and what it gave back is an error.
      // Falling through to the host instead would run the method against a chat of this computer.
      ASSERT_TRUE(out && !*out);
      EXPECT_EQ(out->error().message,
                "`" + std::string(c.method) + "` is not routed for resources on Studio; nothing ran on this computer");
    }
    if (c.open == answered) {
      ASSERT_TRUE(out && *out) << (out && !*out ? out->error().message : "");
    }
    if (c.sent) {
      EXPECT_EQ(last_sent(), c.sent);
    } else {
      EXPECT_EQ(remote->methods().size(), before);
    }
  }
  host->held_chats().set_current("h1");
  // Through the host's full path the open held chat yields a null context, so the page is not
  // shown the context of this computer's own chat.
  EXPECT_EQ(*call("computer_context", Json::object()), Json());
  // The host's own answer to `agents` with `all`, not a refusal.
  EXPECT_TRUE(call("agents", Json{{"all", true}}));
}

TEST_F(HeldRouting, ThePassedNamesAreDecidedFromTheNameAlone) {
  // The 45 workspace names and `ext`: no held chat, store or lock is looked
  // at, so the classifier takes the name (and params) only.
  const char* const names[] = {
      "hello", "places", "computers", "computer_hosts", "computer_add", "computer_remove", "computer_terminal",
      "working", "projects", "sessions", "rename_project", "project_folder", "attention", "attention_all",
      "attention_seen", "attention_go", "attention_answer", "push_key", "push_devices", "push_here", "push_add",
      "push_remove", "devices_signed_in", "device_sign_out", "api_keys", "api_key_save", "api_key_forget",
      "capabilities", "capability_connect", "capability_turn", "capability_disconnect", "plugins",
      "marketplace_plugins", "marketplace_add", "marketplace_remove", "plugin_add", "plugin_remove",
      "plugin_restart", "agent_end", "agent_restore", "agent_folder", "agent_move", "upload_project_finish",
      "upload_project_cancel", "upload_project_parts", "ext", "agent_contacts", "exchange_lines", "exchange_talk"};
  // Adds one for each name classed as passed, so one wrong name makes the sum fall short of the
  // array's size.
  std::size_t passed = 0;
  for (const char* name : names) passed += held_method_class(name, Json::object()) == HeldMethodClass::passed;
  EXPECT_EQ(passed, std::size(names));
  // Names are compared exactly: a capital letter or a trailing space makes a different, unknown
  // name. Plain `agents` is here too, because it passes on account of its params and not of its
  // name.
  for (const char* name : {"agents", "attention_open", "Hello", "hello "}) {
    EXPECT_EQ(held_method_class(name, Json::object()), HeldMethodClass::other) << name;
  }
  // The string "true" does not count as the boolean, although `all` set to a real true lets the
  // same method through in the table above.
  EXPECT_EQ(held_method_class("agents", Json{{"all", "true"}}), HeldMethodClass::other);
  for (const char* name : {"send", "dictation_chunk", "resource", "place_key", "new_session", "execution_mode"}) {
    EXPECT_EQ(held_method_class(name, Json::object()), HeldMethodClass::routed) << name;
  }
}

TEST_F(HeldRouting, TheTranscriptAndTraceParamsAreCountsOrLeftOut) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  host->held_chats().set_current("h1");
  // The answer carries more than the turns, which lets the loop show that the caller gets the bare
  // transcript array and not the whole object.
  remote->answer = Json{{"transcript", Json::array({"a"})}, {"summary", Json::object()}};
  const struct {
    Json params;
    const char* sent;
  } cases[] = {
      {Json::object(), R"({"session":"h1","limit":30})"},
      {Json{{"limit", -5}}, R"({"session":"h1","limit":30})"},
      {Json{{"limit", 2.5}}, R"({"session":"h1","limit":30})"},
      {Json{{"limit", 7}, {"before", 0}}, R"({"session":"h1","limit":7,"before":0})"},
      {Json{{"before", -1}}, R"({"session":"h1","limit":30})"},
  };
  // A limit that is missing, negative or fractional falls back to 30, and a `before` of -1 is left
  // out. Zero is a valid count, so `before` 0 is sent on.
  for (const auto& c : cases) {
    auto out = call("transcript", c.params);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, Json::array({"a"}));
    EXPECT_EQ(last_sent(), std::string("chat_read ") + c.sent) << c.params.dump();
  }
  // An answer without a transcript gives the caller null rather than an error.
  remote->answer = Json{{"summary", Json::object()}};
  EXPECT_EQ(*call("transcript", Json::object()), Json());
  // The index "3" is a string and is dropped, so the trace is asked for without one; the next call
  // shows that a numeric 0 is kept and not mistaken for a missing index.
  ASSERT_TRUE(call("trace", Json{{"index", "3"}}));
  EXPECT_EQ(last_sent(), R"(chat_trace {"session":"h1"})");
  ASSERT_TRUE(call("trace", Json{{"index", 0}}));
  EXPECT_EQ(last_sent(), R"(chat_trace {"session":"h1","index":0})");
  // A session of this computer named by the call is the host's.
  EXPECT_FALSE(held_chat_dispatch(*host, "transcript", Json{{"session", "local-one"}}, {}));
}

// The page reads a chat's turns with `chat_read` by its session, open or
// not: a held chat's go to its holder, with the transcript's params, and
// only the turns come back.
TEST_F(HeldRouting, TheReadOfAHeldChatsTurnsGoesToItsHolder) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  // A second held chat makes it possible to read one that is not open, which shows that the
  // session in the params decides and not the current chat.
  stored("h2", host->chats().current()->view().project);
  // The summary, approvals and seq belong to the holding runtime; its approval ids and event
  // numbers mean nothing to this host's pages, so they must not come through.
  remote->answer = Json{{"summary", Json::object()},
                        {"transcript", Json::array({"a"})},
                        {"approvals", Json::array({Json{{"id", "theirs"}}})},
                        {"seq", 9}};
  const struct {
    std::optional<std::string> open;
    Json params;
    const char* sent;
  } cases[] = {
      {"h1", Json{{"session", "h1"}}, R"(chat_read {"session":"h1","limit":30})"},
      {std::nullopt, Json{{"session", "h1"}}, R"(chat_read {"session":"h1","limit":30})"},
      {"h1", Json{{"session", "h2"}, {"limit", 5}, {"before", 3}}, R"(chat_read {"session":"h2","limit":5,"before":3})"},
      {"h1", Json{{"session", "h1"}, {"limit", -1}, {"before", "3"}}, R"(chat_read {"session":"h1","limit":30})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // The second row has no chat open at all and still reaches the holder, since the record of h1
    // is enough to find it.
    host->held_chats().set_current(c.open);
    auto out = call("chat_read", c.params);
    ASSERT_TRUE(out) << out.error();
    // The extra parentheses keep the macro from splitting its argument at a comma inside the
    // braces.
    EXPECT_EQ(*out, (Json{{"transcript", Json::array({"a"})}}));
    EXPECT_EQ(last_sent(), c.sent);
  }

  // For a place that does not answer, the caller gets the host's own sentence with the place's
  // name, and the link's text "down" is not shown.
  remote->answer = std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "down"));
  EXPECT_EQ(call("chat_read", Json{{"session", "h1"}}).error().message, "Studio is not answering");

  // A chat this host holds for another runtime, or one of its own: the
  // host's, whatever held chat is open, and nothing goes to the holder.
  host->held_chats().set_current("h1");
  const auto before = remote->methods().size();
  // An unknown, an empty and a missing session are all declined although h1 is open. A fallback to
  // the open chat here would hand another runtime the turns of the wrong chat.
  for (const Json& params : {Json{{"session", "theirs"}}, Json{{"session", ""}}, Json::object()}) {
    EXPECT_FALSE(held_chat_dispatch(*host, "chat_read", params, {})) << params.dump();
  }
  EXPECT_EQ(remote->methods().size(), before);
}

// Every method the chat's views call, as the page's code names it, reaches
// the open held chat's holder or is one the host answers for any chat; one
// passed only because another runtime may send it would be answered by a
// chat of this computer.
TEST_F(HeldRouting, EveryMethodThePagesChatViewsCallIsRoutedOrTheHostsOwn) {
  // The page's sources are read from disk, from QIV_SOURCE_DIR when it is set and else from the
  // working directory, so the test has to run from the source root or be told where it is.
  const std::filesystem::path source = std::getenv("QIV_SOURCE_DIR") ? std::getenv("QIV_SOURCE_DIR") : ".";
  const char* const views[] = {"chat.js",   "chat_list.js", "topbar.js",    "held.js",   "names.js",
                               "trace.js",  "calls.js",     "approvals.js", "dictation.js", "workspace.js",
                               "models.js", "usage.js",     "talks.js"};
  // call('x', ...), act('x', ...) and accountAction('x', ...), and the
  // rename forms' method.
  const std::regex shapes(R"(\b(?:call|act|accountAction)\(\s*'([a-z_]+)'|\bform\(\s*'[^']*',\s*'[^']*',\s*'([a-z_]+)')");
  // Answered by the window's bridge before any host sees them.
  const std::set<std::string, std::less<>> windows_own = {"quit"};
  std::map<std::string, std::string> called;  // method -> the view that calls it
  for (const char* view : views) {
    std::ifstream file(source / "page" / "js" / view);
    // A view that was moved or renamed stops the test here, instead of being skipped with its
    // calls unchecked.
    ASSERT_TRUE(file) << view;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    bool any = false;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), shapes); it != std::sregex_iterator(); ++it) {
      // The pattern has two groups and a match fills one of them: the first for the call forms,
      // the second for the rename forms. emplace keeps the first entry, so a method used by
      // several views is reported under the first of them.
      called.emplace((*it)[1].matched ? (*it)[1].str() : (*it)[2].str(), view);
      any = true;
    }
    // Each view must yield at least one method. If a view's calls were written in another shape
    // the pattern would find nothing, and without this the test would pass without checking them.
    EXPECT_TRUE(any) << "no call found in " << view;
  }
  for (const auto& [method, view] : called) {
    SCOPED_TRACE(method + " (" + view + ")");
    if (windows_own.contains(method)) continue;
    // Classified with empty params, so a method that passes only with certain params, as `agents`
    // does with `all`, counts here as not passed.
    const HeldMethodClass kind = held_method_class(method, Json::object());
    // Being passed is not enough on its own: copy_state, for one, passes because another runtime
    // may send it. The method's route must also be workspace, meaning that the answer does not
    // depend on which chat is open.
    const bool hosts_own = kind == HeldMethodClass::passed && method_route(method) == MethodRoute::workspace;
    EXPECT_TRUE(kind == HeldMethodClass::routed || hosts_own)
        << "neither routed to the held chat nor the host's own for any chat";
  }
}

// The mode picker of a held chat changes the mode there: the view shows the
// mode and revision that runtime answered, never this computer's chat's;
// its refusal, and a runtime that does not answer, are said in its words
// with the view as it was.
TEST_F(HeldRouting, TheModeOfAHeldChatIsTheHoldingRuntimes) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  // An empty mirror stands for a chat whose state has not been read yet, so the view has no mode
  // of its own to show.
  host->held_chats().set_mirror("h1", HeldChatMirror{});
  host->held_chats().set_current("h1");
  // Joins mode and revision into one text so that both are compared at once; a missing key reads
  // as null, which gives "null null" for a view that has neither.
  const auto mode_of = [](const Json& view) {
    return view.value("execution_mode", Json()).dump() + " " + view.value("execution_mode_revision", Json()).dump();
  };
  EXPECT_EQ(mode_of(*call("summary", Json::object())), "null null") << "this computer's chat's mode is not the held one's";

  // The answer names h1 as its session, which the last part of this test shows to be required.
  // Revision 6 goes out and 7 comes back, so a view showing 7 took it from the answer and not from
  // the call.
  remote->answer = Json{{"session", Json{{"id", "h1"}}}, {"execution_mode", "plan"}, {"execution_mode_revision", 7}};
  const auto from = seq();
  auto changed = call("execution_mode", Json{{"mode", "plan"}, {"revision", 6}});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(mode_of(*changed), R"("plan" 7)");
  EXPECT_EQ((*changed)["place"]["name"], "Studio");
  // The summary event has to carry the new mode as well, because pages other than the caller learn
  // of the change through it. When several summaries are published, the last one decides.
  bool published = false;
  for (const Json& event : events_since(from)) {
    if (event["kind"] == "summary") published = mode_of(event["summary"]) == R"("plan" 7)";
  }
  EXPECT_TRUE(published);

  // The link's words name the computer (this link's token, "t", is never
  // shown, hence a refusal without that letter).
  const struct {
    interact::LinkFailureKind kind;
    const char* text;
    const char* said;
  } failures[] = {
      {interact::LinkFailureKind::other, "mode refused", "Studio: mode refused"},
      {interact::LinkFailureKind::not_answering, "no answer", "Studio is not answering"},
  };
  // Both failures are tried against the same mirror, which holds plan at revision 7 from the
  // accepted change. The summary is read after each to show that a failed change leaves no trace.
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.said);
    remote->answer = std::unexpected(interact::RuntimeClientError(failure.kind, failure.text));
    auto refused = call("execution_mode", Json{{"mode", "auto"}, {"revision", 7}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, failure.said);
    EXPECT_EQ(mode_of(*call("summary", Json::object())), R"("plan" 7)");
  }
  // An answer about another chat is not taken for this one.
  remote->answer = Json{{"session", Json{{"id", "h2"}}}, {"execution_mode", "auto"}, {"execution_mode_revision", 8}};
  // The link succeeded here, so the refusal comes from comparing the session in the answer with
  // the chat that was asked about. Taking it over would show h2's mode and revision on h1.
  EXPECT_FALSE(call("execution_mode", Json{{"mode", "auto"}, {"revision", 7}}));
  EXPECT_EQ(mode_of(*call("summary", Json::object())), R"("plan" 7)");
}

TEST_F(HeldRouting, ModelAndTitleChangeTheRecordOnlyOnceTheRuntimeAccepted) {
  ASSERT_TRUE(host);
  HeldChat held = stored("h1", host->chats().current()->view().project);
  stored("h2", held.project);
  host->held_chats().set_mirror("h1", HeldChatMirror{});
  host->held_chats().set_current("h1");

  // The failing calls come first, while the record still has its starting values, so any early
  // write would show in the title or the spec.
  remote->answer = std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "down"));
  EXPECT_FALSE(call("model", Json{{"spec", "mock:big"}}));
  EXPECT_FALSE(call("rename_session", Json{{"id", "h1"}, {"title", "New"}}));
  auto kept = store_get_held_chat(host->store(), "h1");
  EXPECT_EQ(kept->title, "Remote");
  EXPECT_EQ(kept->spec, "");

  remote->answer = Json{{"model", "big-1"}, {"session", {{"title", "Remote"}}}};
  auto before = seq();
  auto changed = call("model", Json{{"spec", "mock:big"}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(last_sent(), R"(chat_model {"session":"h1","spec":"mock:big"})");
  kept = store_get_held_chat(host->store(), "h1");
  // The two fields have different sources: model is what the runtime answered, big-1, and spec is
  // what the call asked for, mock:big.
  EXPECT_EQ(kept->model, "big-1");
  EXPECT_EQ(kept->spec, "mock:big");
  // The change touches its own fields only; writing back a whole freshly built record would lose
  // the 2 turns.
  EXPECT_EQ(kept->turns, 2u);
  EXPECT_EQ((*changed)["model"], "big-1");
  // The mirror is updated along with the record, since later views of the chat are made from it.
  EXPECT_EQ(host->held_chats().mirror("h1")->summary["model"], "big-1");
  auto events = events_since(before);
  // One accepted change publishes one summary and nothing else.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "summary");

  // An answer without `model` empties it; the sent spec is kept.
  remote->answer = Json::object();
  ASSERT_TRUE(call("model", Json{{"spec", "x:y"}}));
  EXPECT_EQ(store_get_held_chat(host->store(), "h1")->model, "");
  EXPECT_EQ(store_get_held_chat(host->store(), "h1")->spec, "x:y");

  // Renaming a chat that is not the open one publishes nothing.
  before = seq();
  // The id in the params picks the chat, so h2 is renamed at its holder and in its record although
  // h1 is the open one.
  auto renamed = call("rename_session", Json{{"id", "h2"}, {"title", "Second"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(last_sent(), R"(chat_rename {"session":"h2","title":"Second"})");
  EXPECT_EQ(store_get_held_chat(host->store(), "h2")->title, "Second");
  EXPECT_TRUE(events_since(before).empty());
  // `before` is not moved in between: the rename of h2 published nothing, so the single event
  // found afterwards has to come from this rename of the open chat.
  ASSERT_TRUE(call("rename_session", Json{{"id", "h1"}, {"title", "First"}}));
  events = events_since(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "summary");
}

TEST_F(HeldRouting, AWriterKeepsWhatAnotherWroteWhileItWaited) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  host->held_chats().set_current("h1");
  // While the rename is on its way, a turn ends and the count goes up.
  remote->script = [this](std::string_view method, const Json&)
      -> std::optional<std::expected<Json, interact::RuntimeClientError>> {
    if (method != "chat_rename") return std::nullopt;
    // This runs while the rename waits for its answer and takes the writer lock of the same
    // session. The rename therefore must not hold that lock while it asks the place, or this
    // update would wait for it without end.
    EXPECT_TRUE(update_held_chat(*host, "h1", [](HeldChat& record) { record.turns = 9; }));
    return Json::object();
  };
  ASSERT_TRUE(call("rename_session", Json{{"title", "Renamed"}}));
  auto kept = store_get_held_chat(host->store(), "h1");
  // Both writes survive: the rename has to apply its title to the record as it is after the
  // answer, not to a copy read before the call, which would put the turns back to 2.
  EXPECT_EQ(kept->title, "Renamed");
  EXPECT_EQ(kept->turns, 9u);

  // A chat read that carries neither title nor turns (or either with
  // another type) leaves both.
  remote->script = nullptr;
  // Three summaries that must change nothing: one without a session, one whose title and turns
  // have the wrong types, and one with 4 turns, below the stored 9, since the count does not go
  // down.
  for (const Json& summary : {Json::object(), Json{{"session", {{"title", 3}, {"turns", "12"}}}},
                              Json{{"session", {{"turns", 4}}}}}) {
    remote->answer = Json{{"summary", summary}};
    ASSERT_TRUE(held_chat_read(*host, *store_get_held_chat(host->store(), "h1"), {}));
    kept = store_get_held_chat(host->store(), "h1");
    EXPECT_EQ(kept->title, "Renamed") << summary.dump();
    EXPECT_EQ(kept->turns, 9u) << summary.dump();
  }

  // The lock is the session's: a second writer waits for the first.
  auto lock = host->held_chats().writer("h1");
  std::unique_lock held_lock(*lock);
  // launch::async forces a thread of its own. With a deferred launch the update would not start
  // until get(), and wait_for would report deferred instead of a timeout.
  auto second = std::async(std::launch::async, [&] {
    return update_held_chat(*host, "h1", [](HeldChat& record) { record.title = "Later"; });
  });
  // Still waiting after 100 ms is taken as blocked. The time is kept short because the passing
  // case has to sit through all of it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(update_held_chat(*host, "other", [](HeldChat&) {}));  // another session's is free
  // Released before get(), which would otherwise wait for a writer that waits for this lock.
  held_lock.unlock();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(store_get_held_chat(host->store(), "h1")->title, "Later");
}

TEST_F(HeldRouting, AKeyGoesToTheNamedPlaceElseTheOpenChatsAndOnlyItsDigestIsKept) {
  ASSERT_TRUE(host);
  link_lab();
  stored("h1", host->chats().current()->view().project);
  host->held_chats().set_current("h1");
  HeldChatServices services;
  // The saved key has a space before it and a newline after it, so the checks below can tell the
  // text that is sent from the text that is digested.
  services.saved_key = [](std::string_view provider) -> std::optional<std::string> {
    if (provider == "openai") return std::string(" sk-abc\n");
    return std::nullopt;
  };
  // The result is dereferenced at once, which relies on the router taking place_key in every case
  // here, with or without an open chat; failures come back as the error inside.
  const auto key_call = [&](Json params) { return *held_chat_dispatch(*host, "place_key", params, {}, services); };

  // A place the call names wins over the open chat's.
  ASSERT_TRUE(key_call(Json{{"place", "Lab"}, {"provider", "anthropic"}, {"key", " sk-abc "}}));
  ASSERT_EQ(lab->methods(), std::vector<std::string>{"chat_key"});
  EXPECT_EQ(lab->calls.back().second.dump(), R"({"provider":"anthropic","key":" sk-abc "})");
  EXPECT_TRUE(remote->methods().empty());
  // sha256sum of "sk-abc".
  const std::string digest = "1460db1b6902f8b1fc2a40d9381a24d0fd22c3bc1b2c6f999c521da73776fbe0";
  EXPECT_EQ(interact::store_read_keys_sent(host->store(), "Lab")->at("anthropic"), digest);

  // None named: the open chat's place; a blank key is the saved one.
  ASSERT_TRUE(key_call(Json{{"provider", "openai"}, {"key", "  "}}));
  EXPECT_EQ(last_sent(), R"(chat_key {"provider":"openai","key":" sk-abc\n"})");
  // The saved " sk-abc\n" was sent as it is stored, yet its digest equals the one noted for "
  // sk-abc ", so surrounding blanks do not make it a different key.
  EXPECT_EQ(interact::store_read_keys_sent(host->store(), "Studio")->at("openai"), digest);

  // No key is given and the lookup has none for this provider, so the call ends before anything is
  // sent.
  auto none = key_call(Json{{"provider", "mistral"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no mistral key is saved here");
  // With no open chat and no place in the params there is nowhere to send the key, and the caller
  // is asked which computer it meant instead of one being picked.
  host->held_chats().set_current(std::nullopt);
  auto nowhere = key_call(Json{{"provider", "openai"}, {"key", "k"}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "which computer?");

  // A refused key is not recorded.
  lab->answer = std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::other, "no"));
  // The digest is noted after the place accepts. Noting it first would record a key that the place
  // does not have.
  EXPECT_FALSE(key_call(Json{{"place", "Lab"}, {"provider", "openai"}, {"key", "k2"}}));
  EXPECT_FALSE(interact::store_read_keys_sent(host->store(), "Lab")->contains("openai"));

  // place_models chooses its place by the same rule as the key: the one named, else the open
  // chat's, else an error.
  auto models = call("place_models", Json::object());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message, "which computer?");
  remote->answer = Json::array();
  ASSERT_TRUE(call("place_models", Json{{"place", "Studio"}}));
  // The place is used to pick the link and is not part of what is sent on.
  EXPECT_EQ(last_sent(), "chat_models {}");
}

// A key the place took but whose digest this computer could not note would
// be left there when the place is removed: the call fails and says so.
TEST_F(HeldRouting, AKeyWhoseDigestCannotBeNotedFailsTheCall) {
  ASSERT_TRUE(host);
  link_lab();
  // The note may be written as a new row or over an old one, so both kinds of write are made to
  // fail. The condition on keys_sent leaves other records writable.
  for (const char* event : {"INSERT", "UPDATE"}) {
    store::testing::RawDb(host->store().root() / "meta.db")
        .exec(std::string("CREATE TRIGGER no_keys_sent_") + event + " BEFORE " + event +
              " ON records WHEN NEW.kind = 'keys_sent' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto sent = *held_chat_dispatch(*host, "place_key", Json{{"place", "Lab"}, {"provider", "openai"}, {"key", "k"}}, {},
                                  HeldChatServices{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, UiErrorKind::Refused);
  // The fixed part tells the user what state things are in and what to do about it; the store's
  // own reason follows it and is looked for separately below.
  EXPECT_TRUE(sent.error().full_text().starts_with(
      "the openai key reached Lab, but this computer could not note that it was sent, so removing Lab would not "
      "forget it there; send the key again: "))
      << sent.error().full_text();
  EXPECT_NE(sent.error().full_text().find("disk says no"), std::string::npos) << sent.error().full_text();
  // The key did arrive at Lab, once, which is why a plain success or a plain "not sent" would both
  // be untrue.
  EXPECT_EQ(lab->methods(), std::vector<std::string>{"chat_key"});
  EXPECT_TRUE(interact::store_read_keys_sent(host->store(), "Lab")->empty());
}

TEST_F(HeldRouting, TheCopyOfAHeldChatIsAskedOnlyOfAPlaceThatAnswers) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  // A session that is not held is the host's.
  EXPECT_FALSE(held_chat_dispatch(*host, "place_changes", Json{{"session", "local"}}, {}));
  // The same holds for bringing changes: without a record for the session there is no holder to
  // ask, so the router declines.
  EXPECT_FALSE(held_chat_dispatch(*host, "place_bring", Json{{"session", "local"}}, {}));
  set_status(interact::kLinkSignedOut);
  // Choices that do not read are refused before the place is asked anything.
  auto unread = call("place_bring", Json{{"session", "h1"}, {"choices", Json::array({1})}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "invalid type: sequence, expected a map");
  // Both methods check the link before they use it and give the same words for a signed-out place,
  // whatever else the params hold.
  for (const char* method : {"place_changes", "place_bring"}) {
    auto out = call(method, Json{{"session", "h1"}, {"choices", Json::object()}});
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(out.error().message, "Studio signed this computer out: set it up again");
  }
  // Covers all the calls so far: neither the unreadable choices nor the signed-out link led to a
  // request.
  EXPECT_TRUE(remote->calls.empty());
  set_status(interact::kLinkAnswering);
  remote->answer = Json{{"changes", Json::object()}, {"epoch", 3}};
  auto state = call("place_changes", Json{{"session", "h1"}});
  ASSERT_TRUE(state) << state.error();
  // Asking for the changes of a held chat takes one request, copy_state, and the epoch in its
  // answer is handed on to the page.
  EXPECT_EQ(remote->methods(), std::vector<std::string>{"copy_state"});
  EXPECT_EQ((*state)["epoch"], 3);
}

TEST_F(HeldRouting, DictationGoesToItsChosenComputerOnly) {
  ASSERT_TRUE(host);
  (*host->engine().links()->get("Studio"))->set_runtime_id("studio-rt");
  const auto dictate = [&](std::string_view method, Json params) { return held_chat_dispatch(*host, method, params, {}); };
  // A missing place and one that is no string are errors rather than a fallback, since a recording
  // must not end up on a computer that nobody chose.
  for (const Json& params : {Json::object(), Json{{"place", 3}}}) {
    auto out = dictate("dictation_chunk", params);
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().message, "dictation needs its chosen computer");
  }
  // An empty place means this computer, so its runtime must be this host's. A known place with
  // another runtime and an unknown place get the same message: in all three the name and the
  // runtime no longer belong together.
  for (const Json& params : {Json{{"place", ""}, {"runtime", "elsewhere"}}, Json{{"place", "Studio"}, {"runtime", "x"}},
                             Json{{"place", "Nowhere"}, {"runtime", "x"}}}) {
    auto out = dictate("dictation_chunk", params);
    ASSERT_TRUE(out && !*out) << params.dump();
    EXPECT_EQ(out->error().message, "the recording's computer changed; try again");
  }
  // Place "" without a runtime is accepted as this computer, as is "" with this host's own runtime
  // id; both are declined so that the host handles the recording itself.
  EXPECT_FALSE(dictate("dictation_chunk", Json{{"place", ""}}));
  EXPECT_FALSE(dictate("dictation_status", Json{{"place", ""}, {"runtime", host->runtime_id()}}));
  EXPECT_TRUE(remote->calls.empty());
  auto sent = dictate("dictation_finish", Json{{"place", "Studio"}, {"runtime", "studio-rt"}, {"id", "r1"}});
  ASSERT_TRUE(sent && *sent);
  // The place is emptied on the way, because from the receiver's side the recording is for itself.
  // The runtime and id go unchanged, so the receiver's own check of the pair holds.
  EXPECT_EQ(last_sent(), R"(dictation_finish {"place":"","runtime":"studio-rt","id":"r1"})");
}

TEST_F(HeldRouting, AResourceOfAnotherRuntimeGoesWhereItLivesAfterItsChecks) {
  ASSERT_TRUE(host);
  HeldChat held = stored("h1", host->chats().current()->view().project);
  {
    // The scope ends the lock before the first call, since the router looks into the same table to
    // judge a ref.
    auto routes = resource_services(*host).routes.lock();
    const auto route = [&](const char* id, const char* terminal, std::optional<std::string> place) {
      ProjectRoute made;
      made.project = "rp";
      made.runtime = "studio-rt";
      made.terminal = terminal;
      made.place = std::move(place);
      (*routes)[id] = made;
    };
    // The routes cover the outcomes: r1 works through Studio, r2 has no place and so is not
    // remote, and r3 points to Lab, which this test does not set up as answering.
    route("r1", "t1", "Studio");
    route("r2", "t2", std::nullopt);
    route("r3", "t3", "Lab");
  }
  const auto ref = [](const char* runtime, const char* project, const char* session, const char* id,
                      std::optional<const char*> route) {
    // Without a route the ref has no authority, and the resource is then judged by the chat its
    // location names. With one, the route has to match.
    Json out{{"location", {{"runtime", runtime}, {"project", project}, {"session", session}}},
             {"kind", "terminal"},
             {"id", id}};
    if (route) out["authority"] = Json{{"scope", "project"}, {"route", *route}};
    return out;
  };
  const Json read{{"kind", "terminal_read"}, {"input", Json::object()}};
  const struct {
    Json ref;
    const char* text;
    UiErrorKind kind;
  } refusals[] = {
      {ref("studio-rt", "rp", "", "t1", "gone"), "that project Terminal route ended", UiErrorKind::NotFound},
      {ref("studio-rt", "rp", "", "t9", "r1"), "the project Terminal route does not match that resource",
       UiErrorKind::Refused},
      {ref("studio-rt", "rp", "", "t2", "r2"), "that project Terminal route is not remote", UiErrorKind::Refused},
      {ref("studio-rt", "rp", "", "t3", "r3"), "Lab is not answering", UiErrorKind::NotAnswering},
      {ref("studio-rt", "rp", "nobody", "t1", std::nullopt), "no linked chat owns that resource",
       UiErrorKind::Refused},
      {ref("studio-rt", held.project.c_str(), "h1", "t1", std::nullopt),
       "the resource location does not match its chat", UiErrorKind::Refused},
  };
  // Both the kind and the text are checked. In the last refusal the location gives this host's
  // project id where the remote one is expected: h1 is a held chat, but its resources live in the
  // other runtime's project.
  for (const auto& r : refusals) {
    auto out = call("resource", Json{{"ref", r.ref}, {"operation", read}});
    ASSERT_THAT(out, qiv::testing::FailsWith(r.kind)) << r.ref.dump();
    EXPECT_EQ(out.error().message, r.text);
  }
  EXPECT_TRUE(remote->calls.empty());
  // A call without a ref fails; it is not turned into a read of something on this computer.
  EXPECT_FALSE(call("resource", Json{{"operation", read}}));
  // A resource of this runtime is the host's, whatever its authority.
  EXPECT_FALSE(held_chat_dispatch(*host, "resource",
                                  Json{{"ref", ref(host->runtime_id().c_str(), "p", "", "t1", "r1")}}, {}));

  ASSERT_TRUE(call("resource", Json{{"ref", ref("studio-rt", "rp", "h1", "t1", std::nullopt)}, {"operation", read}}));
  // A ref owned by a held chat travels as chat_resource with the chat's session, in contrast to
  // the routed one below, which travels as project_resource with this host's runtime id as its
  // origin.
  EXPECT_EQ(remote->calls.back().first, "chat_resource");
  EXPECT_EQ(remote->calls.back().second["session"], "h1");
  const Json close{{"kind", "terminal_close"}, {"input", Json::object()}};
  remote->answer = std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::other, "no"));
  // A close that the place refuses must leave the route alone: the Terminal is still running
  // there, and without its route this host could no longer reach it.
  EXPECT_FALSE(call("resource", Json{{"ref", ref("studio-rt", "rp", "", "t1", "r1")}, {"operation", close}}));
  EXPECT_TRUE(resource_services(*host).routes.lock()->contains("r1"));
  remote->answer = Json::object();
  const auto before = seq();
  ASSERT_TRUE(call("resource", Json{{"ref", ref("studio-rt", "rp", "", "t1", "r1")}, {"operation", close}}));
  EXPECT_EQ(remote->calls.back().first, "project_resource");
  EXPECT_EQ(remote->calls.back().second["origin"], host->runtime_id());
  // Once the close is accepted the route has served its purpose and is removed, so a later ref to
  // it gets the message that the route ended.
  EXPECT_FALSE(resource_services(*host).routes.lock()->contains("r1"));
  const auto events = events_since(before);
  ASSERT_FALSE(events.empty());
  // The first event tells the pages that the Terminal ended, so a view showing it can stop without
  // waiting for word from the place.
  EXPECT_EQ(events[0]["kind"], "term");
  EXPECT_EQ(events[0]["exit"], true);
}

}  // namespace
}  // namespace qiv::ui

namespace qiv::ui {
namespace {

// Adds a runtime that can take a new chat. Tests change its answers by assigning copy_state or
// chat_new, and read what was asked for from new_params.
class HeldNewChat : public HeldRouting {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host);
    (*host->engine().links()->get("Studio"))->set_runtime_id("studio-rt");
    // The lambda reads the members through `this` when it is called, so an answer assigned after
    // SetUp takes effect on the next request.
    remote->script = [this](std::string_view method, const Json& params)
        -> std::optional<std::expected<Json, interact::RuntimeClientError>> {
      if (method == "copy_state") return copy_state;
      if (method == "chat_new") {
        new_params = params;
        return chat_new;
      }
      return std::nullopt;
    };
  }
  std::vector<Json> held_records() {
    // Lists records without naming a project, so a chat recorded under an unexpected project would
    // be seen too.
    std::vector<Json> out;
    for (const HeldChat& chat : held_chats_list(host->store(), std::nullopt)) out.push_back(chat.session);
    return out;
  }

  // By default this is not the first copy to the place; the test of a large copy sets `first` to
  // true.
  Json copy_state = Json{{"first", false}, {"epoch", 1}};
  // The model here, big-2, differs from the spec the test sends, so the two cannot be mixed up in
  // the record.
  std::expected<Json, interact::RuntimeClientError> chat_new =
      Json{{"session", "n1"}, {"project", {{"id", "rp9"}}}, {"summary", {{"model", "big-2"}}}};
  Json new_params;
};

TEST_F(HeldNewChat, ANewChatOnAPlaceIsCopiedStartedRecordedAndOpened) {
  const std::string project = host->chats().current()->view().project;
  const auto before = seq();
  auto made = call("new_session", Json{{"place", "Studio"}, {"model", "mock:big"}});
  ASSERT_TRUE(made) << made.error();
  // Compared as text to fix the order of the keys. The name is read back from the params
  // themselves, so its presence and position count here and its value is left open.
  EXPECT_EQ(new_params.dump(), R"({"origin":")" + host->runtime_id() + R"(","origin_project":")" + project +
                                   R"(","name":")" + new_params.value("name", std::string()) +
                                   R"(","model":"mock:big"})");
  auto held = store_get_held_chat(host->store(), "n1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->place, "Studio");
  EXPECT_EQ(held->runtime, "studio-rt");
  EXPECT_EQ(held->project, project);
  // Both project ids are kept: `project` is this host's and `remote_project` the one the place
  // answered. Refs and events coming from there are matched against the remote one.
  EXPECT_EQ(held->remote_project, "rp9");
  EXPECT_EQ(held->model, "big-2");
  EXPECT_EQ(held->spec, "mock:big");
  EXPECT_EQ(held->title, "");
  EXPECT_EQ(held->turns, 0u);
  ASSERT_TRUE(held->created_at);
  // Equal times mean that one reading of the clock served both fields, so a new chat does not look
  // as if it had changed since it was made.
  EXPECT_EQ(held->created_at, held->updated_at);
  EXPECT_EQ(host->held_chats().current(), "n1");
  EXPECT_EQ((*made)["location"]["session"], "n1");
  EXPECT_EQ((*made)["copy"], (Json{{"sent", 0}, {"kept_back", Json::array()}}));
  // The summary in the answer becomes the mirror as it stands, so the chat has a view at once
  // without a further request.
  EXPECT_EQ(host->held_chats().mirror("n1")->summary, (Json{{"model", "big-2"}}));
  std::vector<std::string> kinds;
  for (const Json& event : events_since(before)) kinds.push_back(event["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"summary", "working"}));

  // Place "here", empty or none: the held chat is left, the host starts it.
  for (const Json& params : {Json{{"place", "here"}}, Json{{"place", ""}}, Json::object()}) {
    // Set again for each row, because the declined call before it has already cleared the current
    // chat.
    host->held_chats().set_current("n1");
    // Declining is not free of effects here: the router leaves the held chat and then lets the
    // host start the new one. If it stayed open, the new local chat would be hidden behind it.
    EXPECT_FALSE(held_chat_dispatch(*host, "new_session", params, {}));
    EXPECT_FALSE(host->held_chats().current());
  }
}

TEST_F(HeldNewChat, ALargeCopyAsksFirstAndNothingIsMade) {
  // A sparse file: its size counts, no bytes are written.
  auto folder = copy_project_folder(*host, *chat_project(*host));
  ASSERT_TRUE(folder) << folder.error();
  const auto big = *folder / "big.bin";
  { std::ofstream(big).put('x'); }
  // One byte over the limit, the smallest size for which the question has to be asked.
  std::filesystem::resize_file(big, kCopyAskBytes + 1);
  copy_state = Json{{"first", true}, {"epoch", 0}};
  host->held_chats().set_current(std::nullopt);
  auto asked = call("new_session", Json{{"place", "Studio"}});
  // Removed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the file in the project folder.
  std::filesystem::remove(big);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked)["place"], "Studio");
  EXPECT_TRUE((*asked)["ask"].is_object());
  // The copy's state was asked for and chat_new was not sent, so the place has made nothing that
  // would need undoing if the user says no.
  EXPECT_EQ(remote->methods(), std::vector<std::string>{"copy_state"});
  EXPECT_TRUE(held_records().empty());
  EXPECT_FALSE(host->held_chats().current());
}

TEST_F(HeldNewChat, ThePlacesWordsAndTheAnswersFaultsEndIt) {
  // An ASSERT inside the lambda ends the lambda and not the test, so the later cases still run.
  // Each case also checks that no record was left behind.
  const auto refused = [&](const char* text) {
    auto out = call("new_session", Json{{"place", "Studio"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, text);
    EXPECT_TRUE(held_records().empty());
  };
  // The link succeeded but the answer has no usable session id. Recording it would leave a held
  // chat that cannot be addressed, so the call fails and blames the place by name.
  chat_new = Json{{"session", ""}};
  refused("Studio did not start the chat");
  chat_new = Json{{"session", 7}};
  refused("Studio did not start the chat");
  set_status(interact::kLinkOlderVersion);
  refused("Studio runs an older version that cannot hold chats");
  // A link whose runtime never said who it is: nothing is copied.
  host->engine().links()->set({{"Studio", "https://studio.lan", "t2"}});
  // The link answers again, but its fresh entry lacks the runtime id that SetUp gave the earlier
  // one. An answering status is not enough: a record needs that id, and events and refs are
  // matched by it.
  set_status(interact::kLinkAnswering);
  const auto sent = remote->methods().size();
  refused("Studio runs an older version that cannot hold chats");
  // The check comes before the first request, so not even copy_state was sent.
  EXPECT_EQ(remote->methods().size(), sent);
  // Studio is the one link set at this point, so the name lab matches nothing and is repeated to
  // the caller as it was typed.
  auto unknown = call("new_session", Json{{"place", "lab"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "lab is not set up here");
}

}  // namespace
}  // namespace qiv::ui
