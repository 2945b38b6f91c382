// What every host call and resource operation answers: a JSON value, or the
// sentence the page shows. An answer left unread is a fault, so the type
// itself is [[nodiscard]].
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "qiv/core/json.hpp"

namespace qiv::ui {

struct [[nodiscard]] CallResult : std::expected<Json, std::string> {
  using expected::expected;
  // An answer of the plain form, as it is.
  CallResult(std::expected<Json, std::string> answer) : expected(std::move(answer)) {}

  // Two answers compare as their plain forms.
  friend bool operator==(const CallResult& a, const CallResult& b) {
    using Plain = std::expected<Json, std::string>;
    return static_cast<const Plain&>(a) == static_cast<const Plain&>(b);
  }
};

}  // namespace qiv::ui
