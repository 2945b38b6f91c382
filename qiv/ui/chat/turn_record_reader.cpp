/*
 * Reads stored JSON into a private struct whose form allows missing trailing fields, then moves
 * the result into the interaction core's record. Loading by session and index goes through the
 * same conversion and turns every failure into none.
 */
#include "qiv/ui/chat/turn_record_reader.hpp"

#include "qiv/store/conversations.hpp"

namespace qiv::ui {

namespace {

// The stored form of a turn record: what its writer always writes, what an
// older or shorter record may leave out.
struct StoredTurn {
  std::string input;
  std::vector<interact::Timed> events;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;
};

}  // namespace

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::StoredTurn> {
  using T = qiv::ui::StoredTurn;
  // This name appears in read errors, as in "expected struct TurnRecord with 6 elements", so the
  // private struct's name does not show. The order of the fields below also sets their positions
  // in the array form.
  static constexpr std::string_view name = "TurnRecord";
  static constexpr auto fields =
      Table{required("input", &T::input),           required("events", &T::events),
            required("elapsed_ms", &T::elapsed_ms), defaulted("cancelled", &T::cancelled, always),
            defaulted("error", &T::error, always),  defaulted("live", &T::live, always)};
};

namespace qiv::ui {

std::expected<interact::TurnRecord, rec::ReadError> turn_record_from_json(const Json& value) {
  auto read = rec::read<StoredTurn>(value);
  if (!read) return std::unexpected(std::move(read).error());
  interact::TurnRecord out;
  out.input = std::move(read->input);
  out.events = std::move(read->events);
  out.elapsed_ms = read->elapsed_ms;
  out.cancelled = read->cancelled;
  out.error = std::move(read->error);
  out.live = read->live;
  return out;
}

std::optional<interact::TurnRecord> load_turn_record(store::Store& store, std::string_view session,
                                                     std::uint32_t index) {
  auto row = store::store_turn_trace_get(store, session, index);
  // The outer test is for a failed store call, the inner one for a row that does not exist.
  if (!row || !*row) return std::nullopt;
  auto record = turn_record_from_json(**row);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace qiv::ui
