// Reading one stored automation run by id, for the host's watchers and calls.
//
//   auto run = automation_run_read<Run>(store, id);
//   // a Run; none (no record of that id); RunReadError::Store; RunReadError::Decode
//
// The run's record form is a parameter: the host reads whatever form the
// automation records give `Run`, through the record kit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"
#include "qiv/core/record.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

inline constexpr std::string_view kAutomationRunKind = "automation_run";

enum class RunReadErrorKind { Store, Decode };
using RunReadError = Error<RunReadErrorKind>;

template <typename Run>
[[nodiscard]] std::expected<std::optional<Run>, RunReadError> automation_run_read(store::Store& store,
                                                                                std::string_view id) {
  auto record = store::store_record_get(store, kAutomationRunKind, id);
  if (!record) return std::unexpected(RunReadError(RunReadErrorKind::Store, record.error().full_text()));
  if (!*record) return std::optional<Run>();
  auto run = rec::read<Run>(**record);
  if (!run) return std::unexpected(RunReadError(RunReadErrorKind::Decode, run.error().message));
  return std::optional<Run>(std::move(*run));
}

}  // namespace qiv::ui
