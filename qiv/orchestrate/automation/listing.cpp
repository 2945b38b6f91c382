/*
 * Lists a project's automations and an automation's runs in pages, and previews how a webhook body
 * would feed an automation's steps. Both listings load all matching records in one transaction,
 * give each a time and id key, and let page_of sort them, find the cursor and cut the page. The
 * preview stores nothing itself: it checks the body against the expected revision and returns the
 * values with the step inputs bound to them.
 */
#include "qiv/orchestrate/automation/listing.hpp"

#include <algorithm>

#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// Clamps after the fallback is applied: 0 becomes 1, 500 becomes 100, and an absent limit takes
// the fallback.
std::size_t held_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
  return std::clamp<std::size_t>(limit.value_or(fallback), 1, 100);
}

// The sort position of an item, and also the content of a cursor. The id breaks ties between items
// of the same millisecond, so the order stays the same from one call to the next.
struct Key {
  std::uint64_t time = 0;
  std::string id;
};

// Newest first; equal times by ascending id.
bool before(const Key& a, const Key& b) { return a.time != b.time ? a.time > b.time : a.id < b.id; }

std::string cursor_text(const Key& key) { return print_json(Json::array({key.time, key.id})); }

// The items after the cursor, sorted, with one more than the limit kept.
template <typename T, typename KeyOf>
std::expected<std::pair<std::vector<T>, std::optional<std::string>>, OrchError> page_of(
    std::vector<T> items, KeyOf key_of, const std::optional<std::string>& cursor, std::size_t limit) {
  // Sorted on every call, since the cursor is looked up by position in this order and the rows
  // arrive in whatever order the store gives.
  std::ranges::sort(items, [&](const T& a, const T& b) { return before(key_of(a), key_of(b)); });
  auto first = items.begin();
  if (cursor) {
    const auto parsed = parse_json(*cursor);
    // The shape is tested before the typed reads below, so a cursor that is not JSON, or is
    // [-1,"x"] or [5], ends in a refusal rather than a JSON exception.
    const bool shaped = parsed && parsed->is_array() && parsed->size() == 2 && (*parsed)[0].is_number_unsigned() &&
                        (*parsed)[1].is_string();
    if (!shaped) return orch_refused("the list changed; refresh it");
    const Key after{(*parsed)[0].template get<std::uint64_t>(), (*parsed)[1].template get<std::string>()};
    // Both time and id must match exactly. An automation saved again after the cursor was handed
    // out has a new updated_ms, so its old cursor no longer matches, and the caller must start
    // over instead of skipping or repeating rows.
    auto found = std::ranges::find_if(items, [&](const T& item) {
      const Key key = key_of(item);
      return key.time == after.time && key.id == after.id;
    });
    if (found == items.end()) return orch_refused("the list changed; refresh it");
    first = std::next(found);
  }
  // Takes everything after the cursor, so a size above the limit shows that more items follow.
  // With three items left and a limit of 2, two are kept and the cursor names the second; with a
  // limit of 3 there is no cursor.
  std::vector<T> page(std::make_move_iterator(first), std::make_move_iterator(items.end()));
  std::optional<std::string> next;
  if (page.size() > limit) {
    page.resize(limit);
    // Built after the cut, so it names the last item the caller receives.
    next = cursor_text(key_of(page.back()));
  }
  return std::pair{std::move(page), std::move(next)};
}

}  // namespace

std::expected<AutomationPage, OrchError> list_automations(store::Store& store, std::string_view project,
                                                          const std::optional<std::string>& cursor,
                                                          std::optional<std::uint32_t> limit) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<AutomationPage, OrchError> {
    std::vector<Definition> definitions;
    for (const auto& row : QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kDefinitionKind)))) {
      definitions.push_back(QIV_TRY(read_record_as<Definition>(row)));
    }
    auto [page, next] = QIV_TRY(page_of(std::move(definitions),
                                        [](const Definition& d) { return Key{d.updated_ms, d.id}; }, cursor,
                                        held_limit(limit, 50)));
    AutomationPage result{{}, std::move(next)};
    // Summaries are read only for the rows kept on the page, in the same transaction that listed
    // them.
    for (const auto& definition : page) result.entries.push_back(QIV_TRY(automation_summary_read(tx, definition)));
    return result;
  });
}

