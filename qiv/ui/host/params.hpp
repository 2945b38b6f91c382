// The readers of a call's parameters, shared by every method of the host's
// call and by the resource operations' input.
//
// Reading is lenient: a missing key, JSON null and a value of another type
// read alike, and a `params` (or operation input) that is not a JSON object
// reads as an object without keys. A method refuses only where it needs a
// value, in its own words; only a typed value (a record read from the
// parameter) fails by itself, refused with the record reader's text.
//
//   Params p(params);
//   std::string text = p.text("text");                 // "" unless a JSON string
//   std::optional<std::uint64_t> limit = p.count("limit");  // 3 yes; -1, 2.5, 3.0, "3" no
//   bool ask = p.flag("ask", true);                    // the default unless a JSON boolean
//   std::uint16_t cols = p.terminal_size("cols", 80);  // a count held within 2..1000
//   auto mode = p.typed<ExecutionMode>("execution_mode");  // refused in the reader's words on a bad value
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

class Params {
 public:
  // Views `params`, which must outlive the reader.
  explicit Params(const Json& params) : params_(params) {}

  // The value under the key, or null when there is none (or params is not an object).
  const Json* find(std::string_view key) const;

  // The JSON string, else "".
  std::string text(std::string_view key) const;
  // text() without Unicode white space at both ends.
  std::string trimmed_text(std::string_view key) const;
  // A JSON integer from 0 to 2^64-1, else none (negative, fractional or any
  // float, string, missing).
  std::optional<std::uint64_t> count(std::string_view key) const;
  // The JSON boolean, else `fallback`.
  bool flag(std::string_view key, bool fallback = false) const;
  // A copy of the value; null when missing.
  Json value(std::string_view key) const;
  // count() held within 2..1000; `fallback` when absent.
  std::uint16_t terminal_size(std::string_view key, std::uint16_t fallback) const;

  // The record read from a copy of the value (null when missing), or the
  // refusal in the reader's words.
  template <typename T>
  [[nodiscard]] std::expected<T, UiError> typed(std::string_view key) const {
    auto read = rec::read<T>(value(key));
    if (!read) return std::unexpected(ui_refusal(std::move(read.error().message)));
    return std::move(*read);
  }

 private:
  const Json& params_;
};

}  // namespace qiv::ui
