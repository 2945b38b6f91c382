/*
 * Converts orchestrator events to and from JSON through their record forms, and reads a stream
 * back from the store by parsing each row in turn, turning store and parse failures into OrchError
 * and stopping at the first.
 */
#include "qiv/orchestrate/state/event.hpp"

#include <limits>
#include <tuple>
#include <utility>

#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// Store row numbers are positive; anything past the signed range is read as
// the largest row number the store can hand out.
std::int64_t as_row_number(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A plain cast would make 2^63 negative, and a negative after would lie below every row number.
  // Capped, it lies at the top and leaves no later row to return.
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

}  // namespace

std::expected<Json, rec::WriteError> write_orch_event(const OrchEvent& event) { return rec::try_write_value(event); }

std::expected<OrchEvent, rec::ReadError> read_orch_event(const Json& value) { return rec::read<OrchEvent>(value); }

std::expected<std::vector<OrchEvent>, OrchError> orch_events_after(store::Store& store, std::string_view stream,
                                                                   std::uint64_t after, std::uint64_t limit) {
  auto rows = store::store_events_after(store, stream, as_row_number(after), as_row_number(limit));
  if (!rows) return std::unexpected(orch_store_error(std::move(rows).error()));
  std::vector<OrchEvent> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto event = read_orch_event(row.value);
    if (!event) return std::unexpected(orch_json_error(std::move(event).error().message));
    event->seq = static_cast<std::uint64_t>(row.seq);
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace qiv::orchestrate
