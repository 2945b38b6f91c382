// The account module's limits, in one table: each name, its value and why it
// is what it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv::account {

// ---- Pairing assertions ----

// A compact token of a header, nine short claims and a 64-byte signature
// is a few hundred bytes; anything past this is not one of ours.
inline constexpr std::size_t kAssertionMaxBytes = 8192;
// A key id and an assertion id are short labels of the account service.
inline constexpr std::size_t kKidMaxBytes = 200;
inline constexpr std::size_t kJtiMaxBytes = 200;
// Clock skew allowed for an assertion issued "in the future".
inline constexpr std::uint64_t kIssuedAheadSeconds = 5;
// The longest life of an assertion, and the farthest expiry from now: an
// assertion is a one-minute pass, so a used id is remembered at most this long.
inline constexpr std::uint64_t kAssertionLifeSeconds = 65;

// ---- The published key set ----

// How long a fetched key set is used without asking again.
inline constexpr std::chrono::seconds kKeysFreshFor{60};
// At most one fetch in this span while the cache is stale, and at most one
// for kids the cache does not hold: a flood of unknown kids costs one
// request per span.
inline constexpr std::chrono::seconds kKeysBackOff{5};
// One fetch, connection included; the keys lock is held across it.
inline constexpr std::chrono::seconds kKeysFetchLimit{10};
// A key set body; a declared larger one is refused before it is read.
inline constexpr std::size_t kKeySetMaxBytes = 1'048'576;
// Keys in one set, counted before unusable ones are skipped.
inline constexpr std::size_t kKeySetMaxKeys = 64;

}  // namespace qiv::account
