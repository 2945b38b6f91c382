// Tests read a call's error by the text the page shows.
#pragma once

#include <string_view>

#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline bool operator==(const UiError& error, std::string_view shown) { return error.full_text() == shown; }

}  // namespace qiv::ui
