// Usage: what a task or an agent has consumed, counted by the orchestrator as
// its turns run. (Not the token usage of a model reply, which is another type.)
//
// Written with the seven keys from prompt_tokens to measured always, then
// cost_micro_usd and asked only when not 0. Read from an object or an array
// of 6 to 9 elements; the six counters are required.
//
// Two defaults differ on purpose: a usage object without "measured" reads
// measured true (Usage{}), while a record without any usage holds
// Usage::zero(), whose measured is false.
#pragma once

#include <cstdint>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t steps = 0;
  bool measured = true;  // the token figures were reported by the service, not estimated
  std::uint64_t cost_micro_usd = 0;
  std::uint32_t asked = 0;

  // Every counter 0 and measured false: the usage of a record that has none.
  static constexpr Usage zero() {
    Usage u;
    u.measured = false;
    return u;
  }

  friend bool operator==(const Usage&, const Usage&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Usage> {
  using T = qiv::orchestrate::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = Table{required("prompt_tokens", &T::prompt_tokens),
                                       required("completion_tokens", &T::completion_tokens),
                                       required("cached_tokens", &T::cached_tokens),
                                       required("model_calls", &T::model_calls),
                                       required("tool_calls", &T::tool_calls),
                                       required("steps", &T::steps),
                                       defaulted("measured", &T::measured, always),
                                       defaulted("cost_micro_usd", &T::cost_micro_usd, omit_zero),
                                       defaulted("asked", &T::asked, omit_zero)};
};

// Compiled once, in usage.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Usage);
