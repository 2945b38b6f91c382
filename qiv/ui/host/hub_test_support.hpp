// A reader of the host's event hub for tests: the events one subscriber
// sees, each waited for within a generous bound. The bodies are in
// hub_test_support.cpp, compiled once.
#pragma once

#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace qiv::ui::testing {

// The hub's events as one subscriber sees them.
class HubReader {
 public:
  explicit HubReader(const HostEventHub& hub);

  // The next event; a failure (and null) when none comes within a generous
  // bound, so a missing event fails the test instead of hanging it.
  Json next();
  // Reads until an event of that kind, returning it.
  Json until(std::string_view kind);
  std::vector<std::string> kinds() const;
  std::vector<Json> of_kind(std::string_view kind) const;

  std::vector<Json> seen;

 private:
  BroadcastReceiver<HostEvent> rx_;
};

}  // namespace qiv::ui::testing
