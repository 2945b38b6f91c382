/*
 * Exercises the dispatcher through a real host made by `DispatchTest::open`, which takes the
 * routes and the dispatcher a test wants. `EchoChatCalls` answers chat calls in place of their
 * arms with the method and params it saw, so routing and stamping can be read from the result.
 * Many checks compare printed JSON with literal text, so key order counts as well as content.
 * Later tests compare the table with hand-written name lists and read the `hello` snapshot, idle
 * and during a turn. A test that opens a host puts it into `hosts_`, and `TearDown` closes it.
 */
#include "qiv/ui/dispatch/dispatcher.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

// The one table, with every chat call answered by its name, the method and
// the params it saw.
class EchoChatCalls final : public CallDispatcher {
 public:
  // Chat names stop here and do not reach the table, not even its held-chat step. The rest,
  // unknown names included, goes to the real dispatcher: `method_route` gives an empty optional
  // for an unknown name, which is unequal to any route.
  CallResult call(Host& host, std::string_view method, const Json& params, std::stop_token stop) const override {
    if (method_route(method) == MethodRoute::chat) return Json{{"route", "chat"}, {"method", method}, {"params", params}};
    return table_->call(host, method, params, std::move(stop));
  }

 private:
  std::shared_ptr<const CallDispatcher> table_ = method_dispatcher();
};

class DispatchTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  // A host that fails to open is recorded as a failure and comes back as null, so the test does
  // not end here. The caller must add the result to `hosts_`.
  std::shared_ptr<Host> open(CallRoutes routes,
                             std::shared_ptr<const CallDispatcher> dispatcher = method_dispatcher()) {
    HostOptions options;
    options.engine = next_engine();
    options.dispatcher = std::move(dispatcher);
    options.routes = std::move(routes);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
    return opened ? opened->host : nullptr;
  }

  // Routes that answer with their own name, the method and the params they saw.
  static CallRoutes echo_routes() {
    // Shows the two kinds of route: `copy` answers whatever name it is given, while `held_chat`
    // can decline. The latter has three outcomes: no value for another name, an error without
    // `place`, and an answer with it.
    CallRoutes routes;
    routes.copy = [](Host&, std::string_view method, const Json& params, std::stop_token) -> CallResult {
      return Json{{"route", "copy"}, {"method", method}, {"params", params}};
    };
    routes.held_chat = [](Host&, std::string_view method, const Json& params,
                          std::stop_token) -> std::optional<CallResult> {
      if (method != "place_models") return std::nullopt;
      // The error sits inside an engaged optional, so it ends the call and does not send the name
      // on to the table.
      if (!Params(params).find("place")) return std::unexpected(std::string("which computer?"));
      return Json{{"route", "held"}};
    };
    return routes;
  }

  void TearDown() override {
    for (auto& host : hosts_) host->close();
  }
  std::vector<std::shared_ptr<Host>> hosts_;
};

using Text = std::optional<std::string>;
// Order matters at the call sites, as all four are the same type. No value and an empty text are
// different inputs: the cases below pass an origin of both kinds.
CallStamp stamp_of(Text dictation_owner, Text by, Text origin, Text client_owner) {
  CallStamp s;
  s.dictation_owner = std::move(dictation_owner);
  s.by = std::move(by);
  s.origin = std::move(origin);
  s.client_owner = std::move(client_owner);
  return s;
}

// The stamp of the person's own page or window.
CallStamp person_stamp() {
  CallStamp s;
  s.person = true;
  return s;
}

CallStamp computer_stamp() {
  CallStamp s;
  s.computer = true;
  return s;
}

std::string outcome(const CallResult& r) { return r ? "ok " + print_json(*r) : "error " + r.error().full_text(); }

