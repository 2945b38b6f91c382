// The product's larger record forms, for fuzz/records.cpp.
#include <span>

#include "fuzz/record_round_trip.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/project_memory.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/core/records/rules.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"

namespace qiv::fuzz {

// Hands out one share of the round-trip checks, which every_form joins second, so adding or moving
// an entry changes which form a first byte picks.
std::span<const RoundTrip> more_product_record_trips() {
  static constexpr RoundTrip kForms[] = {
      round_trip<qiv::Project>, round_trip<qiv::ProjectMemory>, round_trip<qiv::ResearchState>,
      round_trip<qiv::RuleSet>, round_trip<qiv::SessionRecord>, round_trip<qiv::Turn>,
  };
  // Static storage keeps the returned span valid after the call.
  return kForms;
}

}  // namespace qiv::fuzz
