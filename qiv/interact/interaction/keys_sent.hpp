// Which model keys this computer sent to another computer's runtime, kept
// without the keys: one store record per computer (kind "keys_sent", id and
// scope the computer's name, the link's name) mapping each provider id to
// the digest of the key last sent there, providers in byte order. The caller
// that sends a key computes the digest (lower-case hex SHA-256 of the key,
// trimmed); the removal of a computer reads the map to ask that computer to
// forget exactly those keys, then forgets the record.
//
//   auto sent = QIV_TRY(store_read_keys_sent(store, "Studio"));   // {} when none was sent
//   QIV_TRY(store_record_key_sent(store, "Studio", "openai", digest));
//   store_forget_keys_sent(store, "Studio");
//
// A store that cannot be read is an error, never "no keys were sent": a
// removal that took it for none would leave keys behind on the other
// computer, and so is a stored text that is not JSON at all. A damaged
// record (not an object, or a value that is not a string) reads as empty
// and the next recording replaces it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

inline constexpr std::string_view kKeysSentKind = "keys_sent";

// Provider id -> digest of the key sent, in byte order of the ids.
using KeysSent = std::map<std::string, std::string>;

[[nodiscard]] std::expected<KeysSent, store::StoreError> store_read_keys_sent(store::Store& store,
                                                                              std::string_view computer);

// Reads, sets `provider` and writes back in one guarded transaction, so two
// recordings for one computer at once both stay. `between` runs after the
// read and before the write (tests use it to interleave a second recording).
[[nodiscard]] std::expected<void, store::StoreError> store_record_key_sent(
    store::Store& store, std::string_view computer, std::string_view provider, std::string_view digest,
    const std::function<void()>& between = {});

// Deletes the computer's record; a missing record or a failure is not
// reported (a failure is logged).
void store_forget_keys_sent(store::Store& store, std::string_view computer);

// Deletes the `held_chat` record of that session: whether one was removed,
// or the store's error.
[[nodiscard]] std::expected<bool, store::StoreError> store_delete_held_chat(store::Store& store,
                                                                            std::string_view session);

}  // namespace qiv::interact
