/*
 * Builds the debug text, writing code and message as JSON strings so that quotes inside them are
 * escaped.
 */
#include "qiv/core/records/registry_error.hpp"

#include "qiv/core/json.hpp"

namespace qiv {

std::string RegistryError::debug() const {
  std::string out = "RegistryError { status: " + std::to_string(status) + ", code: ";
  append_json_string(out, code);
  out += ", message: ";
  append_json_string(out, message);
  out += " }";
  return out;
}

}  // namespace qiv
