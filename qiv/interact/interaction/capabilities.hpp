// The finishing of a connection the person started from the page or the
// chat: the body of the background task that waits for the browser, records
// the account and logs the outcome (target qiv_interact::capabilities).
#pragma once

#include <stop_token>
#include <string>

#include "qiv/connect/connections/store.hpp"

namespace qiv::interact {

// finish under kSignInTimeout: "{label} connected as {name}" at info, or
// "{label} not connected: {error}" at warn. A stop ends the wait and closes
// the port.
void connection_finish_task(connect::PendingConnection pending, const std::string& label, std::stop_token stop);

}  // namespace qiv::interact
