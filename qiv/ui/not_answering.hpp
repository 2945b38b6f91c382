// A linked computer found away before anything is sent to it, as the host's
// error: NotAnswering, in the words a call over its link gets when the
// computer does not answer ("{place} is not answering").
//
//   if (!place->answering) return std::unexpected(ui_not_answering(place_name));
#pragma once

#include <string_view>

#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline UiError ui_not_answering(std::string_view place) {
  return ui_link_error(
      interact::RuntimeClientError(interact::LinkFailureKind::not_answering, interact::not_answering(place)));
}

}  // namespace qiv::ui
