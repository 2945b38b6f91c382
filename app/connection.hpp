// The remembered connection to another computer's runtime. It has two halves:
// the address in connection.json in the home folder, and the address with its
// access token in an entry of the system's credential store, so the token
// never sits in a file. --connect saves both, a start without arguments opens
// what is saved, --local forgets it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/entry.hpp"
#include "app/home_folder.hpp"
#include "qiv/core/owned_file.hpp"

namespace qiv::connect {
class SecretBackend;
}

namespace qiv::app {

inline constexpr std::string_view kConnectionFile = "connection.json";

// The text of the credential entry: {"url":…,"token":…}, compact, in that order.
struct SavedConnection {
  std::string url;
  std::string token;
  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};

std::string saved_connection_text(const SavedConnection& saved);

// Both keys as strings, other keys ignored, nothing but white space after
// the object; anything else is none.
std::optional<SavedConnection> saved_connection_read(std::string_view text);

// What the decision needs from outside: the credential store (entries under
// the service "qiv"), the environment (QIV_TOKEN, the default home folder)
// and the writer of connection.json, which tests replace to see a failed
// write.
struct ConnectionServices {
  connect::SecretBackend& credentials;
  EnvLookup env;
  std::function<std::expected<void, FileError>(const std::filesystem::path& path, std::string_view bytes)>
      write_file = write_file_whole;
};

// The credential entry's name for this home folder: "qiv-devirir.connection"
// for the default home, else followed by "." and 16 hex digits of the
// SHA-256 of the home's canonical path.
std::string connection_credential_name(const std::filesystem::path& home, const EnvLookup& env);

// The "url" of connection.json when the file holds an object whose "url" is
// a string; any failure is none.
std::optional<std::string> saved_connection_url(const std::filesystem::path& home);

// The saved (url, token) when connection.json and the credential entry
// `name` agree on the address byte for byte; else none.
std::optional<SavedConnection> saved_connection_load(connect::SecretBackend& credentials, std::string_view name,
                                                     const std::filesystem::path& home);

// Whether the window opens on this computer's runtime or on another one, and
// what is remembered for the next start. A half-saved connection (an
// address without its token) opens this computer with a notice for the
// person.
[[nodiscard]] std::expected<ConnectDecision, EntryError> devirir_connect_remote(const ConnectRequest& request,
                                                                                const ConnectionServices& services);

}  // namespace qiv::app
