// Reading one stored automation run by id, for the host's watchers and calls.
//
//   auto run = automation_run_read(store, id);
//   // a Run; none (no record of that id); RunReadError Store or Decode
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/core/error.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

enum class RunReadErrorKind { Store, Decode };
using RunReadError = Error<RunReadErrorKind>;

[[nodiscard]] std::expected<std::optional<orchestrate::Run>, RunReadError> automation_run_read(store::Store& store,
                                                                                             std::string_view id);

}  // namespace qiv::ui
