/*
 * Rebuilds what a project's agents said to one another from stored records, then shapes it into
 * per-turn summary lines or a two-agent transcript. Both readers load the agents for names and
 * looks, then take the merged entries from load_exchanges, which loads the agents again for its
 * own filtering. Task records come before message edges there, because an edge finds its thread
 * through the task it was sent in. Nothing is kept between calls, and a store error in one of the
 * lists ends the call through QIV_TRY.
 */
#include "qiv/ui/views/exchanges.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "qiv/core/error.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/views/readable.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentOrigin;
using orchestrate::AgentRecord;
using orchestrate::kAgentRecordKind;
using orchestrate::kMessageEdgeKind;
using orchestrate::kTaskRecordKind;
using orchestrate::Line;
using orchestrate::LinePart;
using orchestrate::Message;
using orchestrate::MessageEdge;
using orchestrate::orch_store_error;
using orchestrate::OrchError;
using orchestrate::Talk;
using orchestrate::TaskRecord;
using orchestrate::TaskState;
using orchestrate::unknown_agent_error;
using orchestrate::Who;

using Agents = std::map<std::string, ExchangeAgent>;
using Tasks = std::unordered_map<std::string, TaskRecord>;

// Turns the store's own error into an OrchError, so that callers can pass it on with QIV_TRY.
std::expected<std::vector<Json>, OrchError> listed(store::Store& store, std::string_view kind,
                                                   std::string_view project) {
  auto values = store::store_record_list(store, kind, project);
  if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
  return std::move(*values);
}

// Empty stands for the main chat, and exchange_lines_read compares this value with the session it
// is asked for. An unknown turn or an unknown owner also gives empty, so such entries are listed
// with the main chat rather than lost.
std::optional<std::string> exchange_thread(const Tasks& tasks, const Agents& agents, const std::string& turn) {
  const auto task = tasks.find(turn);
  if (task == tasks.end()) return std::nullopt;
  const auto owner = agents.find(task->second.owner);
  if (owner == agents.end()) return std::nullopt;
  const TaskRecord& t = task->second;
  if (t.conversation || t.run || t.submission || !t.thread) return std::nullopt;
  // With an owner whose session is "s1", a turn in thread "s1" gives empty and one in "s2" gives
  // "s2".
  if (owner->second.session && *owner->second.session == *t.thread) return std::nullopt;
  return t.thread;
}

// An agent missing from the map still gets a usable Who under its plain name, and so does one
// whose title is only whitespace.
Who who_of(const Agents& agents, const std::string& name) {
  Who who;
  who.agent = name;
  who.name = name;
  if (const auto found = agents.find(name); found != agents.end()) {
    const std::string_view title = trim_unicode_whitespace(found->second.title);
    if (!title.empty()) who.name = std::string(title);
    who.look = found->second.look;
  }
  return who;
}

// Gathers the entries of one turn. `counterparts` holds each name once, in order of first contact,
// and its positions are the indices that LinePart::with carries. `failed` is a subset of it, and
// `count` counts entries, not agents.
struct Turn {
  std::string turn;
  std::vector<std::string> counterparts;
  std::vector<std::string> failed;
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
  std::uint64_t first_ms = 0;
};

// W(i), then ", " or " and " before the last, for each further index.
void append_joined(std::vector<LinePart>& parts, const std::vector<std::uint64_t>& indices) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) parts.push_back(LinePart::text(i + 1 == indices.size() ? " and " : ", "));
    parts.push_back(LinePart::with(indices[i]));
  }
}

// Needs at least one counterpart, which exchange_lines_read adds along with the turn itself. Parts
// refer to counterparts by index, so the names are filled in later from a list of the same order.
std::vector<LinePart> line_parts(const Turn& turn) {
  const std::size_t n = turn.counterparts.size();
  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::vector<std::uint64_t> failed;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::ranges::find(turn.failed, turn.counterparts[i]) != turn.failed.end()) failed.push_back(i);
  }
  std::vector<LinePart> parts;
  const auto no_reply = [&](const std::vector<std::uint64_t>& indices) {
    parts.push_back(LinePart::text("Reply from "));
    append_joined(parts, indices);
    parts.push_back(LinePart::text(" did not arrive"));
  };
  // When each counterpart has failed, the failure sentence stands alone. The emptiness test keeps
  // a turn without failures out of this branch.
  if (!failed.empty() && failed.size() == n) {
    no_reply(all);
    return parts;
  }
  // A request and its reply are two entries, so a single answered task already reads "2 messages
  // with" that agent.
  if (n == 1 && turn.count > 1) {
    parts.push_back(LinePart::text(std::to_string(turn.count) + " messages with "));
    parts.push_back(LinePart::with(0));
  } else if (n <= 3) {
    parts.push_back(LinePart::text("Messaged "));
    append_joined(parts, all);
  } else {
    // Four or more counterparts: five give the first two by name "and 3 more".
    parts.push_back(LinePart::text("Messaged "));
    parts.push_back(LinePart::with(0));
    parts.push_back(LinePart::text(", "));
    parts.push_back(LinePart::with(1));
    parts.push_back(LinePart::text(" and " + std::to_string(n - 2) + " more"));
  }
  // Failures are named even if the counterpart was folded into "more": with five counterparts and
  // the fourth failed, the fourth appears only in this second sentence.
  if (!failed.empty()) {
    parts.push_back(LinePart::text(". "));
    no_reply(failed);
  }
  return parts;
}

