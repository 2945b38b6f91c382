// The risk tier of an action: carried by every action descriptor, approval
// request and recorded call. A new call of a mutate-tier action waits for
// approval before it runs.
//
// JSON: the tier's name as a string. "device_read" is an older spelling of
// observe: it is accepted on reading and never written. Read and write it
// with the record kit: rec::read<RiskTier>(value), rec::write_value(tier),
// or as a field of a record form.
#pragma once

#include <cstddef>
#include <string_view>

#include "qiv/core/record.hpp"

namespace qiv {

enum class RiskTier { read, observe, mutate };

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::RiskTier> {
  static constexpr std::string_view names[] = {"read", "observe", "mutate"};
  static constexpr ExtraSpelling<qiv::RiskTier> extra_spellings[] = {{qiv::RiskTier::observe, "device_read"}};
};

namespace qiv {

// "read", "observe" or "mutate".
inline std::string_view risk_tier_name(RiskTier tier) {
  return rec::EnumForm<RiskTier>::names[static_cast<std::size_t>(tier)];
}

}  // namespace qiv
