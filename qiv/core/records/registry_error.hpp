// RegistryError: what a registry service answered when it refused a request:
// the HTTP status, the service's own code and its message. The message is
// the whole text a person sees; debug() shows all three:
//   RegistryError { status: 404, code: "not_found", message: "no such entry" }
#pragma once

#include <cstdint>
#include <string>

namespace qiv {

struct RegistryError {
  std::uint16_t status = 0;
  std::string code;
  std::string message;

  const std::string& full_text() const { return message; }
  std::string debug() const;

  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

}  // namespace qiv