// `with` must list the counterparts in the order line_parts numbered them, since each index is
// looked up here without a bounds check.
std::string label_of(const std::vector<LinePart>& parts, const std::vector<Who>& with) {
  std::string label;
  for (const auto& part : parts) {
    if (const auto* words = std::get_if<std::string>(&part.piece)) {
      label += *words;
    } else {
      label += with[std::get<std::uint64_t>(part.piece)].name;
    }
  }
  return label;
}

}  // namespace

std::expected<std::map<std::string, ExchangeAgent>, OrchError> load_exchange_agents(store::Store& store,
                                                                                    std::string_view project) {
  Agents agents;
  for (AgentRecord& record : readable_records<AgentRecord>(QIV_TRY(listed(store, kAgentRecordKind, project)),
                                                           "agent", kExchangeLog, &AgentRecord::read_json, project)) {
    // The record's own project decides, whatever the query returned.
    if (record.project != project) continue;
    agents.insert_or_assign(record.name, ExchangeAgent{record.spec.title, record.spec.look, record.session});
  }
  return agents;
}

std::expected<std::vector<ExchangeEntry>, OrchError> load_exchanges(store::Store& store, std::string_view project) {
  const Agents agents = QIV_TRY(load_exchange_agents(store, project));
  Tasks tasks;
  for (TaskRecord& record : readable_records<TaskRecord>(QIV_TRY(listed(store, kTaskRecordKind, project)),
                                                         "task", kExchangeLog, &TaskRecord::read_json, project)) {
    if (record.project != project) continue;
    // The id is copied before the record is moved, because the stored record must keep its own id
    // for the sort and for `work` below.
    std::string id = record.id;
    tasks.insert_or_assign(std::move(id), std::move(record));
  }
  // The map has no useful order, so pointers to its records are sorted instead. They stay valid
  // because `tasks` is not changed after this point. Equal creation times fall back to the id,
  // which makes the result the same on each call.
  std::vector<const TaskRecord*> ordered;
  for (const auto& [id, task] : tasks) ordered.push_back(&task);
  std::ranges::sort(ordered, [](const TaskRecord* x, const TaskRecord* y) {
    return x->created_ms != y->created_ms ? x->created_ms < y->created_ms : x->id < y->id;
  });

  std::vector<ExchangeEntry> entries;
  const auto known = [&](const std::string& name) { return agents.contains(name); };
  for (const TaskRecord* task : ordered) {
    const auto* origin = std::get_if<AgentOrigin>(&task->origin);
    // Keeps only work that one known agent handed to a different known agent.
    if (!origin || origin->agent == task->owner || !known(origin->agent) || !known(task->owner)) continue;
    ExchangeEntry request{.a = origin->agent,
                          .b = task->owner,
                          .from = origin->agent,
                          .text = scrub_secrets(task->objective),
                          .turn = origin->task,
                          .thread = exchange_thread(tasks, agents, origin->task),
                          .work = task->id,
                          .at_ms = task->created_ms,
                          .failed = false,
                          .pending = is_unfinished(task->state)};
    // Copied before `request` is moved away. The answer keeps `a`, `b`, turn and thread, so both
    // entries fall into the handing agent's turn, and only the speaker changes.
    ExchangeEntry answer = request;
    answer.from = task->owner;
    // Without a finish time the answer shares the request's time, and the stable sort below still
    // leaves it after the request.
    answer.at_ms = task->finished_ms.value_or(task->created_ms);
    answer.pending = false;
    entries.push_back(std::move(request));
    // A blank result adds no answer, and neither does a task that is not done or failed: its
    // request then stands alone.
    if (task->state == TaskState::done && task->result) {
      const std::string_view result = trim_unicode_whitespace(*task->result);
      if (result.empty()) continue;
      answer.text = scrub_secrets(result);
      entries.push_back(std::move(answer));
    } else if (task->state == TaskState::failed) {
      // The copy still holds the objective, which would otherwise appear as the owner's words.
      answer.text.clear();
      answer.failed = true;
      entries.push_back(std::move(answer));
    }
  }

  for (const Json& value : QIV_TRY(listed(store, kMessageEdgeKind, project))) {
    if (!value.is_object()) {
      damaged_record_skipped(kExchangeLog, "message", value, "expected an object", project);
      continue;
    }
    auto edge = rec::read<MessageEdge>(value);
    if (!edge) {
      damaged_record_skipped(kExchangeLog, "message", value, edge.error().message, project);
      continue;
    }
    const auto text = value.find("text");
    // The text is taken from the raw value, not from the decoded edge. A missing or non-string
    // text counts as empty, and the message is dropped below without a warning.
    const std::string said = text != value.end() && text->is_string() ? text->get<std::string>() : "";
    if (!edge->task || said.empty() || edge->from == edge->to || !known(edge->from) || !known(edge->to)) continue;
    entries.push_back(ExchangeEntry{.a = edge->from,
                                    .b = edge->to,
                                    .from = edge->from,
                                    .text = scrub_secrets(said),
                                    .turn = *edge->task,
                                    .thread = exchange_thread(tasks, agents, *edge->task),
                                    .work = std::nullopt,
                                    .at_ms = edge->at_ms,
                                    .failed = false,
                                    .pending = false});
  }
  // Stability matters for equal times: a request stays before its answer, and task entries stay
  // before messages, as they were added.
  std::ranges::stable_sort(entries, {}, &ExchangeEntry::at_ms);
  return entries;
}

