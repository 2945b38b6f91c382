/*
 * Reads and saves canvas positions under a version, each call inside one store transaction. Both
 * calls first require the automation's definition, then take the stored layout or an empty one at
 * version 0. A save goes through only when the caller's version equals the stored one and the
 * positions pass the check against the draft of the definition's current revision.
 */
#include "qiv/orchestrate/automation/layout.hpp"

#include <limits>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {
namespace {

std::expected<Definition, OrchError> definition_of(store::StoreTxn& tx, std::string_view automation) {
  auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, automation));
  if (!definition) return orch_refused("the automation is unavailable");
  return std::move(*definition);
}

std::expected<Layout, OrchError> stored_layout(store::StoreTxn& tx, std::string_view automation) {
  return QIV_TRY(stored_record<Layout>(tx, kLayoutKind, automation)).value_or(Layout{});
}

}  // namespace

std::expected<Layout, OrchError> read_automation_layout(store::Store& store, std::string_view project,
                                                      std::string_view automation) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<Layout, OrchError> {
    // Checked for its refusal alone: without it an unknown automation would read as an empty
    // layout instead of an error.
    QIV_TRY(definition_of(tx, automation));
    return stored_layout(tx, automation);
  });
}

std::expected<Layout, OrchError> save_automation_layout(store::Store& store, std::string_view project,
                                                      std::string_view automation, std::uint64_t expected,
                                                      const Layout& layout) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<Layout, OrchError> {
    const auto definition = QIV_TRY(definition_of(tx, automation));
    // A first save must pass 0, since a layout never stored counts as version 0.
    if (QIV_TRY(stored_layout(tx, automation)).version != expected) {
      return orch_refused("the canvas changed; reload before moving its steps");
    }
    const auto revision = QIV_TRY(automation_revision_check(tx, automation, definition.revision));
    QIV_TRY(layout_check(layout, revision.draft));
    // One more would wrap to 0, the version that means nothing was saved.
    if (expected == std::numeric_limits<std::uint64_t>::max()) return orch_refused("the layout version limit was reached");
    // Only the positions come from the caller; the version inside `layout` is ignored.
    const Layout next{expected + 1, layout.positions};
    QIV_TRY(store_record(tx, kLayoutKind, automation, next, false));
    return next;
  });
}

}  // namespace qiv::orchestrate
