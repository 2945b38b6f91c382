// Where every named secret of a runtime is kept: API keys ("api-key:openai"),
// keys of model accounts ("model-account:<id>"), webhook signing secrets,
// tokens of connections. Two implementations: the sealed file of the home
// folder (SecretStore, with --tokens) and the system's credential store
// (KeychainSecrets), or the first while a Secret Service answers and else the
// second (KeptSecrets). Shared by reference counting; callable from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/connect/error.hpp"

namespace qiv::connect {

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The value, or none when the name holds nothing.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, ConnectError> get(std::string_view name) = 0;
  // Replaces any earlier value of the name.
  [[nodiscard]] virtual std::expected<void, ConnectError> put(std::string_view name, std::string_view value) = 0;
  // An absent name is success.
  [[nodiscard]] virtual std::expected<void, ConnectError> remove(std::string_view name) = 0;
  // One sentence for the person on where saved secrets are kept.
  virtual std::string where() = 0;
};

using SharedSecrets = std::shared_ptr<SecretBackend>;

}  // namespace qiv::connect
