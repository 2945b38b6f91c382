/*
 * Reads the whole-result size from the environment variable QIV_WHOLE_RESULT_TOKENS, giving 0
 * instead of an error when it is unset, malformed or too large.
 */
#include "qiv/runtime/engine/presentation.hpp"

#include <cstdlib>
#include <limits>

#include "qiv/core/utf8.hpp"

namespace qiv::runtime {

std::uint32_t whole_result_tokens_from(std::optional<std::string_view> value) {
  if (!value || !utf8::is_valid(*value)) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot wrap.
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

PresentationSettings PresentationSettings::from_env() {
  PresentationSettings s;
  const char* raw = std::getenv("QIV_WHOLE_RESULT_TOKENS");
  s.whole_result_tokens = whole_result_tokens_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  return s;
}

}  // namespace qiv::runtime
