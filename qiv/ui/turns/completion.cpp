#include "qiv/ui/turns/completion.hpp"

#include <array>

#include "qiv/core/digest.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

namespace {

void feed_part(Sha256& hash, std::string_view part) {
  std::array<char, 8> length{};
  std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  hash.update(std::string_view(length.data(), length.size()));
  hash.update(part);
}

}  // namespace

std::string completion_id(std::string_view session, std::string_view key) {
  Sha256 hash;
  feed_part(hash, "completed");
  feed_part(hash, session);
  feed_part(hash, key);
  return hash.finish_hex();
}

std::expected<void, store::StoreError> record_completion(store::Store& store, const Clock& clock,
                                                         std::string_view session, std::optional<std::uint32_t> index,
                                                         bool ok) {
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
