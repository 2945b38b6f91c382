// The record kit's own sample forms, for fuzz/records.cpp.
#include <span>
#include <vector>

#include "fuzz/record_round_trip.hpp"
#include "qiv/core/record_test_samples.hpp"

namespace qiv::fuzz {

// Supplies the last share of the round-trip checks, so a form appended here keeps the earlier
// positions but still changes the modulus that picks one.
std::span<const RoundTrip> sample_record_trips() {
  static constexpr RoundTrip kForms[] = {
      round_trip<TaskSpec>, round_trip<ToolCallRecord>, round_trip<Widths>,  round_trip<Call>,
      round_trip<Goal>,     round_trip<StepAction>,     round_trip<OrchEvent>, round_trip<Maps>,
      round_trip<Journal>,  round_trip<std::vector<Quota>>,
  };
  return kForms;
}

}  // namespace qiv::fuzz
