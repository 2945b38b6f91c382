// A paired device's numbered changes, applied at most once each by device,
// epoch and counter, and answered with a receipt the device can ask for
// again after a lost answer or a restart of this runtime.
//
//   auto receipt = client_mutation_apply(host, device_key, request, services, stop);
//   if (!receipt) answer_refusal(receipt.error());        // no record written
//
// In this order: the operation and the shape of its input; then, under the
// host's client mutation lock (one change of any device at a time, the
// operation included), the counter, the stored record of the same mutation
// (answered from its receipt, or run again while it is still "accepted"),
// the operation's pre-checks, the high-water mark (the change before must
// have settled, and this one must be the next), acceptance (the record and
// the high-water mark written together), the operation and the final
// receipt. A change refused before acceptance leaves no trace and does not
// use up its counter.
//
// Lock order: the client mutation lock first; inside it the host's chat
// lock and then a chat's session lock, or an orchestrator's creation lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/devices/client_services.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::ui {

class Host;

// What the operations need besides the host.
struct MutationServices {
  // The Models view's rows: the models `chat.model` may choose (none: no
  // model is available).
  ModelRowsSource model_rows{};
  // How the chat route waits between its reads of the stored turn.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // Test hook, asked at "accepted" (the records are stored, the operation
  // not yet run) and at "finish" (before the final receipt is written): an
  // error text makes that step fail as a store failure would.
  std::function<std::optional<std::string>(std::string_view step)> fail_at{};
};

[[nodiscard]] std::expected<MutationReceipt, MutationRefusal> client_mutation_apply(Host& host,
                                                                                    std::string_view device,
                                                                                    const MutationRequest& request,
                                                                                    const MutationServices& services,
                                                                                    std::stop_token stop = {});

// The counter of the last change taken for the device and epoch: 0 when
// there is no record, or its counter is not a string that reads as one.
[[nodiscard]] std::expected<std::uint64_t, UiError> client_mutation_highwater_get(store::Store& store,
                                                                                  std::string_view device,
                                                                                  std::string_view epoch);

// Finishes every change left "accepted", oldest write first, dropping each
// one's answer. A record whose counter does not read is skipped with a
// warning naming it, so one damaged record leaves the others' changes to
// finish. Fails only when the records cannot be listed.
[[nodiscard]] std::expected<void, UiError> client_mutation_resume(Host& host, const MutationServices& services,
                                                                  std::stop_token stop = {});

// The service slots of the device routes and of the server's resume of
// accepted changes, over these functions.
ClientServices client_mutation_services(MutationServices services);

}  // namespace qiv::ui
