// Hosted account pairing, switched on by four variables of the environment:
// the owner's phone then pairs with this served runtime through an assertion
// the account service signs for the runtime's route.
//
//   QIV_ACCOUNT_OWNER_SUBJECT     the account subject of the route's owner (exact, 500 bytes)
//   QIV_ACCOUNT_ROUTE_ID          the route's id, a lower-case UUID
//   QIV_ACCOUNT_PAIRING_ISSUER    an exact HTTPS origin ("https://host[:port]", 2048 bytes)
//   QIV_ACCOUNT_PAIRING_JWKS_URL  the issuer followed by "/v1/runtime-pairing/jwks"
//
// None set: no hosted pairing. Some set: "hosted account pairing is
// incomplete; missing A, B". All set: each checked in that order, the first
// failure the error. Nothing is fetched here: the verifier asks for its keys
// when it checks the first assertion.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/entry.hpp"
#include "app/home_folder.hpp"

namespace qiv::app {

[[nodiscard]] std::expected<std::optional<HostedPairing>, EntryError> hosted_pairing_from_env(const EnvLookup& env);

// The value when it is not empty, has no white space at either end and no
// control character, and is at most `limit` bytes; else "{name} must be a
// non-empty exact value of at most {limit} bytes".
[[nodiscard]] std::expected<std::string, EntryError> exact_env_value(std::string_view name, std::string value,
                                                                     std::size_t limit);

}  // namespace qiv::app
