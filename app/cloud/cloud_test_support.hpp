// The cloud tests' stand-ins: a loopback server that is both the account
// service (discovery and the refresh grant) and the cloud API, counting what
// reaches it, a keychain in memory, and the fixtures of the client and of
// Copy to Cloud into a stand-in runtime, each test source holding the tests
// of its own fixtures.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/builder.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/cloud/cloud_copy.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace qiv::app::cloud_test {

using namespace std::chrono_literals;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// An in-memory secret store. The mutex guards the maps and the refusal flag inside these methods,
// since a client's background threads may read and write secrets while a test looks at them.
class MemorySecrets final : public connect::SecretBackend {
 public:
  [[nodiscard]] std::expected<std::optional<std::string>, connect::ConnectError> get(std::string_view name) override {
    // The hook runs before the mutex is taken. It may therefore call put, remove or has on this
    // same store, which would deadlock if the lock were already held, as std::mutex is not
    // recursive.
    if (on_get) on_get(name);
    std::lock_guard lock(mutex);
    const auto found = values.find(std::string(name));
    // A name with no value is a success holding nullopt, not an error, so a caller can tell an
    // empty slot from a store that failed.
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::expected<void, connect::ConnectError> put(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Counts writes per name, including one that stores the value already there; a removal does
    // not set the count back.
    ++puts[std::string(name)];
    values.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
  [[nodiscard]] std::expected<void, connect::ConnectError> remove(std::string_view name) override {
    std::lock_guard lock(mutex);
    // The refusal comes before the erase, so the value is still there afterwards and has() still
    // finds it. With the flag off, removing a name that is not stored succeeds.
    if (refuse_removal) return std::unexpected(connect::secrets_error("the keyring is locked"));
    values.erase(std::string(name));
    return {};
  }
  std::string where() override { return "in memory"; }
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    return values.contains(std::string(name));
  }

  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::map<std::string, int> puts;
  std::function<void(std::string_view)> on_get;
  bool refuse_removal = false;
};

inline Reply json_reply(unsigned status, const Json& body) {
  return Reply::whole(status, print_json(body), {{"Content-Type", "application/json"}});
}

// Builds the error body of the cloud API: code "busy" with message "Wait" gives
// {"error":{"code":"busy","message":"Wait"}} under the given status.
inline Reply cloud_refusal(unsigned status, std::string_view code, std::string_view message) {
  return json_reply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// SetUp registers the account routes and the seams, client() builds a client on them, and a test
// then counts what arrived through asked() and cloud_requests(). One server plays both account
// service and cloud API, so the two are told apart by path alone.
class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("GET", "/.well-known/openid-configuration", [this](const RecordedRequest&) {
      return json_reply(200, Json{{"issuer", server.url("")},
                                  {"authorization_endpoint", server.url("/authorize")},
                                  {"token_endpoint", server.url("/token")},
                                  {"revocation_endpoint", server.url("/revoke")}});
    });
    // Every refresh gets the same access token and no new refresh token, so the saved record's
    // "rt-1" is not replaced by this answer.
    server.on("POST", "/token", [](const RecordedRequest&) {
      return json_reply(200, Json{{"access_token", "at-1"}, {"expires_in", 3600}});
    });
    server.on("POST", "/revoke", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
    // The base address ends in two slashes on purpose of the path check: cloud_requests() counts
    // only paths that begin with "/v1/", so a client that joined its paths without trimming would
    // not be counted.
    env.set("QIV_CLOUD_API_URL", server.url("") + "//");
    env.set("QIV_MODELS_URL", models.url("/v1"));
    env.set("COMPUTERNAME", "Studio");
    seams->open_url = [this](std::string_view address) {
      // The address is recorded before the answer is given, so a refused opening shows up in
      // `opened` too.
      opened.emplace_back(address);
      return browser_works;
    };
    seams->navigate = [this](const std::string& address, std::string_view) -> std::expected<void, std::string> {
      navigated.push_back(address);
      return {};
    };
    // The client's seams and the fixture share one clock, so a test moves the client's time by
    // moving this one.
    seams->clock = clock;
  }
  // A client's background checks read this fixture's environment and servers,
  // so they are ended before the fixture goes.
  void TearDown() override {
    for (const auto& tasks : client_tasks) tasks->shutdown();
    // The endpoint is removed by name alone, not through a client, so it lives outside the fixture
    // and would otherwise still be registered when the next test starts.
    model::named_endpoint_remove(kCloudEndpointName);
  }

  // Signed in when `saved`: the record is in the store before the account opens.
  CloudClient client(bool saved = true) {
    // Erased first, so client(false) opens signed out even when an earlier client(true) in the
    // same test had saved a record. The key holds the server's address, so it has to match the
    // account_url given below.
    secrets->values.erase("account:" + server.url(""));
    if (saved) {
      secrets->values["account:" + server.url("")] =
          R"({"refresh_token":"rt-1","profile":{"id":"p1","email":"pat@example.com","name":"Pat","image":null,"entitlements":[]}})";
    }
    auto account = account::AccountState::create(
        account::AccountConfig{.account_url = server.url(""), .audience = "https://api.example", .client_id = "qiv-desktop"},
        secrets);
    CloudClient made = cloud_client_new(account, secrets, home.path(), true, seams, &env);
    // Kept for TearDown, which shuts down the tasks of each client made here, also of those the
    // test has already let go.
    client_tasks.push_back(made.tasks);
    return made;
  }
  // Method and path must both match exactly. Each comparison adds 0 or 1, so two POSTs to "/token"
  // and one GET of it give 2 for asked("POST", "/token").
  std::size_t asked(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.method == method && request.path() == path;
    return n;
  }
  std::size_t cloud_requests() {
    std::size_t n = 0;
    // Leaves out discovery, "/token" and "/revoke", which reach the same server but belong to the
    // account service.
    for (const auto& request : server.requests()) n += request.path().starts_with("/v1/");
    return n;
  }

  qiv::testing::FakeHttpServer server;
  qiv::testing::FakeHttpServer models;
  qiv::testing::TempDir home;
  model::MapEnvironment env;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CloudSeams> seams = std::make_shared<CloudSeams>();
  std::vector<std::string> opened;
  std::vector<std::string> navigated;
  bool browser_works = true;
  ui::DevirirCallContext context{};
  std::vector<std::shared_ptr<ThreadSet>> client_tasks;
};


// Copy to Cloud: the cloud API opens the runtime at `runtime_url` with
// `runtime_token`; by default that runtime is a stand-in that answers every
// upload call and records it.
using Copied = std::expected<Json, std::string>;

class CloudCopy : public Cloud {
 protected:
  void SetUp() override {
    // The base comes first: client() below needs its environment, seams and account routes.
    Cloud::SetUp();
    server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
    // This handler and the token one read the members when a request comes in, so a test may
    // change runtime_url or runtime_token after SetUp and the next start sees the new value.
    server.on("POST", "/v1/runtime/start",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"url", runtime_url}}); });
    server.on("POST", "/v1/runtime/tokens",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"token", runtime_token}}); });
    runtime_url = runtime.url("");
    runtime.on("POST", "/rpc", [this](const RecordedRequest& r) {
      // Checked before the body is parsed, so while `refuse` is set every call gets a bare 401,
      // whatever it carries.
      if (refuse) return Reply::whole(401, "");
      const Json body = Json::parse(r.body);
      // The finish call is answered with a fixed id and the name it was sent, so a test can see
      // that the name made the whole way. The other calls share one plain success answer.
      if (body["method"] == "upload_project_finish") {
        return json_reply(200, Json{{"ok", true}, {"result", {{"id", "p-9"}, {"name", body["params"]["name"]}}}});
      }
      return json_reply(200, Json{{"ok", true}, {"result", {{"written", 0}}}});
    });
    cloud = client();
  }
  [[nodiscard]] std::expected<Json, std::string> copy(const std::string& name = "Site") {
    // Calls the copy directly rather than through the page's method, so a test gets the result or
    // the error text as the return value.
    return cloud_copy_project(cloud, hub.get(), name, project.path());
  }
  // Each call the runtime got: the method, then for parts each part as
  // "path@offset+bytes".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& request : runtime.requests()) {
      const Json body = Json::parse(request.body);
      std::string line = body["method"].get<std::string>();
      if (line == "hello") continue;  // the start's probe of a kept token
      // Each call but "hello" must carry an upload id of 36 characters; a wrong length fails the
      // test but lets the listing go on.
      EXPECT_EQ(body["params"]["upload"].get<std::string>().size(), 36u) << request.body;
      for (const auto& part : body["params"].value("parts", Json::array())) {
        // The size is that of the decoded bytes, not of the base64 text: path "a.txt", offset 0
        // and data "aGk=" give " a.txt@0+2". A call without parts stays as its bare method name.
        line += " " + part["path"].get<std::string>() + "@" + std::to_string(part["offset"].get<std::uint64_t>()) +
                "+" + std::to_string(base64_decode(part["data"].get<std::string>())->size());
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // The statuses published, without their "seq", which must count up.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    std::uint64_t seq = 0;
    for (const auto& event : hub->events_after(0).value_or(std::vector<ui::HostEvent>{})) {
      if (event->value("name", "") != "devirir:cloud_copy") continue;
      Json payload = event->at("payload");
      // The first copy status must have seq 1, the next 2, and so on. Events of other names are
      // skipped above and do not move the count.
      EXPECT_EQ(payload["seq"], ++seq);
      payload.erase("seq");
      out.push_back(std::move(payload));
    }
    return out;
  }
  void write_bytes(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    // The pattern runs a, h, o, v, c and repeats only after 26 bytes, as 7 and 26 share no factor.
    // A chunk written at a wrong offset therefore changes the content unless it is off by a
    // multiple of 26.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    project.write(path, bytes);
  }

  qiv::testing::TempDir project;
  qiv::testing::FakeHttpServer runtime;
  std::string runtime_url;
  std::string runtime_token = "rt-token";
  bool refuse = false;
  std::shared_ptr<ui::HostEventHub> hub = std::make_shared<ui::HostEventHub>();
  CloudClient cloud;
};


}  // namespace qiv::app::cloud_test
