// The hand-overs of this build of the program, as main() wires them.
//
// The window, the headless server, the connection to another runtime, the
// access-token command and the contained-run child are not part of this
// build yet: their seams end the process with exit code 1 and a line that
// says what is missing, and never act as if the mode had run.
#pragma once

#include <expected>
#include <optional>

#include "app/entry.hpp"
#include "app/home_folder.hpp"

namespace qiv::app {

// The first argument that marks a process started as a contained-run child.
inline constexpr std::string_view kContainedRunFlag = "--qiv-contained-run";

// Hosted account pairing settings from QIV_ACCOUNT_OWNER_SUBJECT,
// QIV_ACCOUNT_PAIRING_ISSUER and QIV_ACCOUNT_PAIRING_JWKS_URL: none when no
// variable is set, the settings when all are, and otherwise the error
// "hosted account pairing is incomplete; missing A, B" naming the unset ones.
[[nodiscard]] std::expected<std::optional<HostedPairing>, EntryError> hosted_pairing_from_env(const EnvLookup& env);

EntrySeams program_seams(EnvLookup env);

}  // namespace qiv::app
