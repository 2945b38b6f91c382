// What the program's entry settles before the desktop application is built,
// and which the application record carries for the window and the server.
#pragma once

#include <optional>
#include <string>

namespace qiv::ui {

// What the desktop builder receives from the entry, handed on unchanged.
struct LaunchOptions {
  std::optional<std::string> model;    // --model as typed (once accepted), else the saved model
  std::optional<std::string> project;  // --project as typed, else the saved project
  std::optional<std::string> extra;    // always empty from the entry
  bool resume = false;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// Settings for pairing with the hosted account, from the environment.
struct HostedPairing {
  std::string owner_subject;
  std::string issuer;
  std::string jwks_url;

  friend bool operator==(const HostedPairing&, const HostedPairing&) = default;
};

}  // namespace qiv::ui
