// The host calls of the saved API keys, as the dispatcher and the chat calls
// answer them. No answer ever holds a key: the page learns only which
// providers have one.
//
//   api_keys                      {"can_save": bool, "saved": [ids]}
//   api_key_save {provider, key}  {"saved": [ids]} (+ "verified": false for "opencode-go")
//   api_key_forget {provider}     {"saved": [ids]}
//   chat_key {provider, key} or {forget: {id: fingerprint}}
//                                 as save, or forgets each provider whose saved
//                                 key's fingerprint (lower-case hex SHA-256 of
//                                 the trimmed key) is the one given
//
// A null store means this runtime keeps no keys; each call then says so. The
// check of a save runs on the calling thread with the call's stop token.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/core/json.hpp"

namespace qiv::connect {

using KeyCallResult = std::expected<Json, std::string>;

Json api_keys_answer(const ApiKeyStore* store);
[[nodiscard]] KeyCallResult api_key_save_call(ApiKeyStore* store, std::string_view provider, std::string_view key,
                                              std::stop_token stop);
[[nodiscard]] KeyCallResult api_key_forget_call(ApiKeyStore* store, std::string_view provider);
[[nodiscard]] KeyCallResult chat_key_call(ApiKeyStore* store, const Json& params, std::stop_token stop);

// The lower-case hex SHA-256 of the key without white space at its ends.
std::string key_fingerprint(std::string_view key);

}  // namespace qiv::connect
