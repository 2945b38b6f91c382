// Budget: the limits an agent or a task runs under. Every limit is optional;
// a budget with none sets no limit, and the form supplies no numbers.
//
// Written always with all five keys, an unset limit as null:
//   {"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null}
// Read from an object (unknown keys skipped, no key required) or an array of
// up to five elements. The compact text of a budget is hashed inside request
// digests, so its bytes must stay as they are.
//
//   auto budget = qiv::rec::read<Budget>(value);
//   qiv::rec::append_text(buffer, budget);   // the byte-stable text form
#pragma once

#include <cstdint>
#include <optional>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct Budget {
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint32_t> max_model_calls;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_delegations;

  friend bool operator==(const Budget&, const Budget&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Budget> {
  using T = qiv::orchestrate::Budget;
  static constexpr std::string_view name = "Budget";
  static constexpr auto fields = Table{defaulted<usize>("max_steps", &T::max_steps, always),
                                       defaulted("max_tokens", &T::max_tokens, always),
                                       defaulted("max_model_calls", &T::max_model_calls, always),
                                       defaulted("timeout_secs", &T::timeout_secs, always),
                                       defaulted("max_delegations", &T::max_delegations, always)};
};

// Compiled once, in budget.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Budget);
