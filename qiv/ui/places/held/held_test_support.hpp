// A host on the real engine whose links registry knows the place "Studio",
// with the held-chat routes filled, for the held chats' tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/held/held_routes.hpp"

namespace qiv::ui::testing {

// The runtime behind "Studio": records each call, answers `answer`.
class FakeHoldingRuntime final : public interact::RuntimeClient {
 public:
  // Guards `calls` and `answer`. `script` is read without it, so set that before calls can arrive.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> calls;
  std::expected<Json, interact::RuntimeClientError> answer = Json::object();
  // Answers a method first when it gives an answer; runs outside the lock.
  std::function<std::optional<std::expected<Json, interact::RuntimeClientError>>(std::string_view method,
                                                                                  const Json& params)>
      script;

  // The call is recorded first, so it shows up even when the script or `answer` gives an error.
  // The lock is dropped before the script runs, which lets a script call `methods()` without
  // deadlocking, and is taken again to copy `answer`. A script returning nullopt falls through to
  // `answer`.
  [[nodiscard]] std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token) override {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::string(method), params);
    }
    if (script) {
      if (auto scripted = script(method, params)) return std::move(*scripted);
    }
    std::lock_guard lock(mutex);
    return answer;
  }
  // Names come in call order, with repeats kept.
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [method, params] : calls) out.push_back(method);
    return out;
  }
  // Subscribing fails every time, so tests get answers through `call` alone.
  [[nodiscard]] std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "no stream"));
  }
};

class HeldHostTest : public ::testing::Test {
 protected:
  // A failed open leaves `host` null and ends the setup early, so tests assert `host` before using
  // it. The link must be registered before its status is set, because `set_status` looks it up by
  // name.
  HeldHostTest() {
    host = open_engine_host(dir.path() / "ws", [this](interact::InteractionConfig& config, HostOptions& options) {
      // The registry's own notices, so that a status set here wakes its
      // subscribers as a link watcher's would.
      config.link_watcher = [this](std::shared_ptr<interact::RuntimeLink>, std::shared_ptr<interact::LinkNotices> n) {
        // Kept for `set_status`, which dereferences it. The returned thread is empty, so no
        // watcher changes a status behind the test's back.
        notices = std::move(n);
        return Thread{};
      };
      config.runtime_client = [this](const std::string& url, const std::string&) -> std::shared_ptr<interact::RuntimeClient> {
        // The client is chosen by address alone: one address gets `lab`, and any other, Studio's
        // included, gets `remote`.
        if (url == "https://lab.lan") return lab;
        return remote;
      };
      add_held_chat_routes(options.routes);
    });
    if (!host) return;
    host->engine().links()->set({{"Studio", "https://studio.lan", "t"}});
    set_status(interact::kLinkAnswering);
  }
  ~HeldHostTest() override {
    // Closed while the other members still exist, since the callbacks given to the engine capture
    // this fixture.
    if (host) host->close();
  }

  void set_status(interact::LinkStatus status) {
    (*host->engine().links()->get("Studio"))->set_status(status, *notices);
  }

  // Saves a record for "Studio" and returns the same values for comparison. The check is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  HeldChat stored(std::string session, std::string project) {
    HeldChat held;
    held.session = std::move(session);
    held.place = "Studio";
    held.runtime = "studio-rt";
    held.project = std::move(project);
    held.remote_project = "rp";
    held.title = "Remote";
    held.turns = 2;
    EXPECT_TRUE(store_put_held_chat(host->store(), held));
    return held;
  }

  // Gives copies of the events after `seq`, or an empty list when the hub returns no value.
  std::vector<Json> events_since(std::uint64_t seq) {
    std::vector<Json> out;
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      out.push_back(*event);
    }
    return out;
  }
  // Read this before the action under test, then pass it to `events_since`.
  std::uint64_t seq() { return host->event_hub().session_events("").seq; }

  // Declared before `host`, so the directory is destroyed after the fixture's reference to the
  // host.
  qiv::testing::TempDir dir;
  std::shared_ptr<interact::LinkNotices> notices;
  std::shared_ptr<FakeHoldingRuntime> remote = std::make_shared<FakeHoldingRuntime>();
  // The runtime behind "Lab" (https://lab.lan), when a test links it.
  std::shared_ptr<FakeHoldingRuntime> lab = std::make_shared<FakeHoldingRuntime>();
  std::shared_ptr<Host> host;
};

}  // namespace qiv::ui::testing
