// What the program's assembler gives a host beside its own choices, where
// the options leave them unset: a dictation table without a speech service,
// the links to places through the engine's links, the computer-use watchers
// as the first start hook, and the native-push relay setting read at each
// opening. desktop_host_options ends with it, and the tests' hosts open
// through it.
//
//   auto opened = Host::open(with_host_defaults(std::move(options)), stop);
#pragma once

#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

[[nodiscard]] HostOptions with_host_defaults(HostOptions options);

}  // namespace qiv::ui
