// What the tests of the secret backends share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::connect::testing {

inline qiv::testing::RunOptions stdin_of(const std::string& input) {
  qiv::testing::RunOptions options;
  options.stdin_text = input;
  return options;
}

// What get answers, as one text: the value, "<none>" or "error: <message>".
inline std::string got(SecretBackend& secrets, std::string_view name) {
  auto value = secrets.get(name);
  if (!value) return "error: " + value.error().message;
  return value->value_or("<none>");
}

// A session bus address where nothing listens, for the length of a test:
// no keyring answers, so the sealed file is where secrets are kept.
class NoBus {
 public:
  explicit NoBus(const std::filesystem::path& folder) {
    if (const char* was = ::getenv("DBUS_SESSION_BUS_ADDRESS")) before_ = was;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  }
  ~NoBus() {
    if (before_) ::setenv("DBUS_SESSION_BUS_ADDRESS", before_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  NoBus(const NoBus&) = delete;
  NoBus& operator=(const NoBus&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace qiv::connect::testing
