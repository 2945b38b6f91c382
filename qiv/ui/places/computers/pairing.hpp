// Adding another computer by the address of its runtime and a one-time code
// made there (Settings › Devices › Add a device): this runtime signs in at
// that runtime's /session as a browser would, takes the session token from
// its cookie and keeps the computer under the address's host.
//
//   auto name = QIV_TRY(computer_pair_by_address(computers, " https://box.lan:7443/ ", " 123456 ", stop));  // "box.lan"
//
// Only https carries the code and the session, except to this computer
// itself (http to localhost, 127.0.0.1 or [::1]). The sign-in follows no
// redirect (a 3xx reads as a code that did not work, so the code never goes
// elsewhere) and takes at most 15 s. Nothing is kept before the token came.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

class Computers;


// The new computer's name, or the sentence for the person.
// A stop drops the sign-in as if the other runtime did not answer.
[[nodiscard]] std::expected<std::string, UiError> computer_pair_by_address(Computers& computers,
                                                                               std::string_view target,
                                                                               std::string_view code,
                                                                               std::stop_token stop = {});

}  // namespace qiv::ui
