// The Computer's platform back end on Linux: the desktop access layer
// (qiv/os/desktop_access.hpp, AT-SPI and X) adapted to ComputerBackEnd and
// ElementHandle.
//
// An app is named the way the model names it (name_matches: "mail" names
// Mail and Mail Beta); opening an app that is not running starts the program
// of that name when it is a bare name on PATH. A scoped back end posts its
// jobs with the call's stop token and refuses to start one once the epoch
// moved, so a caller that gave up is not kept behind a hung app; element
// handles post theirs with no stop and rely on the bus time-out. Keys: cmd
// is Control and option is Alt. Shortcuts read as "Ctrl+E".
//
//   auto back_end = QIV_TRY(computer::linux_back_end({}));   // DISPLAY and the session bus
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qiv/computer/back_end.hpp"
#include "qiv/os/desktop_access.hpp"

namespace qiv::computer {

// Fails when the display cannot be reached; an accessibility bus that does
// not answer is the back end's access problem instead.
[[nodiscard]] std::expected<std::shared_ptr<ComputerBackEnd>, std::string> linux_back_end(
    os::DesktopAccessOptions options = {});

}  // namespace qiv::computer
