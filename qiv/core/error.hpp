// Failures as values.
//
// Every operation that can fail returns std::expected<T, E>, where E is its
// subsystem's error type: a kind (an enum named after the error's variant), the
// text a person or caller sees, the causes that led to it, outermost first, and
// what the kind carries (its fields) for the debug form a log shows.
// Subsystems declare theirs as `using StoreError = qiv::Error<StoreErrorKind>;`;
// one that wants debug() gives `std::string_view error_kind_name(Kind)` beside
// its kind, and its constructors fill the fields.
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

// What an error's kind carries, kept beside the text made from it: one
// payload, named fields in the order they were added, or nothing. A text is
// kept as it came and quoted only when the debug form is written; a number or
// a nested error's debug form is written as it stands. It is one pointer, null
// for an error that carries nothing, so the many errors that are made and
// dropped unread pay no more than that.
class ErrorFields {
 public:
  ErrorFields() noexcept = default;
  ErrorFields(const ErrorFields& other);
  ErrorFields(ErrorFields&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  ErrorFields& operator=(const ErrorFields& other);
  ErrorFields& operator=(ErrorFields&& other) noexcept;
  ~ErrorFields();

  // The kind's one payload: a text, or a form written as it stands.
  static ErrorFields text(std::string_view value);
  static ErrorFields form(std::string value);
  // Named fields.
  ErrorFields&& with_text(std::string_view name, std::string_view value) &&;
  ErrorFields&& with_form(std::string_view name, std::string value) &&;

  bool empty() const noexcept { return rep_ == nullptr; }
  // The value of a named field, or of the payload for the empty name, as it
  // was given; null when the error carries no such field.
  const std::string* find(std::string_view name) const;
  // Appends nothing, "(payload)" or " { name: value, ... }".
  void append_debug(std::string& out) const;

 private:
  struct Rep;
  ErrorFields&& add(std::string_view name, std::string value, bool quoted) &&;
  Rep* rep_ = nullptr;
};

template <typename Kind>
struct Error {
  Kind kind{};
  std::string message;
  std::vector<std::string> causes;  // outermost first
  ErrorFields fields;

  Error() = default;
  Error(Kind k, std::string msg) : kind(k), message(std::move(msg)) {}
  Error(Kind k, std::string msg, ErrorFields f) : kind(k), message(std::move(msg)), fields(std::move(f)) {}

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

  // The form for logs and diagnostics: the kind's name, then what it carries
  // (UnknownAgent("Writer"), Busy { root: "/srv", pid: 4242 }, ProjectBusy).
  // The causes are not part of it; full_text() has them.
  std::string debug() const {
    std::string out(error_kind_name(kind));
    fields.append_debug(out);
    return out;
  }

  // Errors are the same when they read the same: the fields are what the text
  // was made from.
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind == b.kind && a.message == b.message && a.causes == b.causes;
  }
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
