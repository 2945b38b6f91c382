// What every host call and resource operation answers: a JSON value, or the
// error whose text the page shows. An answer left unread is a fault, so the
// type itself is [[nodiscard]].
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

struct [[nodiscard]] CallResult : std::expected<Json, UiError> {
  using expected::expected;
  // A sentence an arm answers with is its refusal, shown as it stands.
  template <typename Sentence>
    requires std::constructible_from<std::string, Sentence>
  CallResult(std::unexpected<Sentence> sentence)
      : expected(std::unexpect, ui_refusal(std::string(std::move(sentence).error()))) {}
  // A lower module's error, of the kind its own maps to.
  template <typename Lower>
    requires requires(Lower lower) { ui_error(std::move(lower)); }
  CallResult(std::unexpected<Lower> lower) : expected(std::unexpect, ui_error(std::move(lower).error())) {}
  CallResult(std::expected<Json, std::string> answer)
      : expected(answer ? expected(std::move(*answer))
                        : expected(std::unexpect, ui_refusal(std::move(answer).error()))) {}
  CallResult(std::expected<Json, UiError> answer) : expected(std::move(answer)) {}

  friend bool operator==(const CallResult& a, const CallResult& b) {
    using Plain = std::expected<Json, UiError>;
    return static_cast<const Plain&>(a) == static_cast<const Plain&>(b);
  }
};

}  // namespace qiv::ui
