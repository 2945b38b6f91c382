/*
 * Compiles the record readers of three token types once and turns a PairingError into its shown
 * sentence or its bare name.
 */
#include "qiv/account/pairing_records.hpp"

#include "qiv/core/record_define.hpp"

// These lines pair with the QIV_RECORD_OUT_OF_LINE lines at the end of the header; keep the two
// lists in step.
QIV_RECORD_DEFINE(qiv::account::Header);
QIV_RECORD_DEFINE(qiv::account::Claims);
QIV_RECORD_DEFINE(qiv::account::Jwks);

namespace qiv::account {

// The view points at a string literal, so it stays valid for the whole run.
std::string_view pairing_error_text(PairingError error) {
  switch (error) {
    case PairingError::NotConfigured: return "the runtime pairing verifier is not configured";
    case PairingError::Malformed: return "the runtime pairing assertion is malformed";
    case PairingError::InvalidClaims: return "the runtime pairing assertion has invalid claims";
    case PairingError::InvalidSignature: return "the runtime pairing assertion signature is invalid";
    case PairingError::KeysUnavailable: return "the runtime pairing keys are unavailable";
    case PairingError::UnknownKey: return "the runtime pairing key is unknown";
    case PairingError::AlreadyUsed: return "the runtime pairing assertion was already used";
  }
  // Reached when the value is none of the enumerators, as a cast integer can be; it then reads as
  // Malformed.
  return "the runtime pairing assertion is malformed";
}

std::string_view pairing_error_name(PairingError error) {
  switch (error) {
    case PairingError::NotConfigured: return "NotConfigured";
    case PairingError::Malformed: return "Malformed";
    case PairingError::InvalidClaims: return "InvalidClaims";
    case PairingError::InvalidSignature: return "InvalidSignature";
    case PairingError::KeysUnavailable: return "KeysUnavailable";
    case PairingError::UnknownKey: return "UnknownKey";
    case PairingError::AlreadyUsed: return "AlreadyUsed";
  }
  // Same fallback as in pairing_error_text, so text and name agree for a stray value.
  return "Malformed";
}

}  // namespace qiv::account
