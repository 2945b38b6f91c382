/*
 * Defines the out-of-line record code that records.hpp declares for its five record types, and
 * turns window metadata into JSON through the same record kit.
 */
#include "qiv/computer/records.hpp"

#include "qiv/core/record_define.hpp"
#include "qiv/core/records/tool_error.hpp"

QIV_RECORD_DEFINE(qiv::computer::Frame);
QIV_RECORD_DEFINE(qiv::computer::App);
QIV_RECORD_DEFINE(qiv::computer::MenuItem);
QIV_RECORD_DEFINE(qiv::computer::WindowMetadata);
QIV_RECORD_DEFINE(qiv::computer::Element);

namespace qiv::computer {

std::expected<Json, ToolError> window_metadata_to_json(const WindowMetadata& metadata) {
  auto written = rec::try_write_value(metadata);
  // The encoder's own message follows the fixed prefix, so the cause is kept.
  if (!written) return std::unexpected(ToolError::tool("could not encode window metadata: " + written.error().message));
  return std::move(*written);
}

}  // namespace qiv::computer
