// The links' runtime client: the client module's RuntimeClient behind the
// interaction core's interface, its errors given the kinds the link wording
// reads. The desktop builder hands the factory to the interaction config;
// the interaction core itself never sees the client module.
//
//   config.runtime_client = runtime_client_factory();
//   links->add({"Studio", "https://studio.lan:7000", token});   // its client made here
#pragma once

#include "qiv/interact/interaction/links.hpp"


namespace qiv::ui {

// Makes a client per address and token; never fails.
interact::RuntimeClientFactory runtime_client_factory();

}  // namespace qiv::ui
