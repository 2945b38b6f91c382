#include "qiv/os/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "qiv/core/error.hpp"
#include "qiv/os/shared_library.hpp"

namespace qiv::os {

namespace {

// libsecret and the glib it brings are opened by the first call that needs
// the credential store; a run that never does loads neither.
SharedLibrary& libsecret() {
  static SharedLibrary library("libsecret-1.so.0");
  return library;
}

// The functions of libsecret (and glib's g_error_free, found through it)
// that the calls below use; none when the library cannot be opened.
struct SecretCalls {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
};

std::expected<const SecretCalls*, std::string> secret_calls() {
  static const SecretCalls calls = [] {
    auto& lib = libsecret();
    SecretCalls c;
    c.lookup = reinterpret_cast<decltype(c.lookup)>(lib.symbol("secret_password_lookup_sync"));
    c.store = reinterpret_cast<decltype(c.store)>(lib.symbol("secret_password_store_sync"));
    c.clear = reinterpret_cast<decltype(c.clear)>(lib.symbol("secret_password_clear_sync"));
    c.free_password = reinterpret_cast<decltype(c.free_password)>(lib.symbol("secret_password_free"));
    c.free_error = reinterpret_cast<decltype(c.free_error)>(lib.symbol("g_error_free"));
    return c;
  }();
  if (!calls.lookup || !calls.store || !calls.clear || !calls.free_password || !calls.free_error) {
    return std::unexpected("the credential store cannot be reached: " + libsecret().error());
  }
  return &calls;
}

// The attributes of every entry: the two parts of its address. Entries are
// matched by those alone, so one that another program stored under the same
// service and account (secret-tool) is found too.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "dev.dulsa.devirir.Secret";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

struct ErrorFree {
  void operator()(GError* error) const { (*secret_calls())->free_error(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

std::string error_text(GError* error, std::string_view what) {
  if (error != nullptr && error->message != nullptr && *error->message != '\0') return error->message;
  return std::string(what);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> keyring_lookup(std::string_view service,
                                                                      std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  const SecretCalls* calls = QIV_TRY(secret_calls());
  GError* raw = nullptr;
  gchar* found = calls->lookup(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
                                             nullptr);
  ErrorHolder error(raw);
  if (error) return std::unexpected(error_text(error.get(), "the credential store could not be read"));
  if (found == nullptr) return std::optional<std::string>{};
  std::string value(found);
  calls->free_password(found);
  return value;
}

std::expected<void, std::string> keyring_store(std::string_view service, std::string_view account,
                                               std::string_view secret) {
  const std::string s(service);
  const std::string a(account);
  const std::string value(secret);
  const std::string label = s + " " + a;
  const SecretCalls* calls = QIV_TRY(secret_calls());
  GError* raw = nullptr;
  const gboolean stored = calls->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value.c_str(), nullptr, &raw, "service", s.c_str(), "account",
                                                     a.c_str(), nullptr);
  ErrorHolder error(raw);
  if (error || !stored) return std::unexpected(error_text(error.get(), "the credential store did not keep the secret"));
  return {};
}

std::expected<void, std::string> keyring_remove(std::string_view service, std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  const SecretCalls* calls = QIV_TRY(secret_calls());
  GError* raw = nullptr;
  // False without an error when there was nothing to remove.
  calls->clear(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorHolder error(raw);
  if (error) return std::unexpected(error_text(error.get(), "the credential store could not remove the secret"));
  return {};
}

}  // namespace qiv::os