std::expected<std::vector<Line>, OrchError> exchange_lines_read(store::Store& store, std::string_view project,
                                                                std::string_view agent,
                                                                std::optional<std::string> session) {
  const Agents agents = QIV_TRY(load_exchange_agents(store, project));
  // Main chat entries carry no thread, so comparing them with the session's id would drop them.
  if (const auto found = agents.find(std::string(agent));
      found != agents.end() && found->second.session && session == found->second.session) {
    session.reset();  // the agent's main chat and no chat are one
  }
  const auto entries = QIV_TRY(load_exchanges(store, project));

  std::vector<Turn> turns;
  for (const ExchangeEntry& entry : entries) {
    // Only the agent's own side counts: a message sent to it by another agent belongs to the
    // sender's lines.
    if (entry.a != agent || entry.thread != session) continue;
    auto turn = std::ranges::find(turns, entry.turn, &Turn::turn);
    if (turn == turns.end()) {
      Turn fresh;
      fresh.turn = entry.turn;
      // Entries arrive oldest first, so the first one seen gives the turn's start.
      fresh.first_ms = entry.at_ms;
      turns.push_back(std::move(fresh));
      // push_back may reallocate, so the iterator is taken anew.
      turn = std::prev(turns.end());
    }
    if (std::ranges::find(turn->counterparts, entry.b) == turn->counterparts.end()) turn->counterparts.push_back(entry.b);
    // One failure marks the counterpart for the whole turn, even if other work handed to it was
    // answered.
    if (entry.failed && std::ranges::find(turn->failed, entry.b) == turn->failed.end()) turn->failed.push_back(entry.b);
    ++turn->count;
    turn->last_ms = std::max(turn->last_ms, entry.at_ms);
  }
  std::ranges::stable_sort(turns, {}, &Turn::first_ms);

  std::vector<Line> lines;
  for (const Turn& turn : turns) {
    Line line;
    line.turn = turn.turn;
    // Keeps the order of `counterparts`, on which the indices in line_parts and label_of depend.
    for (const auto& name : turn.counterparts) {
      Who who = who_of(agents, name);
      who.failed = std::ranges::find(turn.failed, name) != turn.failed.end();
      line.with.push_back(std::move(who));
    }
    line.count = turn.count;
    line.last_ms = turn.last_ms;
    line.failed = !turn.failed.empty();
    line.parts = line_parts(turn);
    line.label = label_of(line.parts, line.with);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::expected<Talk, OrchError> exchange_talk_read(store::Store& store, std::string_view project, std::string_view a,
                                                  std::string_view b) {
  const Agents agents = QIV_TRY(load_exchange_agents(store, project));
  // `a` is checked first, so it is the one reported when both are unknown. The same name given
  // twice yields no messages, since load_exchanges drops exchanges of an agent with itself.
  for (const std::string_view name : {a, b}) {
    if (!agents.contains(std::string(name))) return std::unexpected(unknown_agent_error(name));
  }
  const auto entries = QIV_TRY(load_exchanges(store, project));
  Talk talk;
  talk.a = who_of(agents, std::string(a));
  talk.b = who_of(agents, std::string(b));
  for (const ExchangeEntry& entry : entries) {
    // Unlike the lines, a talk takes both directions.
    const bool between = (entry.a == a && entry.b == b) || (entry.a == b && entry.b == a);
    if (!between) continue;
    talk.messages.push_back(Message{.author = entry.from,
                                    .text = std::string(first_chars(entry.text, kTalkTextChars)),
                                    .at_ms = entry.at_ms,
                                    .work = entry.work,
                                    .failed = entry.failed,
                                    .pending = entry.pending});
  }
  // The size test keeps the iterator arithmetic in range. With 200 kept, 250 messages lose their
  // first 50, the oldest.
  if (talk.messages.size() > kTalkMessagesKept) {
    talk.messages.erase(talk.messages.begin(), talk.messages.end() - kTalkMessagesKept);
  }
  return talk;
}

}  // namespace qiv::ui
