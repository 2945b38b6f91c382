/*
 * Converts events to JSON values and back through the generic record layer, and holds the
 * out-of-line code of both record forms.
 */
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::runtime {

Json harness_event_write(const HarnessEvent& event) { return rec::write_value(event); }

std::expected<HarnessEvent, rec::ReadError> harness_event_read(const Json& value) {
  return rec::read<HarnessEvent>(value);
}

}  // namespace qiv::runtime

QIV_RECORD_DEFINE(qiv::runtime::FileBefore);
QIV_RECORD_DEFINE(qiv::runtime::HarnessEvent);