// Names are matched whole and byte for byte: a capital or a trailing space makes another name.
// `chat_` is no prefix route, and `copy` lacks the underscore the `copy_` route asks for.
// `place_models` has no row and is answered by the held-chat route, while `places` is declined
// there and comes from the table.
TEST_F(DispatchTest, RoutesByTheWholeNameThenByPrefix) {
  auto host = open(echo_routes(), std::make_shared<EchoChatCalls>());
  hosts_.push_back(host);
  struct Case {
    const char* method;
    const char* params;
    const char* want;
  };
  // The params are part of the routing for `agents`: a missing flag, false and the text `yes` give
  // the unknown-method error, and true gets the list. The array given to `send` and the null given
  // to `push_key` show that params need not be an object to reach an arm.
  const Case cases[] = {
      {"Hello", "{}", "error unknown method `Hello`"},
      {"hello ", "{}", "error unknown method `hello `"},
      {"", "{}", "error unknown method ``"},
      {"chat_", "{}", "error unknown method `chat_`"},
      {"chat_read", R"({"session":"s"})", R"(ok {"route":"chat","method":"chat_read","params":{"session":"s"}})"},
      {"chat", "{}", "error unknown method `chat`"},
      {"copy", "{}", "error unknown method `copy`"},
      {"copy_state", "[1]", R"(ok {"route":"copy","method":"copy_state","params":[1]})"},
      {"project_resource", "{}", R"(ok {"route":"chat","method":"project_resource","params":{}})"},
      {"project_resource_open", "{}", R"(ok {"route":"chat","method":"project_resource_open","params":{}})"},
      {"project_resourc", "{}", "error unknown method `project_resourc`"},
      {"agents", "{}", "error unknown method `agents`"},
      {"agents", R"({"all":false})", "error unknown method `agents`"},
      {"agents", R"({"all":"yes"})", "error unknown method `agents`"},
      {"agents", R"({"all":true})", "ok []"},
      {"send", "[]", "error nothing to send"},
      {"push_key", "null", R"(ok {"key":null})"},
      {"place_models", "{}", "error which computer?"},
      {"place_models", R"({"place":"desk"})", R"(ok {"route":"held"})"},
      {"places", "{}", R"(ok {"here":"This computer","places":[],"can_add":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(outcome(host->call(c.method, *parse_json(c.params), {}, {})), c.want);
  }
}

TEST_F(DispatchTest, WithoutTheirSubsystemsThePrefixedNamesAreUnknown) {
  auto host = open({});
  hosts_.push_back(host);
  for (const char* method : {"copy_put", "place_models"}) {
    EXPECT_EQ(outcome(host->call(method, Json::object(), {}, {})), "error unknown method `" + std::string(method) + "`");
  }
}

// In these cases `stamp_params` drops the top-level keys that start with an underscore and then
// adds the stamp's values that the method takes. Who is calling is therefore told by the carrier's
// stamp and not by the params. Plain keys such as `origin` pass untouched.
TEST_F(DispatchTest, ThePageNeverSpeaksForAnotherClient) {
  struct Case {
    const char* method;
    const char* params;
    CallStamp stamp;
    const char* want;
  };
  // A case gives the method, the params as sent, the stamp, and the params expected after it.
  // Stamped keys go to the end and are not rewritten in place: `push_add` sends `_by`, `_origin`,
  // `name` and ends with `name`, `_by`, `_origin`. Which stamps apply depends on the method:
  // `chat_send` takes the client owner but neither the dictation owner nor the person mark. An
  // empty origin adds no key, and params that are an array or null stay as they are.
  const Case cases[] = {
      {"chat_send", R"({"text":"hi","_client_owner":"someone","_by":"x","__":1,"_":2})", {}, R"({"text":"hi"})"},
      {"chat_send", R"({"_client_owner":"someone"})", stamp_of({}, {}, {}, "device-7"), R"({"_client_owner":"device-7"})"},
      {"dictation_begin", R"({"_dictation_owner":"web:stolen"})", stamp_of("window:main", {}, {}, {}),
       R"({"_dictation_owner":"window:main"})"},
      {"dictation_begin", R"({"_dictation_owner":"web:stolen"})", {}, "{}"},
      {"chat_send", R"({"k":1})", stamp_of("window:main", {}, {}, {}), R"({"k":1})"},
      {"push_add", R"({"_by":"me","_origin":"evil","name":"n"})", stamp_of({}, "phone › Ana", "https://a", {}),
       R"({"name":"n","_by":"phone › Ana","_origin":"https://a"})"},
      {"chat_send", R"({"_by":"me"})", stamp_of({}, "local", "", {}), "{}"},
      {"push_add", R"(["_by"])", stamp_of({}, "local", {}, {}), R"(["_by"])"},
      {"push_add", "null", stamp_of({}, "local", {}, {}), "null"},
      {"chat_new", R"({"origin":"rt-b","_origin":"rt-b"})", stamp_of({}, "x", "rt-c", {}),
       R"({"origin":"rt-b","_origin":"rt-c"})"},
      {"chat_new", R"({"origin":"rt-b","_origin":"rt-b"})", {}, R"({"origin":"rt-b"})"},
      {"chat_new", R"({"origin":"rt-b","_origin":"rt-b"})", stamp_of({}, "x", "", {}), R"({"origin":"rt-b"})"},
      {"project_resource_open", R"({"origin":"rt-b"})", stamp_of({}, "x", "", {}), R"({"origin":"rt-b"})"},
      {"project_resource_open", R"({"origin":"rt-b"})", stamp_of({}, "x", "rt-c", {}),
       R"({"origin":"rt-b","_origin":"rt-c"})"},
      {"project_resource", R"({"_origin":"rt-b"})", {}, "{}"},
      {"resource", R"({"_person":true})", {}, "{}"},
      {"resource", R"({"_person":false})", person_stamp(), R"({"_person":true})"},
      {"chat_resource", R"({"k":1})", person_stamp(), R"({"k":1,"_person":true})"},
      {"chat_resource", R"({"_person":true})", {}, "{}"},
      {"chat_send", R"({"_person":true})", person_stamp(), "{}"},
      {"plugin_add", R"({"text":"x sh","_person":true})", {}, R"({"text":"x sh"})"},
      {"plugin_add", R"({"text":"x sh"})", person_stamp(), R"({"text":"x sh","_person":true})"},
      {"plugin_restart", R"({"name":"x"})", person_stamp(), R"({"name":"x","_person":true})"},
      {"plugin_restart", R"({"name":"x","_person":true})", {}, R"({"name":"x"})"},
      {"command", R"({"line":"/plugin add x sh"})", person_stamp(), R"({"line":"/plugin add x sh","_person":true})"},
      {"command", R"({"line":"/plugin add x sh","_person":true})", {}, R"({"line":"/plugin add x sh"})"},
      {"approve", R"({"id":1})", person_stamp(), R"({"id":1,"_person":true})"},
      {"approve", R"({"id":1,"_person":true})", {}, R"({"id":1})"},
      {"chat_approve", R"({"id":1})", person_stamp(), R"({"id":1,"_person":true})"},
      {"chat_approve", R"({"id":1,"_person":true})", {}, R"({"id":1})"},
      {"attention_answer", R"({"id":"q"})", person_stamp(), R"({"id":"q","_person":true})"},
      {"attention_answer", R"({"id":"q","_person":true})", {}, R"({"id":"q"})"},
      // A computer's link is stamped on approve alone, and only by its carrier.
      {"approve", R"({"id":"q"})", computer_stamp(), R"({"id":"q","_computer":true})"},
      {"approve", R"({"id":"q","_computer":true})", {}, R"({"id":"q"})"},
      {"chat_approve", R"({"id":1})", computer_stamp(), R"({"id":1})"},
      {"command", R"({"line":"/waiting 1 once"})", computer_stamp(), R"({"line":"/waiting 1 once"})"},
      {"plugin_remove", R"({"name":"x"})", person_stamp(), R"({"name":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Json params = *parse_json(c.params);
    stamp_params(c.method, params, c.stamp);
    EXPECT_EQ(print_json(params), c.want);
  }

  // Through the host: the route sees the stamped params only.
  auto host = open(echo_routes(), std::make_shared<EchoChatCalls>());
  hosts_.push_back(host);
  auto answer = host->call("chat_send", *parse_json(R"({"text":"hi","_client_owner":"someone"})"),
                           stamp_of({}, {}, {}, "device-7"), {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(print_json((*answer)["params"]), R"({"text":"hi","_client_owner":"device-7"})");
}

TEST_F(DispatchTest, TheMethodTableIsTheUnionOfBothLists) {
  const auto names = host_method_names();
  // Searches the workspace list alone. `chat_read` is absent because it is on the chat route,
  // `copy_put` and `place_models` because routes answer such names without a row, and `quit`
  // because it has no row at all.
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const char* name : {"hello", "places", "summary", "working", "agents", "window_new_session",
                           "project_terminal_open", "upload_project_cancel", "capability_turn", "frame_check"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  for (const char* name : {"place_models", "chat_read", "copy_put", "quit"}) EXPECT_FALSE(has(name)) << name;
}

// Every method of the workspace table and of the chat calls is one row of
// the one table, on its own route.
TEST(MethodTable, EveryMethodIsRoutedOnceOnItsRoute) {
  // Written out by hand so that a row lost from the table is noticed. The list need not be
  // complete: its size is not compared, unlike that of the chat list.
  const std::vector<std::string_view> workspace = {
      "send", "steer", "cancel", "approve", "command", "sessions", "new_session", "window_new_session",
      "open_session", "rename_session", "transcript", "trace", "call", "context", "summary", "working", "hello",
      "places", "dictation_status", "dictation_begin", "dictation_chunk", "dictation_preview", "dictation_finish",
      "dictation_cancel", "resource", "ext", "projects", "switch_project", "open_project", "add_project",
      "rename_project", "project_folder", "project_terminal_open", "upload_project_parts", "upload_project_finish",
      "upload_project_cancel", "models", "model", "subscription_usage", "model_accounts", "worker_offers",
      "worker_setup", "agents", "agent_contacts", "agent_end", "agent_folder", "agent_move", "groups",
      "execution_mode", "frame_check", "computers", "computer_hosts", "computer_add", "computer_remove",
      "computer_terminal", "computer_check", "computer_review", "computer_stop", "computer_context",
      "computer_acknowledge", "attention", "attention_all", "attention_seen", "attention_open", "attention_go",
      "attention_answer", "exchange_talk", "exchange_lines", "push_key", "push_add", "push_remove", "push_devices",
      "push_here", "devices_signed_in", "device_sign_out", "api_keys", "api_key_save", "api_key_forget",
      "capabilities", "capability_connect", "capability_turn", "capability_disconnect", "plugins",
      "marketplace_add", "marketplace_remove"};
  // A new chat row has to be added here too, because the sizes are compared below.
  const std::vector<std::string_view> chat = {
      "chat_send", "chat_steer", "chat_cancel", "chat_approve", "chat_rename", "chat_execution_mode", "chat_new",
      "chat_read", "chat_trace", "chat_context", "chat_model", "chat_models", "chat_key", "chat_model_accounts",
      "chat_model_account_key", "chat_model_account_add", "chat_model_account_usage", "chat_model_account_rename",
      "chat_model_account_remove", "chat_model_account_reconnect", "chat_subscription_usage", "chat_worker_offers",
      "chat_worker_setup", "chat_setup", "chat_resource", "chat_forget_resources", "project_resource",
      "project_resource_open"};
  // Both lists together, so a name that stood on both routes would be counted twice and fail the
  // check for 1.
  std::vector<std::string_view> all(host_method_names().begin(), host_method_names().end());
  all.insert(all.end(), chat_method_names().begin(), chat_method_names().end());
  const auto rows = [&](std::string_view name) { return std::count(all.begin(), all.end(), name); };
  for (const auto name : workspace) {
    EXPECT_EQ(method_route(name), MethodRoute::workspace) << name;
    EXPECT_EQ(rows(name), 1) << name;
  }
  for (const auto name : chat) {
    EXPECT_EQ(method_route(name), MethodRoute::chat) << name;
    EXPECT_EQ(rows(name), 1) << name;
  }
  // Each of the 28 names was looked for and must occur once, so equal sizes leave no room for a
  // chat row that is missing from the list.
  EXPECT_EQ(chat_method_names().size(), chat.size()) << "every chat call is one of the chat dispatcher's";
  // The reverse direction: each name in the list is looked up by binary search and has to come
  // back with its route.
  for (const auto name : host_method_names()) EXPECT_EQ(method_route(name), MethodRoute::workspace) << name;
  for (const auto name : {"chat_", "copy_put", "place_models", "quit"}) EXPECT_FALSE(method_route(name)) << name;
}

class HelloTest : public DispatchTest {};

// An idle host: no turn is running, so `running` is null and the lists of events, working chats
// and approvals are empty.
TEST_F(HelloTest, AnswersEighteenKeysInOrder) {
  auto host = open({});
  hosts_.push_back(host);
  auto hello = host->call("hello", Json::object(), {}, {});
  ASSERT_TRUE(hello) << hello.error();
  std::vector<std::string> keys;
  // `items` walks the object in the order its keys are stored, which makes the order part of the
  // check.
  for (const auto& [key, value] : hello->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "ui", "commands", "running", "live", "seq", "approvals",
                                            "working", "computer", "computer_hazard", "file_kinds", "kind_nouns",
                                            "version", "project_terminal", "file_snapshots", "images",
                                            "agent_chat_files", "runtime"}));
  const Json& h = *hello;
  EXPECT_TRUE(h["running"].is_null());
  EXPECT_EQ(print_json(h["live"]), "[]");
  EXPECT_EQ(print_json(h["working"]), "[]");
  EXPECT_EQ(print_json(h["approvals"]), "[]");
  EXPECT_TRUE(h["computer"].is_null());
  EXPECT_TRUE(h["computer_hazard"].is_null());
  EXPECT_EQ(h["version"], "0.21.0");
  EXPECT_EQ(h["file_snapshots"], false);
  EXPECT_EQ(h["project_terminal"], true);
  // Two lookups that chain: the extension `stl` gives the kind `model`, and that kind gives the
  // noun `3D model`.
  EXPECT_EQ(h["file_kinds"]["xlsm"], "sheet");
  EXPECT_EQ(h["file_kinds"]["stl"], "model");
  EXPECT_EQ(h["kind_nouns"]["model"], "3D model");
  EXPECT_EQ(h["summary"]["running"], false);
  EXPECT_EQ(h["summary"]["location"]["session"], session.id);
  EXPECT_EQ(h["summary"]["location"]["runtime"], h["runtime"]);
  EXPECT_EQ(h["commands"].size(), engine->commands().size());
  EXPECT_EQ(h["ui"]["theme"], "system");
  // `summary` on its own must give the same text as the part inside `hello`, so the two cannot
  // drift apart.
  EXPECT_EQ(print_json(*host->call("summary", Json::object(), {}, {})), print_json(h["summary"]));
}

TEST_F(HelloTest, TakesATextZoneOnly) {
  auto host = open({});
  hosts_.push_back(host);
  const auto zone = [&] { return testing::engine_time_zone(host->chats().current()->lock_session({})->session()); };
  ASSERT_TRUE(host->call("hello", Json::object(), {}, {}));
  // Nothing is set yet, so a number leaves the zone empty. The same number after Paris keeps
  // Paris, which tells ignoring the value from clearing the zone.
  ASSERT_TRUE(host->call("hello", Json{{"tz", 1}}, {}, {}));
  EXPECT_EQ(zone(), std::nullopt);
  ASSERT_TRUE(host->call("hello", Json{{"tz", "Europe/Paris"}}, {}, {}));
  EXPECT_EQ(zone(), "Europe/Paris");
  ASSERT_TRUE(host->call("hello", Json{{"tz", 1}}, {}, {}));
  EXPECT_EQ(zone(), "Europe/Paris") << "a zone that is not a text is not handed on";
  // The engine takes the zone and clears it, as no daily time can be built in it.
  ASSERT_TRUE(host->call("hello", Json{{"tz", "Mars/Base"}}, {}, {}));
  EXPECT_EQ(zone(), std::nullopt);
}

TEST_F(HelloTest, DuringATurnShowsItsEventsUpToTheSequenceNumber) {
  CallRoutes routes;
  // The route is given the approvals the host already has, here the one added below, and returns
  // further ones. `hello` then lists the host's own first, next these, and those of
  // `held_approvals` last.
  routes.work_approvals = [](Host&, const std::vector<Json>& collected) {
    EXPECT_EQ(collected.size(), 1u);
    return std::vector<Json>{Json{{"id", "q-1"}}};
  };
  routes.held_approvals = [](Host&) { return std::vector<Json>{Json{{"id", "held-1"}}}; };
  auto host = open(std::move(routes));
  hosts_.push_back(host);
  const std::string session = this->session.id;
  // Published before the turn and with no session, so it counts for `seq` but is not in `live`.
  host->publish_event(Json{{"kind", "sessions"}});
  host->chats().current()->set_running_turn(RunningTurn{"fix the build", nullptr, nullptr});
  host->publish_event(Json{{"kind", "turn_started"}, {"session", session}});
  host->publish_event(Json{{"kind", "text"}, {"session", session}, {"text", "on it"}});
  // Another chat's event: it is the fourth one published and raises `seq`, but stays out of this
  // chat's `live`.
  host->publish_event(Json{{"kind", "text"}, {"session", "another"}});
  // The approval is given without an id; the snapshot shows it with id 1. Adding it does not raise
  // `seq`, which stays at 4 after four published events.
  host->add_approval(PendingApproval{Json{{"session", session}, {"title", "Write files?"}}, nullptr});

  auto hello = host->call("hello", Json::object(), {}, {});
  ASSERT_TRUE(hello);
  const Json& h = *hello;
  EXPECT_EQ(h["running"], "fix the build");
  EXPECT_EQ(h["seq"], 4u);
  ASSERT_EQ(h["live"].size(), 2u);
  // No live event may lie past `seq`, so a reader that goes on with later numbers does not meet
  // one twice.
  for (const auto& event : h["live"]) EXPECT_LE(event["seq"].get<std::uint64_t>(), h["seq"].get<std::uint64_t>());
  EXPECT_EQ(h["live"][0]["kind"], "turn_started");
  EXPECT_EQ(h["live"][1]["text"], "on it");
  ASSERT_EQ(h["working"].size(), 1u);
  EXPECT_EQ(h["working"][0]["input"], "fix the build");
  EXPECT_EQ(h["summary"]["running"], true);
  ASSERT_EQ(h["approvals"].size(), 3u);
  EXPECT_EQ(h["approvals"][0]["id"], 1u);
  EXPECT_EQ(h["approvals"][0]["title"], "Write files?");
  EXPECT_EQ(h["approvals"][1]["id"], "q-1");
  EXPECT_EQ(h["approvals"][2]["id"], "held-1");
  EXPECT_EQ(h["commands"][0]["name"], engine->commands().front().name);
  EXPECT_EQ(print_json(*host->call("working", Json::object(), {}, {})), print_json(h["working"]));
}

TEST_F(HelloTest, ShowsTheHeldChatsSummaryWhenAnotherRuntimeHoldsTheCurrentChat) {
  CallRoutes routes;
  routes.held_chat_summary = [](Host&, const std::string& session) { return Json{{"held", session}}; };
  auto host = open(std::move(routes));
  hosts_.push_back(host);
  // Makes a chat that this host does not run the current one. The summary then comes whole from
  // the route: the text below has none of the usual fields, only the session id the route was
  // given.
  host->held_chats().set_current("far-away");
  EXPECT_EQ(print_json((*host->call("hello", Json::object(), {}, {}))["summary"]), R"({"held":"far-away"})");
}

}  // namespace
}  // namespace qiv::ui
