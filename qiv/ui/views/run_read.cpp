/*
 * Fetches one stored run and decodes it, keeping a store failure, a missing record and an
 * unreadable record apart.
 */
#include "qiv/ui/views/run_read.hpp"

#include "qiv/store/records.hpp"

namespace qiv::ui {

std::expected<std::optional<orchestrate::Run>, RunReadError> automation_run_read(store::Store& store,
                                                                               std::string_view id) {
  auto record = store::store_record_get(store, orchestrate::kRunKind, id);
  if (!record) return std::unexpected(RunReadError(RunReadErrorKind::Store, record.error().full_text()));
  // Both checks must come before the double dereference below, one for the expected and one for
  // the optional.
  if (!*record) return std::nullopt;
  auto run = rec::read<orchestrate::Run>(**record);
  if (!run) return std::unexpected(RunReadError(RunReadErrorKind::Decode, run.error().message));
  return std::move(*run);
}

}  // namespace qiv::ui
