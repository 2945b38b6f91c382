// The secret backend of a runtime started without --tokens: the system's
// credential store while a Secret Service answers, else the sealed file of
// the home folder (SecretStore), so that a computer without a desktop
// session (a server, a container, a terminal over SSH) still keeps what the
// person saves.
//
// The choice is made by the first operation and then holds for the run: a
// keyring that answered once and then fails reports its failure rather than
// scattering secrets over two places. A keyring operation that fails is
// taken as "no Secret Service" only when a plain lookup fails as well, so a
// refusal of the keyring itself (a prompt dismissed) is passed on as it is.
//
//   auto secrets = std::make_shared<KeptSecrets>(home);
//   QIV_TRY(secrets->put("api-key:openai", key));
//   secrets->where();  // "Keys are kept in the system keyring."
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {

class SecretStore;

// A name nobody stores: looking it up asks the backend in use (the keyring
// without prompting, or the sealed file) whether it opens.
inline constexpr std::string_view kSecretsProbeName = "qiv-devirir.probe";

class KeptSecrets final : public SecretBackend {
 public:
  // `env` (read for QIV_SECRETS_KEY) outlives the backend.
  explicit KeptSecrets(std::filesystem::path home, const model::Environment& env = model::process_environment());
  ~KeptSecrets() override;

  [[nodiscard]] std::expected<std::optional<std::string>, ConnectError> get(std::string_view name) override;
  [[nodiscard]] std::expected<void, ConnectError> put(std::string_view name, std::string_view value) override;
  [[nodiscard]] std::expected<void, ConnectError> remove(std::string_view name) override;
  // Asks the keyring when no operation has chosen yet.
  std::string where() override;

 private:
  // The sealed file to use after the keyring failed with `failed`, or that
  // failure when the keyring still answers a lookup (`looked_up`: the failed
  // operation was one).
  [[nodiscard]] std::expected<std::shared_ptr<SecretStore>, ConnectError> sealed_after(const ConnectError& failed,
                                                                                       bool looked_up);
  std::shared_ptr<SecretStore> sealed() const;
  template <typename Operation>
  auto through(Operation operation, bool lookup) -> decltype(operation(std::declval<SecretBackend&>()));
  void keyring_answered();

  std::filesystem::path home_;
  const model::Environment& env_;
  mutable std::mutex mutex_;
  bool keyring_ = false;                 // the keyring has answered
  std::shared_ptr<SecretStore> sealed_;  // chosen for the rest of the run
  std::string unreachable_;              // why the keyring was given up
};

}  // namespace qiv::connect
