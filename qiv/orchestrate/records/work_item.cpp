/*
 * Makes work items, keeps their logs and converts them to and from JSON. An item begins in make
 * with its first step, and later steps go through work_item_log_append, which also bounds the log.
 * Reading and writing both follow the field table in the header, while tool_view builds its
 * shorter object by hand.
 */
#include "qiv/orchestrate/records/work_item.hpp"

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/record_define.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"

namespace qiv::orchestrate {

std::expected<WorkItem, OrchError> unused_work_item(store::StoreTxn& tx, const std::function<WorkItem()>& draw) {
  return unused_record<WorkItem>(tx, kWorkItemKind, "work item", draw);
}

WorkItem WorkItem::make(std::string project, std::string board, std::string by, std::string_view title) {
  WorkItem item;
  // Eight hex digits are just 32 random bits, so two items can draw the same id; unused_work_item
  // draws again when that happens.
  item.id = "w-" + qiv::new_uuid_v4().substr(0, 8);
  item.project = std::move(project);
  item.board = std::move(board);
  item.title = clip_trimmed(title, kWorkTitleChars);
  item.created_ms = qiv::unix_now_ms();
  item.updated_ms = item.created_ms;
  // `by` is copied here and moved below; moving it first would leave this step without its author.
  item.log.push_back(WorkStep{.at_ms = item.created_ms, .by = by, .text = "added it"});
  item.by = std::move(by);
  return item;
}

Json WorkItem::tool_view() const {
  Json view = Json::object();
  view["item"] = id;
  view["title"] = title;
  view["state"] = rec::write_value(state);
  if (owner) view["owner"] = *owner;
  if (blocked) view["blocked"] = *blocked;
  if (!note.empty()) view["note"] = clip_trimmed(note, kWorkViewNoteChars);
  return view;
}

std::expected<Json, rec::WriteError> WorkItem::write_json() const { return rec::try_write_value(*this); }

std::expected<WorkItem, rec::ReadError> WorkItem::from_value(const Json& value) { return rec::read<WorkItem>(value); }

void work_item_log_append(WorkItem& item, std::string_view by, std::string_view text) {
  const auto at = qiv::unix_now_ms();
  item.log.push_back(WorkStep{.at_ms = at, .by = std::string(by), .text = clip_trimmed(text, kWorkLogTextChars)});
  // With 31 steps the range to erase is the first one alone, the oldest.
  if (item.log.size() > kWorkLogEntries)
    item.log.erase(item.log.begin(), item.log.end() - static_cast<std::ptrdiff_t>(kWorkLogEntries));
  item.updated_ms = qiv::unix_now_ms();
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::WorkItem);
