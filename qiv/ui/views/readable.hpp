// The one rule of the read-models for a stored record that does not read (a
// list the person looks at, the agents' exchanges): the value is left out and
// logged at warning level under the view's `log_target`, with its kind, id
// and reason, once for each record and reason while the program runs (such
// lists are read again at every change), and the rest are read. One damaged
// record hides only itself.
//
//   auto tasks = readable_records<TaskRecord>(rows, kTaskRecordKind, kLogTarget, &TaskRecord::read_json);
//   auto runs = readable_records<Run>(rows, kRunKind, kLogTarget);   // read by the record's form
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::ui {

// Logs one damaged value by that rule: "skipping a damaged {kind} record:
// {reason}" with the field `id` (the value's string `id`, or empty), or,
// for a reader that names the project it reads (the agents' exchanges), the
// field `project` with it.
void damaged_record_skipped(std::string_view log_target, std::string_view kind, const Json& value,
                            std::string_view reason, std::optional<std::string_view> project = std::nullopt);

// The values that `read` (Json -> std::expected<T, rec::ReadError>) reads, in
// the order given; the others skipped by that rule.
template <typename T, typename Read>
std::vector<T> readable_records(std::span<const Json> values, std::string_view kind, std::string_view log_target,
                                Read&& read, std::optional<std::string_view> project = std::nullopt) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const Json& value : values) {
    std::expected<T, rec::ReadError> record = read(value);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      damaged_record_skipped(log_target, kind, value, record.error().message, project);
    }
  }
  return out;
}

// The same, each value read by its record form.
template <typename T>
std::vector<T> readable_records(std::span<const Json> values, std::string_view kind, std::string_view log_target) {
  return readable_records<T>(values, kind, log_target, [](const Json& value) { return rec::read<T>(value); });
}

}  // namespace qiv::ui
