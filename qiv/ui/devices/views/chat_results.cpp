/*
 * Lists what a chat produced and reads one of those results back. Both public routes go through
 * listed_results, so a result can be read only through a chat whose list holds it. That function
 * first asks conversation_agent_entry whether an agent stands behind the chat id; if so it walks
 * the agent's tasks from the newest back, otherwise it takes what the session's turns produced.
 * Each listed result carries the project key needed to fetch its content later. Errors from the
 * store and the agent lookup are folded into ResultReadError on the way out.
 */
#include "qiv/ui/devices/views/chat_results.hpp"

#include <algorithm>
#include <set>

#include "qiv/core/timestamp.hpp"
#include "qiv/runtime/session/produced.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/devices/views/artifact_read.hpp"

namespace qiv::ui {

namespace {

using orchestrate::TaskRecord;

// `max` is inclusive and counts bytes, and only ASCII letters, digits and "-", "." and "_" pass. A
// colon does not, which keeps the parts of an agent key unambiguous.
bool key_part(std::string_view part, std::size_t max) {
  return !part.empty() && part.size() <= max && std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The cause matters for this kind alone: results_read_error prints it here and leaves it out for
// the others.
ResultReadError store_failure(std::string cause) {
  return ResultReadError{.kind = ResultReadFailure::Store, .cause = std::move(cause)};
}

// A listed result with the project whose artifacts hold it.
struct Listed {
  ResultSummary summary;
  // This is the key given to read_artifact_content. For an agent's results it is the agent's
  // scope, while `summary.project` holds the project's name.
  std::string project;
};

// Fails only when the creation time cannot be written as RFC 3339, and that is reported as a store
// failure.
std::expected<ResultSummary, ResultReadError> summary_of(const Artifact& artifact, const std::string& project_name,
                                                         std::string_view chat_id) {
  auto created = format_rfc3339(artifact.created_at);
  if (!created) return std::unexpected(store_failure(std::move(created).error()));
  return ResultSummary{.id = artifact.id,
                       .title = artifact.name,
                       .project = project_name,
                       .created_at = std::move(*created),
                       .kind = artifact_kind_text(artifact.kind),
                       .byte_count = artifact.size,
                       .preview_text = std::nullopt,
                       .download_path = runtime::session::produced_result_path(chat_id, artifact.id)};
}

bool produced(const Artifact& artifact) {
  return std::holds_alternative<provenance::Produced>(artifact.provenance);
}

// An ordinary chat: what the calls of its turns produced, newest call first.
std::expected<std::vector<Listed>, ResultReadError> ordinary_chat_results(store::Store& store,
                                                                          std::string_view chat_id) {
  auto session = store::store_session_get(store, chat_id);
  if (!session) return std::unexpected(store_failure(session.error().full_text()));
  // A read that worked but found no session object is a missing chat, kept apart from a store that
  // failed.
  if (!*session || !(*session)->is_object()) {
    return std::unexpected(ResultReadError{.kind = ResultReadFailure::ChatMissing, .cause = ""});
  }
  const std::string project = (*session)->value("project", "");
  // A chat of no project made nothing to list.
  if (project.empty()) return std::vector<Listed>{};
  auto results = runtime::session::session_produced_results(store, chat_id);
  if (!results) return std::unexpected(store_failure(results.error().message()));
  std::vector<Listed> out;
  for (auto& result : *results) {
    out.push_back(Listed{ResultSummary{.id = std::move(result.id),
                                       .title = std::move(result.name),
                                       .project = std::move(result.project),
                                       .created_at = std::move(result.created_at),
                                       .kind = std::move(result.kind),
                                       .byte_count = result.size,
                                       .preview_text = std::nullopt,
                                       .download_path = std::move(result.path)},
                         project});
  }
  return out;
}

std::expected<std::vector<Listed>, ResultReadError> listed_results(store::Store& store, std::string_view chat_id) {
  auto entry = conversation_agent_entry(store, chat_id);
  // Any failure of the lookup is reported as a store failure, including a malformed "agent:" id or
  // one that names no agent.
  if (!entry) return std::unexpected(store_failure(entry.error().full_text()));
  if (!*entry) return ordinary_chat_results(store, chat_id);
  const AgentEntry& agent = **entry;
  // The main conversation is reached by its "agent:" key or by the agent's own session id. Any
  // other id is taken as a thread, and only the tasks of that thread are asked for.
  const bool main = chat_id.starts_with("agent:") || (agent.agent.session && *agent.agent.session == chat_id);
  auto tasks = agent_conversation_tasks(store, agent, main ? std::nullopt : std::optional<std::string>(chat_id));
  if (!tasks) return std::unexpected(store_failure(tasks.error().full_text()));
  std::vector<Listed> out;
  // Output ids already dealt with. An id goes in before its artifact is fetched, so one named by
  // several tasks is looked up once and takes the place of the newest of them, even if it is then
  // skipped.
  std::set<std::string, std::less<>> met;
  // The tasks arrive oldest first, so walking backwards lists the newest task first. Outputs
  // within one task keep their own order.
  for (auto task = tasks->rbegin(); task != tasks->rend(); ++task) {
    for (const auto& output : task->outputs) {
      // Only results really listed count towards the limit; skipped outputs use none of it.
      // client_result_read searches this same list, so what falls beyond the limit cannot be read
      // through the chat either.
      if (out.size() >= kChatResultsMax) return out;
      if (!met.insert(output.id).second) continue;
      auto artifact = store::store_artifact_get(store, agent.agent.scope, output.id);
      if (!artifact) return std::unexpected(store_failure(artifact.error().full_text()));
      // An output whose artifact is gone, was kept before a change or was not produced is left out
      // quietly, whereas a failing store ends the whole list.
      if (!*artifact || runtime::session::artifact_kept_before_change(**artifact) || !produced(**artifact)) continue;
      // The path names the chat id the list was made for: a thread's result
      // is read back from that thread's tasks, not the main conversation's.
      auto summary = summary_of(**artifact, agent.project.name, chat_id);
      if (!summary) return std::unexpected(std::move(summary).error());
      out.push_back(Listed{std::move(*summary), agent.agent.scope});
    }
  }
  return out;
}

}  // namespace

// There are three outcomes: no key for an id without the prefix, an error for a prefixed id that
// is malformed, and the two parts otherwise. "agent:p1:scout" leaves "p1:scout", which splits at
// index 2.
std::expected<std::optional<AgentConversationKey>, UiError> agent_conversation_key(std::string_view chat_id) {
  if (!chat_id.starts_with("agent:")) return std::nullopt;
  const std::string_view rest = chat_id.substr(6);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(ui_not_found(std::string(kAgentUnavailable)));
  const std::string_view project = rest.substr(0, colon);
  const std::string_view name = rest.substr(colon + 1);
  // The split is at the first colon, so a second one ends up in the name and is refused here:
  // "agent:p1:a:b" gives the name "a:b".
  if (!key_part(project, 128) || !key_part(name, 64)) return std::unexpected(ui_not_found(std::string(kAgentUnavailable)));
  return AgentConversationKey{std::string(project), std::string(name)};
}

std::expected<std::optional<AgentEntry>, UiError> conversation_agent_entry(store::Store& store,
                                                                           std::string_view chat_id) {
  auto key = agent_conversation_key(chat_id);
  if (!key) return std::unexpected(std::move(key).error());
  std::optional<std::string> project;
  // Only an ordinary id needs its session read, to learn the project. A missing session is no
  // error at this point, because an agent may still name the id as its own session.
  if (!*key) {
    auto session = store::store_session_get(store, chat_id);
    if (!session) return std::unexpected(ui_error(std::move(session).error()));
    if (*session && (*session)->is_object()) {
      const auto it = (*session)->find("project");
      if (it != (*session)->end() && it->is_string()) project = it->get<std::string>();
    }
  }
  auto entries = project_agent_records(store);
  if (!entries) return std::unexpected(std::move(entries).error());
  // The first match in the order of the records wins. An "agent:" key must match both project and
  // name, and the `continue` keeps it away from the session and scope test below.
  for (AgentEntry& entry : *entries) {
    if (*key) {
      if (entry.project.id == (*key)->project && entry.agent.name == (*key)->name) return std::move(entry);
      continue;
    }
    if ((entry.agent.session && *entry.agent.session == chat_id) || (project && entry.agent.scope == *project)) {
      return std::move(entry);
    }
  }
  // A key that names no agent is an error, while an ordinary chat without one is a normal answer
  // that sends listed_results to ordinary_chat_results.
  if (*key) return std::unexpected(ui_not_found(std::string(kAgentUnavailable)));
  return std::nullopt;
}

// Without `conversation` this gathers the agent's main conversation, otherwise the tasks of that
// one thread. The result is sorted oldest first, and listed_results relies on that.
std::expected<std::vector<TaskRecord>, UiError> agent_conversation_tasks(
    store::Store& store, const AgentEntry& agent, const std::optional<std::string>& conversation) {
  auto rows = store::store_record_list(store, orchestrate::kTaskRecordKind, agent.project.id);
  if (!rows) return std::unexpected(ui_error(std::move(rows).error()));
  std::vector<TaskRecord> kept;
  for (const Json& row : *rows) {
    auto task = TaskRecord::read_json(row);
    // One row that cannot be read, or that belongs to another project, fails the whole call
    // instead of giving a shorter list.
    if (!task) return std::unexpected(ui_error(std::move(task).error()));
    if (task->project != agent.project.id) return std::unexpected(ui_refusal("task belongs to another project"));
    if (task->owner != agent.agent.name || task->conversation) continue;
    // A thread must match exactly, so a task without one is never part of it. The main
    // conversation takes tasks with no thread as well as those whose thread is the agent's own
    // session.
    const bool in = conversation ? task->thread == *conversation
                                 : (!task->thread || (agent.agent.session && *task->thread == *agent.agent.session));
    if (in) kept.push_back(std::move(*task));
  }
  // Equal creation times are ordered by id. The sort is not stable, so without this tie-break such
  // tasks could change places between calls.
  std::ranges::sort(kept, [](const TaskRecord& a, const TaskRecord& b) {
    return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.id < b.id;
  });
  return kept;
}

// Unset optional fields are written as null rather than left out, so each object has the same
// eight keys.
Json ResultSummary::to_json() const {
  return Json{{"id", id},
              {"title", title},
              {"project", project},
              {"createdAt", created_at},
              {"kind", kind},
              {"byteCount", byte_count ? Json(*byte_count) : Json()},
              {"previewText", preview_text ? Json(*preview_text) : Json()},
              {"downloadPath", download_path ? Json(*download_path) : Json()}};
}

// Drops the project key that each listed result carries, since only client_result_read needs it.
std::expected<std::vector<ResultSummary>, ResultReadError> agent_conversation_results(store::Store& store,
                                                                                      std::string_view chat_id) {
  auto listed = listed_results(store, chat_id);
  if (!listed) return std::unexpected(std::move(listed).error());
  std::vector<ResultSummary> out;
  out.reserve(listed->size());
  for (Listed& entry : *listed) out.push_back(std::move(entry.summary));
  return out;
}

std::string results_read_error(const ResultReadError& error) {
  switch (error.kind) {
    case ResultReadFailure::ChatMissing: return "could not read results: ChatMissing";
    case ResultReadFailure::ResultMissing: return "could not read results: ResultMissing";
    case ResultReadFailure::TooLarge: return "could not read results: TooLarge";
    // Leaves the switch so that the last return can add the cause: "disk full" gives "could not
    // read results: Store (disk full)".
    case ResultReadFailure::Store: break;
  }
  return "could not read results: Store (" + error.cause + ")";
}

std::expected<ResultFile, ResultReadError> client_result_read(const ChatCall& call, std::string_view chat,
                                                              std::string_view result, std::uint64_t limit) {
  // The list is built anew for every read, so the result must belong to this chat at this moment;
  // its id alone is not enough.
  auto listed = listed_results(call.store, chat);
  if (!listed) return std::unexpected(std::move(listed).error());
  const auto found = std::ranges::find_if(*listed, [&](const Listed& entry) { return entry.summary.id == result; });
  if (found == listed->end()) return std::unexpected(ResultReadError{.kind = ResultReadFailure::ResultMissing, .cause = ""});
  // The content is fetched under the listed entry's project key, not one supplied by the caller. A
  // refusal, with `limit` passed along, is reported below as TooLarge.
  auto read = read_artifact_content(call.store, found->project, result, limit);
  if (auto* content = std::get_if<ArtifactContent>(&read)) {
    // The name comes from the list, the kind and the bytes from the content just read.
    return ResultFile{.name = found->summary.title, .kind = std::move(content->kind), .bytes = std::move(content->bytes)};
  }
  // The artifact can disappear between listing and reading; the caller then gets the same answer
  // as for an id that was not listed.
  if (std::holds_alternative<ArtifactMissing>(read)) {
    return std::unexpected(ResultReadError{.kind = ResultReadFailure::ResultMissing, .cause = ""});
  }
  if (std::holds_alternative<ArtifactRefused>(read)) {
    return std::unexpected(ResultReadError{.kind = ResultReadFailure::TooLarge, .cause = ""});
  }
  // std::get throws if the variant holds anything else, so a new outcome of read_artifact_content
  // needs its own branch above.
  return std::unexpected(store_failure(std::get<ArtifactFailed>(read).error));
}

}  // namespace qiv::ui
