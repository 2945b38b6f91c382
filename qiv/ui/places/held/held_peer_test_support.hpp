// Two runtimes of this program for the held chats' tests: a second
// qiv-desktop served with saved access tokens on a home of its own (the peer,
// "lab"), and a host here on the real engine whose links reach it through the
// real runtime client and link watcher, with the held-chat routes and place
// watchers the program gives its host.
//
//   class MyTest : public qiv::ui::testing::TwoRuntimes {};
//   TEST_F(MyTest, ...) {
//     HeldChat held = hold_chat();                 // a chat started on lab, its record written here
//     peer.pause(); ... peer.resume();             // kill -STOP / -CONT
//     peer.kill(); ASSERT_TRUE(peer.start());      // kill -9, then the same home and port again
//     auto e = next_event(seq, "turn_finished");   // bounded waits, never a hang
//   }
//
// The peer's access file is made through the access store before its first
// start, so every restart keeps the token this side was given. Its model is
// the mock (`QIV_MOCK_SCRIPT`, the demo script unless the test names another
// in `peer_env`). Every wait here is bounded; the peer is stopped (Ctrl-C,
// then killed after 30 s) however the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/places/held/held_watch.hpp"

namespace qiv::ui {
class Host;
}

namespace qiv::ui::testing {

using PeerEnv = std::vector<std::pair<std::string, std::string>>;

// The second runtime, by pid.
class PeerRuntime {
 public:
  // Its home is `home`; its store is `home`/store, holding an access file
  // with a token for this computer.
  explicit PeerRuntime(std::filesystem::path home);
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;
  ~PeerRuntime();

  // Serves it with --tokens: the first time on a free loopback port, later
  // on the same one; waits (60 s at most) for its address line.
  ::testing::AssertionResult start(const PeerEnv& env = {});
  void pause();   // kill -STOP
  void resume();  // kill -CONT
  // kill -9, reaped.
  void kill();
  // Ctrl-C, waited for (30 s at most, then killed).
  void stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }

  // One host call there over its /rpc, as another runtime makes it (10 s
  // at most).
  [[nodiscard]] std::expected<Json, std::string> call(std::string_view method, const Json& params) const;
  // The runtime id its greeting gives; empty when it does not answer.
  std::string runtime_id() const;
  // Whether its process still runs, and the end of its error output: what
  // tells a peer that ended from one that runs but does not answer.
  std::string process_text() const;

 private:
  std::filesystem::path home_;
  std::string token_;
  std::string url_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
  PeerEnv env_;
};

// The rows the sqlite3 program prints for `sql` on the store at `root`, one
// a line; empty when it cannot be run.
std::string store_rows(const std::filesystem::path& root, const std::string& sql);

// This side and the peer, linked here as "lab".
class TwoRuntimes : public ::testing::Test {
 protected:
  static constexpr std::string_view kPlace = "lab";

  TwoRuntimes();
  ~TwoRuntimes() override;
  // Starts the peer, opens the host and waits (60 s at most) until the link
  // answers. A derived fixture sets `peer_env`, `watch` and `adjust` in its
  // constructor.
  void SetUp() override;

  // A chat started on lab for the current project here (`chat_new` over the
  // link), its `held_chat` record written here; the test fails when it
  // cannot be made.
  HeldChat hold_chat();

  // The hub's events after `seq`.
  std::vector<Json> events_since(std::uint64_t seq) const;
  // The hub's sequence number now.
  std::uint64_t seq() const;
  // The first event after `seq` of that kind for which `match` holds, within
  // `limit`; none when it did not come.
  std::optional<Json> next_event(std::uint64_t seq, std::string_view kind,
                                 const std::function<bool(const Json&)>& match = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether the place's watcher is connected within `limit`.
  bool connected_within(std::chrono::milliseconds limit) const;
  bool disconnected_within(std::chrono::milliseconds limit) const;

  qiv::testing::TempDir dir;
  PeerEnv peer_env;
  HeldWatchOptions watch;
  EngineAdjust adjust;  // further changes to the engine and the host's options
  PeerRuntime peer;
  std::shared_ptr<HeldPlaceWatchers> watchers;
  std::shared_ptr<Host> host;
  std::string peer_runtime;  // the peer's runtime id
};

}  // namespace qiv::ui::testing
