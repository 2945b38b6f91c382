#include "qiv/os/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace qiv::os {

namespace {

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
  void operator()(GError* error) const { g_error_free(error); }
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
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
                                             nullptr);
  ErrorHolder error(raw);
  if (error) return std::unexpected(error_text(error.get(), "the credential store could not be read"));
  if (found == nullptr) return std::optional<std::string>{};
  std::string value(found);
  secret_password_free(found);
  return value;
}

std::expected<void, std::string> keyring_store(std::string_view service, std::string_view account,
                                               std::string_view secret) {
  const std::string s(service);
  const std::string a(account);
  const std::string value(secret);
  const std::string label = s + " " + a;
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     value.c_str(), nullptr, &raw, "service", s.c_str(), "account",
                                                     a.c_str(), nullptr);
  ErrorHolder error(raw);
  if (error || !stored) return std::unexpected(error_text(error.get(), "the credential store did not keep the secret"));
  return {};
}

std::expected<void, std::string> keyring_remove(std::string_view service, std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  GError* raw = nullptr;
  // False without an error when there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorHolder error(raw);
  if (error) return std::unexpected(error_text(error.get(), "the credential store could not remove the secret"));
  return {};
}

}  // namespace qiv::os
