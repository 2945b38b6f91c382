// The context view the chat calls answer; it is built by the interaction
// core, whose chat commands show it too.
#pragma once

#include "qiv/interact/interaction/context_view.hpp"

namespace qiv::ui {

using interact::ContextCounts;
using interact::ContextSection;
using interact::ContextSource;
using interact::ContextView;
using interact::context_view_build;
using interact::Excluded;
using interact::format_token_count;

}  // namespace qiv::ui
