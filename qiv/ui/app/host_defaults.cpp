#include "qiv/ui/app/host_defaults.hpp"

#include <memory>
#include <utility>

#include "qiv/core/clock.hpp"
#include "qiv/ui/computer_use/computer_watchers.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/notify/native_push_relay.hpp"
#include "qiv/ui/places/links/place_links.hpp"

namespace qiv::ui {

HostOptions with_host_defaults(HostOptions options) {
  if (!options.dictation) options.dictation = std::make_shared<DictationTable>(nullptr);
  if (!options.places.links && options.engine) options.places.links = engine_place_links(options.engine);
  // The watchers of computer use start before the other hooks' work.
  options.start_hooks.insert(options.start_hooks.begin(), [](const std::shared_ptr<Host>& host) {
    if (host->computer_use()) start_computer_watchers(host);
  });
  if (!options.push.relay) {
    options.push.relay = []() -> std::shared_ptr<const NativePushRelay> {
      auto relay = native_push_relay_at_opening(process_environment(), *system_clock());
      return relay ? std::make_shared<const NativePushRelay>(std::move(*relay)) : nullptr;
    };
  }
  return options;
}

}  // namespace qiv::ui
