// The window's calls beside its chat: new chats of its own, the client
// chats behind them, the named handlers and the subscription usage.
#include <gtest/gtest.h>

#include <cstdio>

#include "qiv/model/error.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/dispatch/window_calls.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui::testing {
namespace {

// Two model rows: a ready one of a service and of the mock provider, and
// one that is not ready.
Json model_rows() {
  // The choices hinge on these details: codex is not ready, gpt-a stands only in models, and gpt-b
  // has an options entry with the efforts low and high.
  return parse_json(R"([
    {"provider":"mock","label":"Mock","ready":true,"models":["m1"],"model_options":[]},
    {"provider":"codex","label":"Codex","ready":false,"models":["gpt-x"],"model_options":[]},
    {"provider":"openai","label":"OpenAI","ready":true,"models":["gpt-a"],
     "model_options":[{"id":"gpt-b","label":"GPT B","efforts":["low","high"],"default_effort":"low"}]}
  ])").value();
}

// Runs window calls on a host whose model rows are fixed and whose engine comes from the base
// fixture. Tests reach it by method name through call, or through open, which goes to
// open_client_chat directly so that a test can choose the request id and the model builder.
class WindowCalls : public ::testing::Test, protected HostFixture {
 protected:
  void SetUp() override {
    ChatCallServices services;
    services.model_rows = [](std::stop_token) -> std::expected<Json, UiError> { return model_rows(); };
    HostOptions options;
    options.engine = next_engine();
    options.dispatcher = method_dispatcher(services);
    options.resources = resources;
    options.chat_opened = [this](const std::shared_ptr<Host>&, std::weak_ptr<ChatHandle> chat) {
      // The host's first chat has the fixture's session id and is left out, so openings counts
      // only chats made by a test. The pointers are weak, so recording a chat does not keep it
      // alive.
      if (auto opened = chat.lock(); opened && opened->session_id() != session.id) openings.push_back(chat);
    };
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }
  void TearDown() override {
    if (host) host->close();
  }

  CallResult call(const std::string& method, Json params) { return host->call(method, std::move(params), {}, {}); }

  ClientChatRequest request(std::string id, std::optional<ModelSelection> model = {}) const {
    return {"devirir-window", project.id, std::move(id), std::move(model)};
  }
  CallResult open(const ClientChatRequest& r, const ClientBuilder& build = model::model_client_create) {
    return open_client_chat(*host, r, [](std::stop_token) -> std::expected<Json, UiError> { return model_rows(); },
                            {}, build);
  }

  std::shared_ptr<ResourceServices> resources = std::make_shared<ResourceServices>();
  std::shared_ptr<Host> host;
  std::vector<std::weak_ptr<ChatHandle>> openings;  // every chat the engine opened after the first
};

// What `sha256sum` prints for the client name, a NUL and the request id.
std::string sha256sum_of(const std::string& request) {
  // The doubled backslash leaves \0 for the shell's printf to turn into the NUL between client and
  // request. The request stands in single quotes, so it must not contain one.
  const std::string command = "printf 'devirir-window\\0%s' '" + request + "' | sha256sum";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char out[65] = {};
  // A SHA-256 digest is 64 hex digits, so the read stops before the rest of the line sha256sum
  // prints. A short read gives a shorter string, which then fails the comparison.
  const std::size_t read = std::fread(out, 1, 64, pipe);
  pclose(pipe);
  return std::string(out, read);
}

TEST_F(WindowCalls, EachWindowCallMakesANewChatUnderItsOwnId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto made = call("window_new_session", Json::object());
    ASSERT_TRUE(made) << made.error();
    ids.push_back((*made)["session"]["id"].get<std::string>());
  }
  ASSERT_NE(ids[0], ids[1]);
  ASSERT_EQ(openings.size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto stored = store::store_session_get(*store, ids[i]);
    ASSERT_TRUE(stored && *stored) << "the chat's session is stored under its own id";
    EXPECT_EQ((**stored)["project"], project.id);
    EXPECT_TRUE(ids[i].starts_with("client-")) << ids[i];
    EXPECT_TRUE(host->chats().resolve(ids[i])) << "the chat stays open for the window";
  }
  EXPECT_EQ(call("window_new_session", Json{{"project", "nowhere"}}),
            CallResult(std::unexpected("there is no project `nowhere` here")));
}

TEST(WindowChatsOnTheEngine, ANewWindowChatOpensOnTheEnginesOwnSessions) {
  qiv::testing::TempDir dir;
  HostOptions options;
  options.engine = real_engine(dir.path() / "ws");
  options.dispatcher = method_dispatcher();
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  auto host = opened->host;
  auto made = host->call("window_new_session", Json::object(), {}, {});
  ASSERT_TRUE(made) << made.error();
  const std::string id = (*made)["session"]["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("client-")) << id;
  EXPECT_EQ((*made)["project"]["id"], host->chats().current()->view().project);
  auto chat = host->chats().resolve(id);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->session_id(), id) << "the engine opened the session stored under the chat's id";
  host->close();
}

