/*
 * Walks the task tree breadth first to collect the owners behind each requested conversation. One
 * pass over the stored records fills the owner map, the child lists and a queue seeded with the
 * tasks that report to a requested conversation; the walk then carries each conversation down to
 * the children. A bad record ends the call before the walk begins.
 */
#include "qiv/orchestrate/work/participants.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

std::expected<Participants, OrchError> conversation_participants(
    store::Store& store, std::string_view project_id, const std::set<std::string, std::less<>>& conversations) {
  const auto records = QIV_TRY(orch_store(store::store_record_list(store, kTaskRecordKind, project_id)));

  std::map<std::string, std::string, std::less<>> owners;  // task id -> owner
  std::map<std::string, std::vector<std::string>, std::less<>> children;
  std::deque<std::pair<std::string, std::string>> queue;  // (task, conversation)
  for (const Json& record : records) {
    Assignment a = QIV_TRY(orch_read(rec::read<Assignment>(record)));
    if (a.project != project_id || a.id.empty() || a.owner.empty()) {
      return std::unexpected(orch_refusal("invalid participant assignment"));
    }
    if (a.parent) children[*a.parent].push_back(a.id);
    if (a.report_to && conversations.contains(*a.report_to)) queue.emplace_back(a.id, *a.report_to);
    // The owner is moved out here, so the checks above have to come first.
    if (!owners.emplace(a.id, std::move(a.owner)).second) {
      return std::unexpected(orch_refusal("duplicate participant assignment"));
    }
  }

  std::set<std::pair<std::string, std::string>> taken;
  std::map<std::string, std::set<std::string>, std::less<>> found;
  while (!queue.empty()) {
    auto pair = std::move(queue.front());
    queue.pop_front();
    // Pairs are marked, not tasks: a task under two conversations is walked once for each, while a
    // parent loop stops when the same pair comes round again.
    if (!taken.insert(pair).second) continue;
    const auto& [task, conversation] = pair;
    found[conversation].insert(owners.at(task));
    if (const auto it = children.find(task); it != children.end()) {
      for (const auto& child : it->second) queue.emplace_back(child, conversation);
    }
  }

  Participants out;
  for (auto& [conversation, names] : found) out.emplace(conversation, std::vector<std::string>(names.begin(), names.end()));
  return out;
}

}  // namespace qiv::orchestrate
