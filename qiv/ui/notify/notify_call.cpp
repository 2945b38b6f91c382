// The notifier's two holds on the host: its delivery task runs on the
// host's tracked threads over the host's attention, and it is made with the
// store and the relay setting the host opened with. The one file of notify/
// that sees the host whole.
#include "qiv/ui/notify/notifier.hpp"

#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

void Notifier::kick(Host& host) {
  pending_.store(true);
  if (!anything_stored()) return;
  if (running_.exchange(true)) return;
  auto source = attention_items_source(host.shared_from_this());
  const bool started = host.spawn_task("qiv-push", [self = shared_from_this(), source = std::move(source)](
                                                       std::stop_token stop) mutable { self->task(std::move(source), stop); });
  if (!started) running_.store(false);
}

std::shared_ptr<Notifier> native_push_relay_config(Host& host, connect::SharedSecrets secrets) {
  const auto& relay = host.native_push_relay();
  return std::make_shared<Notifier>(Notifier::Parts{.store = host.store_handle(),
                                                    .relay = relay ? std::optional(*relay) : std::nullopt,
                                                    .secrets = std::move(secrets),
                                                    .clock = nullptr});
}

}  // namespace qiv::ui
