// Plugin servers for the registry's tests: a connector whose clients serve
// one action "<name>.one", stay alive until told otherwise, and fail to start
// for the commands a test names.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qiv/runtime/plugins/plugin_spec.hpp"

namespace qiv::runtime::testing {

// Echoes what it is given instead of running a process, and keeps its launch so a test can check
// the command and arguments after the registry resolved them.
class ScriptedClient final : public PluginClient {
 public:
  explicit ScriptedClient(PluginLaunch launch) : launch(std::move(launch)) {}
  std::string namespace_name() const override { return launch.name; }
  std::vector<ActionDescriptor> descriptors() const override {
    return {ActionDescriptor::make(launch.name + ".one", "one", RiskTier::read)};
  }
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext&) const override {
    return ToolOutput::of(Json{{"action", std::string(action)}, {"input", input}});
  }
  bool is_alive() const override { return alive; }

  PluginLaunch launch;
  // Atomic because a test may clear it while another thread asks is_alive.
  std::atomic<bool> alive{true};
};

class ScriptedServers {
 public:
  PluginConnector connector() const {
    // The lambda shares ownership of the state, so the connector still works after the
    // ScriptedServers object is gone.
    return [state = state_](const PluginLaunch& launch) -> std::expected<std::shared_ptr<PluginClient>, std::string> {
      std::lock_guard lock(state->mutex);
      // Counted before the failure lookup, so refused starts are included.
      ++state->attempts;
      if (auto it = state->failing.find(launch.command); it != state->failing.end()) return std::unexpected(it->second);
      auto client = std::make_shared<ScriptedClient>(launch);
      // Recorded as a weak pointer, so this list never keeps a server up once the registry drops
      // it.
      state->clients.push_back(client);
      return client;
    };
  }
  // Matches the command as launched, after any path resolution; nullopt lets it start again.
  void fail_command(const std::string& command, std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    if (error) {
      state_->failing[command] = *error;
    } else {
      state_->failing.erase(command);
    }
  }
  // Start attempts so far, failed ones included.
  std::size_t started() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
  }
  // Needs at least one successful start. The weak handle lets a test see whether the client was
  // released.
  std::weak_ptr<ScriptedClient> first_handle() const {
    std::lock_guard lock(state_->mutex);
    return state_->clients.front();
  }
  // Also needs a successful start; null once that client has been dropped.
  std::shared_ptr<ScriptedClient> last() const {
    std::lock_guard lock(state_->mutex);
    return state_->clients.back().lock();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t attempts = 0;
    std::map<std::string, std::string> failing;
    std::vector<std::weak_ptr<ScriptedClient>> clients;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qiv::runtime::testing
