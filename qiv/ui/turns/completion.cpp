#include "qiv/ui/turns/completion.hpp"

#include "qiv/store/records.hpp"
#include "qiv/ui/notify/native_push_relay.hpp"

namespace qiv::ui {

std::string completion_id(std::string_view session, std::string_view key) {
  return push_digest({"completed", session, key});
}

std::expected<void, store::StoreError> record_completion(store::Store& store, const Clock& clock,
                                                         const NativePushRelay* relay, std::string_view session,
                                                         std::optional<std::uint32_t> index, bool ok) {
  // With the relay off (or its pilot over) no delivery runs: nothing would
  // send the notice, nor ever delete it.
  if (!relay || clock.unix_ms() / 1000 >= relay->until) return {};
  // A device list that cannot be read is the same as none: the notice is
  // for phones, and no phone can be told.
  auto registrations = store::store_record_list(store, kRegistrationKind);
  if (!registrations || registrations->empty()) return {};
  const std::uint64_t now = clock.unix_ms();
  const std::string key = std::to_string(index ? std::uint64_t{*index} : now);
  Completion notice{completion_id(session, key), std::string(session), now, ok ? "completed" : "needs_attention"};
  return store::store_record_put(store, kCompletionKind, notice.id, "", rec::write_value(notice));
}

}  // namespace qiv::ui
