#include "qiv/connect/secrets/kept_secrets.hpp"

#include <utility>

#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/os/keyring.hpp"

namespace qiv::connect {

namespace {

// The keyring's own text without the backend's "secret store: " prefix.
std::string reason_of(const ConnectError& error) {
  constexpr std::string_view kPrefix = "secret store: ";
  std::string_view text = error.message;
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

}  // namespace

KeptSecrets::KeptSecrets(std::filesystem::path home, const model::Environment& env)
    : home_(std::move(home)), env_(env) {}

KeptSecrets::~KeptSecrets() = default;

std::shared_ptr<SecretStore> KeptSecrets::sealed() const {
  std::lock_guard lock(mutex_);
  return sealed_;
}

void KeptSecrets::keyring_answered() {
  std::lock_guard lock(mutex_);
  if (!sealed_) keyring_ = true;
}

std::expected<std::shared_ptr<SecretStore>, ConnectError> KeptSecrets::sealed_after(const ConnectError& failed,
                                                                                     bool looked_up) {
  {
    std::lock_guard lock(mutex_);
    if (sealed_) return sealed_;
    if (keyring_) return std::unexpected(failed);
  }
  // The keyring is asked outside the lock: it may wait on the session bus.
  if (!looked_up) {
    if (auto probe = os::keyring_lookup(kKeychainService, kSecretsProbeName); probe) {
      keyring_answered();
      return std::unexpected(failed);
    }
  }
  std::lock_guard lock(mutex_);
  if (sealed_) return sealed_;
  if (keyring_) return std::unexpected(failed);
  sealed_ = QIV_TRY(SecretStore::open(home_, env_));
  unreachable_ = reason_of(failed);
  return sealed_;
}

// One operation on the backend in use: the sealed file once chosen, else the
// keyring, and the sealed file when the keyring does not answer.
template <typename Operation>
auto KeptSecrets::through(Operation operation, bool lookup) -> decltype(operation(std::declval<SecretBackend&>())) {
  if (auto file = sealed()) return operation(*file);
  KeychainSecrets keyring;
  auto done = operation(keyring);
  if (done) {
    keyring_answered();
    return done;
  }
  auto file = QIV_TRY(sealed_after(done.error(), lookup));
  return operation(*file);
}

std::expected<std::optional<std::string>, ConnectError> KeptSecrets::get(std::string_view name) {
  return through([&](SecretBackend& backend) { return backend.get(name); }, true);
}

std::expected<void, ConnectError> KeptSecrets::put(std::string_view name, std::string_view value) {
  return through([&](SecretBackend& backend) { return backend.put(name, value); }, false);
}

std::expected<void, ConnectError> KeptSecrets::remove(std::string_view name) {
  return through([&](SecretBackend& backend) { return backend.remove(name); }, false);
}

std::string KeptSecrets::where() {
  if (!sealed()) {
    // Asking is what decides, as the first saved key would.
    if (auto asked = get(kSecretsProbeName); !asked) return asked.error().message;
  }
  std::lock_guard lock(mutex_);
  if (!sealed_) return KeychainSecrets().where();
  return "No keyring answers on this computer (" + unreachable_ + "): keys are kept sealed in " +
         sealed_->path().string() + ".";
}

}  // namespace qiv::connect
