// The record kit's round trip, compiled for a share of the forms in each of
// the record target's sources: one source compiling every form took the
// longest single compile of the tree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "fuzz/driver.hpp"
#include "qiv/core/record.hpp"

namespace qiv::fuzz {

// Whatever a form reads it writes (the compact text and the value print
// alike), and the written text reads back to an equal record that writes the
// same bytes.
template <typename T>
void round_trip(std::string_view text) {
  auto read = qiv::rec::read_text<T>(text);
  if (!read) {
    QIV_FUZZ_CHECK(!read.error().message.empty(), "a refusal without a message");
    return;
  }
  qiv::fuzz::accepted();
  auto written = qiv::rec::try_write_text(*read);
  QIV_FUZZ_CHECK(written.has_value(), "a record that was read cannot be written: " + std::string(text));
  auto value = qiv::rec::try_write_value(*read);
  QIV_FUZZ_CHECK(value && qiv::print_json(*value) == *written, "the value and the text forms differ: " + *written);
  auto again = qiv::rec::read_text<T>(*written);
  QIV_FUZZ_CHECK(again.has_value(), "a written record does not read back: " + *written);
  QIV_FUZZ_CHECK(qiv::rec::equal(*read, *again), "a written record reads back as another: " + *written);
  auto rewritten = qiv::rec::try_write_text(*again);
  QIV_FUZZ_CHECK(rewritten && *rewritten == *written, "a record read back writes other bytes: " + *written);
}

using RoundTrip = void (*)(std::string_view);

// The forms of each source, in the order the input's first byte picks them:
// the product's records, then the kit's sample forms.
std::span<const RoundTrip> product_record_trips();
std::span<const RoundTrip> more_product_record_trips();
std::span<const RoundTrip> sample_record_trips();

}  // namespace qiv::fuzz
