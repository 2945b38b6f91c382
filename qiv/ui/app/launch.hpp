// What the program's entry settles before the desktop application is built,
// and which the application record carries for the window and the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qiv::account {
class PairingVerifier;  // qiv/account/pairing_verifier.hpp
}  // namespace qiv::account

namespace qiv::ui {

// What the desktop builder receives from the entry, handed on unchanged.
struct LaunchOptions {
  std::optional<std::string> model;    // --model as typed (once accepted), else the saved model
  std::optional<std::string> project;  // --project as typed, else the saved project
  std::optional<std::string> extra;    // always empty from the entry
  bool resume = false;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// Hosted account pairing, from the environment: the owner's phone pairs
// with an assertion the account service signed for this route. The issuer
// and the key set's address live only inside the verifier.
struct HostedPairing {
  std::string route_id;       // lower-case UUID of this runtime's route
  std::string owner_subject;  // the account subject that owns the route
  std::shared_ptr<account::PairingVerifier> verifier;

  friend bool operator==(const HostedPairing&, const HostedPairing&) = default;
};

}  // namespace qiv::ui