TEST_F(WindowCalls, TheClientChatIdIsTheDigestOfTheClientAndTheRequest) {
  for (const std::string request : {"r-1", "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    // The expected digest comes from the sha256sum tool, so the test does not lean on the
    // program's own hashing.
    EXPECT_EQ(client_chat_id("devirir-window", request), "client-" + sha256sum_of(request));
  }
}

TEST_F(WindowCalls, ARequestAnswersItsOneChat) {
  auto first = open(request("r-1"));
  ASSERT_TRUE(first) << first.error();
  auto again = open(request("r-1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*first)["session"]["id"], (*again)["session"]["id"]);
  EXPECT_EQ(openings.size(), 1u) << "the open chat is answered again";

  // Only the project differs. The id is derived without it, so the request still leads to the chat
  // made above and the project has to be compared separately.
  ClientChatRequest moved = request("r-1");
  moved.project = "p-other";
  EXPECT_EQ(open(moved), CallResult(std::unexpected("that creation request belongs to another project")));
  // The first request named no model. Here the refusal comes from the mismatch and not from the
  // model list, whose refusal reads `that model is unavailable`.
  EXPECT_EQ(open(request("r-1", ModelSelection{"openai:gpt-a", {}})),
            CallResult(std::unexpected("that creation request belongs to another project")))
      << "another model is refused in the same words";

  // A chat that is no longer open is taken up from its stored session.
  host->forget_background_chat(*host->chats().resolve(client_chat_id("devirir-window", "r-1")));
  // Without this the next open could be answered by the chat still open, and the stored session
  // would go untested.
  ASSERT_FALSE(host->chats().resolve(client_chat_id("devirir-window", "r-1")));
  auto reopened = open(request("r-1"));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(openings.size(), 2u);
  EXPECT_EQ(open(moved), CallResult(std::unexpected("that creation request belongs to another project")));

  ClientChatRequest nowhere = request("r-2");
  nowhere.project = "p-gone";
  EXPECT_EQ(open(nowhere), CallResult(std::unexpected("there is no project `p-gone` here")));
  // The id can be worked out from the request alone, so the store can be searched although the
  // call gave no answer.
  EXPECT_FALSE(*store::store_session_get(*store, client_chat_id("devirir-window", "r-2"))) << "no chat was made";
}

TEST_F(WindowCalls, OnlyAnOfferedModelMakesAChat) {
  const model::ModelClient* built = nullptr;
  const ClientBuilder mock_build = [&](std::string_view, const std::optional<std::string>&) -> model::ClientResult {
    auto client = std::make_unique<model::MockClient>(model::MockSetup{});
    built = client.get();
    return client;
  };
  struct Case {
    const char* spec;
    std::optional<std::string> effort;
  };
  // One reason each: mock:m1 is ready but belongs to the mock provider, codex is not ready, gpt-a
  // has no listed efforts to match high, none is not in the rows, and max is not among gpt-b's low
  // and high.
  const Case refused[] = {{"mock:m1", {}}, {"codex:gpt-x", {}}, {"openai:gpt-a", "high"}, {"openai:none", {}},
                          {"openai:gpt-b", "max"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.spec);
    // The spec is part of the request id, so each case is a new request and cannot be refused as a
    // repeat with another model.
    EXPECT_EQ(open(request(std::string("r-") + c.spec, ModelSelection{c.spec, c.effort}), mock_build),
              CallResult(std::unexpected("that model is unavailable")));
  }
  EXPECT_TRUE(openings.empty());

  auto made = open(request("r-model", ModelSelection{"openai:gpt-b", "high"}), mock_build);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(openings.size(), 1u);
  auto chat = openings[0].lock();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->lock_session({})->session().first_model().get(), built) << "the built client is the chat's";
  auto stored = store::store_session_get(*store, client_chat_id("devirir-window", "r-model"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["model"], "openai:gpt-b@high");
  // Repeating the request with its own model is accepted, since the stored choice matches.
  EXPECT_TRUE(open(request("r-model", ModelSelection{"openai:gpt-b", "high"}), mock_build));

  const ClientBuilder failing = [](std::string_view, const std::optional<std::string>&) -> model::ClientResult {
    return std::unexpected(model::provider_error("openai", "no key"));
  };
  // The builder's own text, `no key`, does not reach the caller; a failed build reads like a model
  // that is not offered.
  EXPECT_EQ(open(request("r-failing", ModelSelection{"openai:gpt-b", {}}), failing),
            CallResult(std::unexpected("that model is unavailable")));
}

TEST_F(WindowCalls, TheUsableChoicesLeaveOutTheMockAndRowsThatAreNotReady) {
  // Of three rows one is left: mock goes although it is ready, codex because it is not. gpt-a,
  // which has no options entry, is absent too. Each effort becomes an id and title pair, and
  // default_effort becomes defaultEffortId.
  EXPECT_EQ(print_json(usable_model_choices(model_rows())),
            R"([{"id":"openai","title":"OpenAI","models":[{"spec":"openai:gpt-b","title":"GPT B",)"
            R"("efforts":[{"id":"low","title":"low"},{"id":"high","title":"high"}],"defaultEffortId":"low"}]}])");
}

TEST_F(WindowCalls, HandlersAreCalledByNameInTheirOwnScope) {
  auto table = std::make_shared<ExtensionTable>();
  // The starting text differs from null and from an empty project, so the checks below can tell a
  // handler that ran from one that did not.
  Json seen = "not called";
  std::string seen_project = "not called";
  (*table)["app.echo"] = {ExtensionScope::window, [&](const ExtensionContext& cx, Json params, std::stop_token) {
                            seen = params;
                            seen_project = cx.project;
                            EXPECT_TRUE(cx.hub && cx.engine);
                            return std::expected<Json, UiError>(Json{{"echo", params}});
                          }};
  (*table)["app.fail"] = {ExtensionScope::window, [](const ExtensionContext&, Json, std::stop_token) {
                            return std::expected<Json, UiError>(std::unexpected(ui_refusal("the handler refused")));
                          }};
  (*table)["app.files"] = {ExtensionScope::project, [](const ExtensionContext&, Json, std::stop_token) {
                             return std::expected<Json, UiError>(Json(1));
                           }};
  // The host has held resources since SetUp, so the table is put into that same object; ext_call
  // looks it up at each call.
  resources->extensions = table;

  EXPECT_EQ(call("ext", Json{{"name", "app.echo"}, {"params", {{"n", 1}}}}), CallResult(parse_json(R"({"echo":{"n":1}})").value()));
  EXPECT_EQ(call("ext", Json{{"name", "app.echo"}}), CallResult(parse_json(R"({"echo":null})").value()));
  EXPECT_EQ(seen, Json()) << "params are null when missing";
  EXPECT_EQ(seen_project, "");
  EXPECT_EQ(call("ext", Json{{"name", "app.fail"}}), CallResult(std::unexpected("the handler refused")));
  EXPECT_EQ(call("ext", Json{{"name", "x"}}), CallResult(std::unexpected("no handler named `x`")));
  // app.files is in the table, so the refusal is about its scope and not its name. The next check
  // goes the other way, asking for a window handler in project scope.
  EXPECT_EQ(call("ext", Json{{"name", "app.files"}}),
            CallResult(std::unexpected("`app.files` is a project resource and needs a resource reference")));
  EXPECT_EQ(extension_handler(table.get(), "app.echo", ExtensionScope::project).error(), "`app.echo` is window-local");
  EXPECT_EQ(extension_handler(nullptr, "x", ExtensionScope::window).error(), "no handler named `x`");
}

TEST_F(WindowCalls, TheFrameCheckNeverFailsTheCall) {
  // A loopback port, a private address, a file address and plain text: all four answer framable
  // true rather than an error.
  for (const char* url : {"http://127.0.0.1:9/", "http://10.0.0.1/", "file:///etc/hosts", "not an address"}) {
    EXPECT_EQ(call("frame_check", Json{{"url", url}}), CallResult(Json{{"framable", true}})) << url;
  }
  EXPECT_EQ(call("frame_check", Json::object()), CallResult(Json{{"framable", true}}));
}

TEST_F(WindowCalls, SubscriptionUsageIsTheTablesRows) {
  auto before = call("subscription_usage", Json::object());
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, Json::array());

  model::SubscriptionUsage report;
  report.account = "window-test";
  report.plan = "pro";
  report.windows.push_back({.bucket = "primary", .minutes = 300, .used_percent = 12.5, .resets_at = 99});
  report.reported_ms = 7;
  model::usage_put(report);
  auto after = call("subscription_usage", Json::object());
  // Removed before the assertion, since a failed ASSERT leaves the test at once and the row would
  // stay for later tests in the process.
  model::usage_remove(report.account);
  ASSERT_TRUE(after) << after.error();
  // limited was not set above, so false is its starting value; the other fields come back as
  // given.
  EXPECT_EQ(print_json(*after), R"([{"account":"window-test","plan":"pro","windows":[{"bucket":"primary",)"
                                R"("minutes":300,"used_percent":12.5,"resets_at":99}],"limited":false,"reported_ms":7}])");
}

}  // namespace
}  // namespace qiv::ui::testing
