// Failures as values.
//
// Every operation that can fail returns std::expected<T, E>, where E is its
// subsystem's error type: a kind (an enum named after the error's variant), the
// text a person or caller sees, and the causes that led to it, outermost first.
// Subsystems declare theirs as `using StoreError = qiv::Error<StoreErrorKind>;`.
//
// QIV_TRY(expr) yields the value of an expected or returns its error from the
// enclosing function (a GNU statement expression); it works for
// std::expected<void, E> too.
//
// qiv::fatal is for broken invariants and exhausted resources only: it logs and
// aborts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

template <typename Kind>
struct Error {
  Kind kind{};
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  Error(Kind k, std::string msg) : kind(k), message(std::move(msg)) {}

  // Adds the text of an underlying failure.
  Error&& because(std::string cause) && {
    causes.push_back(std::move(cause));
    return std::move(*this);
  }

  // The message followed by its causes, joined by ": ".
  std::string full_text() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;
};

// Logs the message and aborts: for broken invariants (a poisoned lock) and
// resource exhaustion, never for failures a caller can handle.
[[noreturn]] void fatal(std::string_view message);

namespace detail {
template <typename T, typename E>
T take_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <typename E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace qiv

#define QIV_TRY(...)                                                         \
  ({                                                                         \
    auto&& qiv_try_result_ = (__VA_ARGS__);                                  \
    if (!qiv_try_result_) return std::unexpected(std::move(qiv_try_result_).error()); \
    ::qiv::detail::take_value(std::move(qiv_try_result_));                   \
  })
