// The record kit on the record forms: the first byte picks a form, the rest
// is its JSON text (see fuzz/record_round_trip.hpp). The forms are compiled
// in three sources, a share each.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/driver.hpp"
#include "fuzz/record_round_trip.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/note.hpp"
#include "qiv/core/records/post.hpp"

namespace qiv::fuzz {

std::span<const RoundTrip> product_record_trips() {
  static constexpr RoundTrip kForms[] = {
      round_trip<qiv::Artifact>,   round_trip<qiv::EvidenceCard>, round_trip<qiv::Focus>,
      round_trip<qiv::Invocation>, round_trip<qiv::Note>,         round_trip<qiv::Post>,
  };
  return kForms;
}

}  // namespace qiv::fuzz

namespace {

std::vector<qiv::fuzz::RoundTrip> every_form() {
  std::vector<qiv::fuzz::RoundTrip> forms;
  for (auto share : {qiv::fuzz::product_record_trips(), qiv::fuzz::more_product_record_trips(),
                     qiv::fuzz::sample_record_trips()})
    forms.insert(forms.end(), share.begin(), share.end());
  return forms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<qiv::fuzz::RoundTrip> kForms = every_form();
  if (size == 0) return 0;
  kForms[data[0] % kForms.size()](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
