/*
 * Turns requests about saved API keys into JSON answers or error texts, with an ApiKeyStore owned
 * by the caller doing the keeping. Both ways of saving meet in save_with, and a successful change
 * reads the list of providers back from the store, so the answer shows what is kept and not what
 * was asked for. chat_key_call chooses between saving and forgetting by the shape of its params. A
 * failure carries the message of the store's error, or a fixed sentence when the store is null.
 */
#include "qiv/connect/keys/key_calls.hpp"

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"

namespace qiv::connect {

namespace {

Json saved_list(const ApiKeyStore& store) {
  Json list = Json::array();
  for (auto& id : store.read_list()) list.push_back(std::move(id));
  return list;
}

KeyCallResult save_with(ApiKeyStore& store, std::string_view provider, std::string_view key, std::stop_token stop) {
  if (auto saved = store.save(provider, key, std::move(stop)); !saved) return std::unexpected(saved.error().message);
  Json answer{{"saved", saved_list(store)}};
  // That key was kept for its form alone, without asking the provider.
  if (provider == "opencode-go") answer["verified"] = false;
  return answer;
}

// A missing entry, a value that is not a string and params that are not an object all read as the
// empty string: {"provider": 7} gives "". Judging an empty provider or key is left to the store.
std::string text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto found = params.find(key);
  return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Trimming comes before hashing, so a key pasted as " sk-1\n" has the fingerprint of "sk-1".
std::string key_fingerprint(std::string_view key) { return sha256_hex(trim_unicode_whitespace(key)); }

Json api_keys_answer(const ApiKeyStore* store) {
  Json answer{{"can_save", store != nullptr}, {"saved", store ? saved_list(*store) : Json::array()}};
  // The person is told where a saved key goes before saving one.
  if (store) answer["kept"] = store->kept_where();
  return answer;
}

KeyCallResult api_key_save_call(ApiKeyStore* store, std::string_view provider, std::string_view key,
                                std::stop_token stop) {
  if (store == nullptr) return std::unexpected("this app keeps no keys; set the provider's environment variable");
  return save_with(*store, provider, key, std::move(stop));
}

KeyCallResult api_key_forget_call(ApiKeyStore* store, std::string_view provider) {
  if (store == nullptr) return std::unexpected("this app keeps no keys");
  if (auto forgotten = store->forget(provider); !forgotten) return std::unexpected(forgotten.error().message);
  return Json{{"saved", saved_list(*store)}};
}

KeyCallResult chat_key_call(ApiKeyStore* store, const Json& params, std::stop_token stop) {
  const Json* forget = nullptr;
  if (params.is_object()) {
    // A "forget" that is not an object is passed over, and the call goes on as a save.
    if (const auto found = params.find("forget"); found != params.end() && found->is_object()) forget = &*found;
  }
  if (forget == nullptr) {
    if (store == nullptr) {
      return std::unexpected("this computer keeps no keys; set the provider's environment variable there");
    }
    return save_with(*store, text_param(params, "provider"), text_param(params, "key"), std::move(stop));
  }
  if (store == nullptr) return std::unexpected("this computer keeps no keys");
  for (const auto& [provider, fingerprint] : forget->items()) {
    // Only a key the caller knows is forgotten: one replaced here since
    // survives a stale fingerprint.
    const auto saved = store->saved_key(provider);
    // The hex digits are compared exactly, so a fingerprint in upper case does not match. A
    // skipped provider is no error: the caller sees it still listed in the answer.
    if (!saved || !fingerprint.is_string() || fingerprint.get<std::string>() != key_fingerprint(*saved)) continue;
    // The first failure ends the call: providers forgotten before it stay forgotten, and the
    // answer is the error without a list.
    if (auto forgotten = store->forget(provider); !forgotten) return std::unexpected(forgotten.error().message);
  }
  return Json{{"saved", saved_list(*store)}};
}

}  // namespace qiv::connect
