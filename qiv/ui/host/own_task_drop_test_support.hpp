// For the tests of work left running on a host's tasks: the host's end run
// on one of its own tasks, where its tasks are stopped and joined elsewhere,
// so its parts go while they still run.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "qiv/ui/host/host.hpp"

namespace qiv::ui::testing {

// Hands the test's last reference to the host to one of the host's tasks,
// which drops it. True once that task has ended the host.
inline bool drop_host_on_its_own_task(std::shared_ptr<Host>& host) {
  std::weak_ptr<Host> weak = host;
  std::promise<void> go;
  std::promise<void> dropped;
  auto gone = dropped.get_future();
  const bool started = host->spawn_task("qiv-test-drop", [last = host, go = go.get_future(),
                                                          dropped = std::move(dropped)](std::stop_token) mutable {
    go.wait();
    last.reset();
    dropped.set_value();
  });
  host.reset();
  if (!started) return false;
  go.set_value();
  return gone.wait_for(std::chrono::seconds(30)) == std::future_status::ready && weak.expired();
}

}  // namespace qiv::ui::testing
