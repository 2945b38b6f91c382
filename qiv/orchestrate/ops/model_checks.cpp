/*
 * Answers from the configured set first and reads the back ends' rows only on a miss, since that
 * read may wait. The rows then go to a plain function that takes the spec apart and looks for a
 * single row satisfying all of it. Without a source of rows, only configured specs pass.
 */
#include "qiv/orchestrate/ops/model_checks.hpp"

#include <algorithm>

namespace qiv::orchestrate {

bool backend_rows_offer(std::span<const ModelBackendRow> rows, std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view provider = spec.substr(0, colon);
  const std::string_view rest = spec.substr(colon + 1);
  const auto at = rest.find('@');
  // With no "@", at is npos and the model is the whole rest; "x:y@a@b" gives model "x:y" and
  // effort "a@b".
  const std::string_view model = rest.substr(0, at);
  const bool has_effort = at != std::string_view::npos;
  const std::string_view effort = has_effort ? rest.substr(at + 1) : std::string_view{};
  return std::ranges::any_of(rows, [&](const ModelBackendRow& row) {
    if (row.provider != provider || !row.ready || std::ranges::find(row.models, model) == row.models.end()) return false;
    if (!has_effort) return true;
    return std::ranges::any_of(row.model_options, [&](const ModelBackendRow::Option& o) {
      return o.id == model && std::ranges::find(o.efforts, effort) != o.efforts.end();
    });
  });
}

std::expected<void, OrchError> ModelSpecCheck::check_spec(std::string_view spec) const {
  if (configured_.contains(spec)) return {};
  if (rows_) {
    const auto rows = rows_->rows();
    if (backend_rows_offer(rows, spec)) return {};
  }
  return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
}

}  // namespace qiv::orchestrate
