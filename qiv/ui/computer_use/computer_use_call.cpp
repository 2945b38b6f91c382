// The Computer's watchers: tasks of the host that publish to its pages. The
// one file of computer_use/ that sees the host whole.
#include "qiv/ui/computer_use/computer_watchers.hpp"

#include <memory>
#include <optional>
#include <string>

#include "qiv/core/state_watch.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

namespace {

// One watcher: every change after the subscription becomes one event built
// from the latest value; it ends with the host's tasks or once the host is
// gone. The task holds the state, and with it the channel.
template <typename T, typename Build>
void watch(const std::shared_ptr<Host>& host, std::string name, std::shared_ptr<computer::ComputerState> state,
           const StateWatch<T>& channel, Build build) {
  const std::uint64_t seen = channel.version();
  // Refused only while the host closes, when no page is left to tell.
  (void)host->spawn_task(
      std::move(name), [weak = std::weak_ptr<Host>(host), state = std::move(state), channel = &channel, seen = seen,
                        build = std::move(build)](std::stop_token stop) mutable {
        while (auto next = channel->wait_after(stop, seen)) {
          seen = next->second;
          auto held = weak.lock();
          if (!held) return;
          held->publish_event(build(*held, next->first));
        }
      });
}

}  // namespace

void start_computer_watchers(const std::shared_ptr<Host>& host) {
  const auto& use = host->computer_use();
  if (!use) return;
  const auto& state = use->state();
  watch(host, "qiv-computer-user", state, state->holder_channel(), [](Host& h, const std::optional<std::string>&) {
    // The status is read again from the channel, like the greeting's.
    return page_event(ComputerUserEvent{.user = h.computer_use() ? h.computer_use()->view() : Json()});
  });
  watch(host, "qiv-computer-activity", state, state->activity_channel(),
        [](Host&, const std::optional<computer::ComputerActivity>& activity) { return computer_action_event(activity); });
  watch(host, "qiv-computer-hazard", state, state->hazard_channel(),
        [](Host&, const std::optional<computer::HazardStatus>& hazard) { return computer_hazard_event(hazard); });
}

}  // namespace qiv::ui
