// What waits for the person, built from the store: the questions stored
// tasks and automation runs ask, and work that failed or finished
// recently, each as an attention `Item`.
//
//   auto items = task_attention_items(store, labels, now_ms, host_notices);   // or the store's error
//
// Items, in this order, then sorted: questions first, then the rest, each
// group newest `at_ms` first, ties in the order they were made.
// - the notices given (the host's own, qiv/ui/host/host_notices.hpp), as they are;
// - a task's unanswered question (not of a run), id the question's own;
// - a task that failed (no origin, no parent) or finished (with a report_to
//   whose chat holds the post of its result), ended at most 7 days ago and
//   the latest run of its schedule, id "{failed|finished}/{task}/{finished_ms}";
// - an automation run's undecided questions while it waits for approval,
//   and a run that ended within 7 days, id "automation-result/{run}/{updated_ms}".
// An item whose project cannot be found is left out (it has no place), and
// so is a task or run record that does not read (logged once, by the rule of
// qiv/ui/views/readable.hpp): one damaged record hides only itself. The
// cleared marks (kind "attention_cleared") leave their items out; a mark
// older than 14 days is deleted. A failure to read or delete the marks is
// logged and the list still built.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kAttentionClearedKind = "attention_cleared";
inline constexpr std::uint64_t kFinishedShownMs = 604'800'000;    // 7 days
inline constexpr std::uint64_t kClearedKeptMs = 1'209'600'000;    // 14 days
inline constexpr std::string_view kAutomationResultPrefix = "automation-result/";

[[nodiscard]] std::expected<std::vector<interact::Item>, UiError> task_attention_items(
    store::Store& store, const interact::Labels& labels, std::uint64_t now_ms,
    std::span<const interact::Item> notices = {});

// The stored task of that id; none when there is no such record, or the
// read fails (logged as "could not read retained tasks") or the record does
// not read (skipped by the same rule as the list), so one damaged task costs
// only its own item its text.
std::optional<orchestrate::TaskRecord> retained_task_read(store::Store& store, std::string_view id);

// The full text of an item: a saved automation result, a task's result or
// error ("It stopped." when it has none), else the item's line; null for a
// question of a task, and where nothing is found.
Json attention_item_text(store::Store& store, const interact::Item& item);

}  // namespace qiv::ui
