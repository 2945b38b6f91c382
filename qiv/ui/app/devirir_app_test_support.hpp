// A desktop method run as the host runs a page's call of it: through the
// handler the app's table gives. A name the table lacks fails the test and
// answers "no method `<name>`".
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::ui::testing {

[[nodiscard]] inline DevirirResult run_method(const DevirirApp& app, std::string_view name,
                                             const DevirirCallContext& context, const Json& params) {
  const DevirirHandler* handler = app.method_handler(name);
  if (handler == nullptr) {
    ADD_FAILURE() << "the app has no method " << name;
    return std::unexpected("no method `" + std::string(name) + "`");
  }
  return (*handler)(context, params);
}

}  // namespace qiv::ui::testing
