// The error of the program's entry and of the subsystems it hands over to.
//
// The entry prints every failure as one line, "qiv-desktop: " followed by the
// text, and ends with exit code 1. Which text depends on the kind: a failed
// build reads "opening HOME: " followed by the error's full text; the others
// print their full text (message and causes joined by ": ").
#pragma once

#include "qiv/core/error.hpp"

namespace qiv::app {

enum class EntryErrorKind {
  usage,           // an argument the command line does not take
  hosted_pairing,  // hosted account pairing settings are incomplete or misused
  connect,         // the decision about another computer's runtime failed
  model,           // --model was refused or could not be saved
  secret_store,    // the sealed secret store did not open
  build,           // the desktop builder failed
  serve,           // the headless server failed
  window,          // the desktop window could not open
  unavailable,     // the part of the program this mode needs is not built in
};

using EntryError = qiv::Error<EntryErrorKind>;

}  // namespace qiv::app
