// What a paired device's routes ask of the host's client services: the
// result files of a chat, and the numbered changes a device sends (which the
// server also finishes where they were left accepted). The
// routes check what they can check alone (the credential, the body, the
// epoch and the input's digest) and hand the rest over; an empty slot means
// this runtime has no such service, and its route closes unanswered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::ui {

class Host;

// A chat's result file as stored; `bytes` holds at most the limit asked.
struct ResultFile {
  std::string name;
  std::string kind;  // as the chat view lists it: "text", "json", "source", ...
  std::string bytes;
};

enum class ResultReadFailure { ChatMissing, ResultMissing, TooLarge, Store };
struct ResultReadError {
  ResultReadFailure kind = ResultReadFailure::Store;
  std::string cause;  // Store: the failure with its causes
};

// One change of a device. `counter` is read by the service; the epoch and the
// input digest are checked before it is handed over.
struct MutationRequest {
  std::string epoch;
  std::string counter;
  std::string operation;
  std::string target;
  std::string input_digest;
  Json input;
};

struct MutationReceipt {
  std::optional<std::string> resource_id;
  std::string id;
  std::string status;  // "accepted" while it is still being carried out
  std::string accepted_at;
  std::string display;
};

enum class MutationRefusalKind {
  invalid_counter,
  counter_conflict,
  counter_gap,
  already_applied,
  unsupported_operation,
  model_unavailable,
  chat_busy,
  internal,
};
struct MutationRefusal {
  MutationRefusalKind kind = MutationRefusalKind::internal;
  std::string error;  // internal: what failed; never shown to the device
};

struct ClientServices {
  // Blocking; reads at most limit + 1 bytes to tell a file that grew.
  std::function<std::expected<ResultFile, ResultReadError>(Host& host, std::string_view chat, std::string_view result,
                                                           std::uint64_t limit)>
      result_read{};
  // Applies the change at most once per device key, epoch and counter.
  std::function<std::expected<MutationReceipt, MutationRefusal>(Host& host, std::string_view device_key,
                                                                const MutationRequest& request, std::stop_token stop)>
      mutation_submit{};
  // The counter of the last change taken for the device key and epoch; 0
  // when none was.
  std::function<std::expected<std::uint64_t, UiError>(store::Store& store, std::string_view device_key,
                                                      std::string_view epoch)>
      mutation_highwater_read{};
  // Finishes the changes left accepted, every device's; fails only when
  // they cannot be looked for.
  std::function<std::expected<void, UiError>(Host& host, std::stop_token stop)> mutation_resume{};
};

}  // namespace qiv::ui