std::expected<RunPage, OrchError> automation_run_history(store::Store& store, std::string_view project,
                                                         std::string_view automation,
                                                         const std::optional<std::string>& cursor,
                                                         std::optional<std::uint32_t> limit) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<RunPage, OrchError> {
    // Tells an unknown automation apart from one that has no runs, which gives an empty page.
    if (!QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, automation))) {
      return orch_refused("the automation is unavailable");
    }
    std::vector<Run> runs;
    for (const auto& row : QIV_TRY(orch_store(store::store_tx_records_by_field(tx, kRunKind, "automation", automation)))) {
      runs.push_back(QIV_TRY(read_record_as<Run>(row)));
    }
    // Keyed by created_ms, not updated_ms, so a run that progresses between two pages keeps its
    // place and its cursor stays valid.
    auto [page, next] = QIV_TRY(page_of(std::move(runs), [](const Run& r) { return Key{r.created_ms, r.id}; }, cursor,
                                        held_limit(limit, 20)));
    RunPage result{{}, std::move(next)};
    for (auto& run : page) {
      result.runs.push_back(RunSummary{run.id, run.work, run.conversation, run.revision.number, run.origin, run.phase,
                                       run.error, run.created_ms, run.updated_ms});
    }
    return result;
  });
}

// Checks run from cheap to costly: size, presence of the revision and shape of the values come
// before the transaction opens. `activation_issues` may be empty, in which case that check is
// skipped.
std::expected<InputPreview, OrchError> preview_automation_inputs(
    store::Store& store, std::string_view project, std::string_view automation, std::optional<std::uint64_t> expected,
    const Json& inputs,
    const std::function<std::expected<std::vector<ValidationIssue>, OrchError>(store::StoreTxn&, const Draft&)>&
        activation_issues) {
  // Measures the JSON as printed here, not the bytes as received; exactly 65536 passes.
  if (print_json(inputs).size() > 65536) return orch_refused("the webhook body exceeds 64 KiB");
  if (!expected) return orch_refused("which revision?");
  auto values = QIV_TRY(orch_read(rec::read<std::map<std::string, InputValue>>(inputs)));
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<InputPreview, OrchError> {
    auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, automation));
    if (!definition) return orch_refused("the automation is unavailable");
    if (definition->revision != *expected) return orch_refused("the automation changed; review its current revision");
    const auto revision = QIV_TRY(automation_revision_check(tx, automation, *expected));
    if (!std::holds_alternative<WebhookTrigger>(revision.draft.trigger)) {
      return orch_refused("input preview needs a webhook automation");
    }
    if (activation_issues) {
      auto issues = QIV_TRY(activation_issues(tx, revision.draft));
      // Only the first issue reaches the caller, even when several were found.
      if (!issues.empty()) return orch_refused(issues.front().message);
    }
    QIV_TRY(automation_inputs_check(revision, values));
    for (const auto& [name, value] : values) {
      const auto* files = std::get_if<FilesInput>(&value);
      if (files == nullptr) continue;
      // Each file id must resolve to an artifact in this transaction; one missing file refuses the
      // whole preview.
      for (const auto& id : files->ids) {
        if (!QIV_TRY(orch_store(store::store_tx_artifact_get(tx, id)))) {
          return orch_refused("an input file is unavailable in this project");
        }
      }
    }
    // `values` is moved out here, so every check that reads it has to stay above this line.
    InputPreview preview{*expected, std::move(values), {}};
    for (const auto& step : revision.draft.steps) {
      for (const auto& binding : step_action_inputs(step.action)) {
        // Other kinds of binding are skipped. An input bound in two steps gives two entries, one
        // per step.
        if (const auto* input = std::get_if<InputBinding>(&binding)) {
          preview.bindings.push_back(InputPreviewBinding{step.id, input->name, input->port});
        }
      }
    }
    return preview;
  });
}

}  // namespace qiv::orchestrate
