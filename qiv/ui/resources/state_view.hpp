// The working-state view the resource calls answer; it is built by the
// interaction core, whose /state command shows it too.
#pragma once

#include "qiv/interact/interaction/state_view.hpp"

namespace qiv::ui {

using interact::kStateDigestWindow;
using interact::state_view;

}  // namespace qiv::ui
