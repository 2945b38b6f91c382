/*
 * Builds the JSON views a paired device shows, from the home screen down to a single chat, and
 * opens new chats. A view gathers what it needs from host calls and from the store, then writes it
 * into plain rows. A chat id is first tried as an agent's conversation and otherwise read as an
 * ordinary session; both paths give the same members. The home and chats views share one chat
 * list, whose order also decides the most recent chat. A failed read mostly ends the view, but an
 * agent's unreadable threads are skipped with a warning and missing model rows are tolerated.
 */
#include "qiv/ui/devices/client/client_views.hpp"

#include <algorithm>

#include "qiv/core/clock.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/orchestrate/state/agent_threads.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/chat/client_models.hpp"
#include "qiv/ui/devices/views/agent_views.hpp"
#include "qiv/ui/devices/views/chat_results.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentState;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

constexpr std::string_view kLogTarget = "qiv_ui::client";
// Given both when the host does not list the session and when the store has no record of it.
constexpr std::string_view kChatGone = "that chat no longer exists";

const Json* member(const Json& object, std::string_view key) { return Params(object).find(key); }

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  return json_text_member(object, key);
}

// A member of another type counts as absent, so callers can loop over the result after a single
// null test.
const Json* array_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// Members absent or null count as absent.
bool absent(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value == nullptr || value->is_null();
}

// These calls carry a default stamp, so no owner is named on them.
CallResult call(Host& host, std::string_view method, Json params, std::stop_token stop) {
  return host.call(method, std::move(params), CallStamp{}, std::move(stop));
}

UiError refusal(std::string text) { return ui_refusal(std::move(text)); }

// The id of an agent's main conversation, such as agent:p1:scout. client_chat_view tests for the
// "agent:" prefix, so the two must stay in step.
std::string agent_chat_id(const AgentEntry& agent) { return "agent:" + agent.project.id + ":" + agent.agent.name; }

bool task_active(TaskState state) {
  return state == TaskState::pending || state == TaskState::queued || state == TaskState::running ||
         state == TaskState::waiting;
}

// Suspended is not among the active states, so a paused task counts as ended and gets an answer
// message reading "Paused". client_agent_conversation_view names suspended separately when it
// looks for the active turn.
bool task_ended(TaskState state) { return !task_active(state); }

// Now in whole seconds, as milliseconds.
std::uint64_t now_whole_seconds_ms() { return system_clock()->unix_ms() / 1000 * 1000; }

// No source and a failed source both give no groups. selection_of then finds nothing, and the view
// falls back to a plain display text.
std::vector<ModelGroup> rows_as_groups(const ModelRowsSource& rows, std::stop_token stop) {
  if (!rows) return {};
  auto listed = rows(std::move(stop));
  // The rows never fail a view: without them no model is found.
  if (!listed) return {};
  return model_choice_groups(*listed);
}

// Looks a stored spec up in the groups and splits it into model and effort, so a model that is not
// listed gives no selection.
std::optional<ModelSelection> selection_of(const std::vector<ModelGroup>& groups, std::string_view spec) {
  auto found = model_choice_parse(groups, spec);
  if (!found) return std::nullopt;
  return ModelSelection{.spec = std::move(found->first), .effort = std::move(found->second)};
}

// The state's label is the step shown, so a queued task appears as "Waiting to start" and a
// waiting one as "Waiting", although the phase reads "working" for both.
Json running_working_item(const TaskRecord& task, const AgentEntry& agent) {
  return Json{{"id", task.id},
              {"title", task.objective},
              {"step", task_state_label(task)},
              {"teammate", agent.agent.name},
              {"computer", kThisComputer},
              {"elapsedSeconds", 0},
              {"phase", "working"},
              {"chatId", agent_chat_id(agent)}};
}

std::string run_step(const orchestrate::Run& run) {
  // The first step that is not completed stands for the run's progress. Its name is found by
  // matching its id against the steps of the revision's draft; when all steps are completed, or
  // the draft lacks that id, the text is "Working".
  const auto open = std::ranges::find_if(
      run.steps, [](const orchestrate::StepExecution& s) { return s.phase != orchestrate::StepPhase::completed; });
  if (open == run.steps.end()) return "Working";
  const auto& steps = run.revision.draft.steps;
  const auto step = std::ranges::find(steps, open->id, &orchestrate::Step::id);
  return step == steps.end() ? std::string("Working") : step->name;
}

Json run_working_item(const orchestrate::Run& run, std::uint64_t now_ms) {
  // The numbers are unsigned, so a start later than now has to be caught before subtracting. This
  // can happen because now is cut to whole seconds: a run created at 12,400 ms and seen at 12,900
  // ms is compared with 12,000 and gives 0.
  const std::uint64_t elapsed = run.created_ms > now_ms ? 0 : (now_ms - run.created_ms) / 1000;
  return Json{{"id", run.id},
              {"title", run.revision.draft.name},
              {"step", run_step(run)},
              {"teammate", "QIV"},
              {"computer", kThisComputer},
              {"elapsedSeconds", elapsed},
              {"phase", "working"},
              {"chatId", run.conversation}};
}

// The message pair of one task in an agent's conversation.
void task_messages(Json& messages, const TaskRecord& task, const AgentEntry& agent) {
  // A task with continues set adds no person message, just its answer once it has ended.
  if (!task.continues) {
    // Work that came from another agent is signed with that agent's name; any other origin shows
    // as "You".
    const auto* by_agent = std::get_if<orchestrate::AgentOrigin>(&task.origin);
    messages.push_back(Json{{"id", task.id + "-input"},
                            {"role", "person"},
                            {"author", by_agent ? by_agent->agent : std::string("You")},
                            {"body", task.objective},
                            {"createdAt", time_text_from_ms(task.created_ms)},
                            {"delivery", "sent"}});
  }
  // The answer is dated by the task's finish, or by its creation when no finish is stored. The
  // endings "-input" and "-answer" keep the two message ids apart, since both start from the same
  // task id.
  if (task_ended(task.state)) {
    messages.push_back(Json{{"id", task.id + "-answer"},
                            {"role", "teammate"},
                            {"author", agent.agent.name},
                            {"body", task_state_label(task)},
                            {"createdAt", time_text_from_ms(task.finished_ms.value_or(task.created_ms))}});
  }
}

std::expected<Json, UiError> results_json(Host& host, std::string_view chat_id) {
  // The store's error becomes a refusal here, so the views can pass it on as it stands.
  auto results = agent_conversation_results(host.store(), chat_id);
  if (!results) return std::unexpected(refusal(results_read_error(results.error())));
  Json out = Json::array();
  for (const ResultSummary& summary : *results) out.push_back(summary.to_json());
  return out;
}

}  // namespace

// ---- shared pieces ----

std::string hello_sequence(const Json& hello) {
  // A missing or unusable seq gives "0". The number is sent as text, which keeps all its digits.
  return decimal_string(Params(hello).count("seq").value_or(0));
}

// Used both as the step of a working item and as the body of an agent's answer message. That is
// why a done task gives its result and a failed one its error text, with fixed words when none is
// stored.
std::string task_state_label(const TaskRecord& task) {
  switch (task.state) {
    case TaskState::pending:
    case TaskState::queued: return "Waiting to start";
    case TaskState::running: return "Working";
    case TaskState::waiting: return "Waiting";
    case TaskState::suspended: return "Paused";
    case TaskState::done: return task.result.value_or("Done");
    case TaskState::failed: return task.error.value_or("Could not finish");
    case TaskState::cancelled: return "Stopped";
  }
  // Reached only by a value outside the listed states.
  return "Working";
}

// An item belongs to an agent's conversation when project, agent and task all match. The task set
// is what separates one thread's questions from another's. Items with a runtime are left out,
// while a runtime that is null counts as none.
bool conversation_question_test(const Json& item, std::string_view project, std::string_view agent,
                                const std::set<std::string, std::less<>>& tasks) {
  const auto kind = text_member(item, "kind");
  const auto item_project = text_member(item, "project");
  const auto item_agent = text_member(item, "agent");
  const auto task = text_member(item, "task");
  return kind && *kind == "question" && absent(item, "runtime") && item_project && *item_project == project &&
         item_agent && *item_agent == agent && task && tasks.contains(*task);
}

// An ordinary chat is matched by its chat id alone, with the same rule about the runtime.
bool chat_question_test(const Json& item, std::string_view chat) {
  const auto kind = text_member(item, "kind");
  const auto item_chat = text_member(item, "chat");
  return kind && *kind == "question" && absent(item, "runtime") && item_chat && *item_chat == chat;
}

// Newest first. Chats with a missing or unreadable time go last, and the stable sort keeps equal
// times in the order they came: times 5, none, 9, 5 come out as 9, 5, 5, none.
void home_chats_by_update(std::vector<Json>& chats) {
  // The instant, not the text: a text drops a fraction's trailing zeros, so
  // as text a whole second sorts after the fractions of that second.
  const auto instant = [](const Json& chat) -> std::optional<std::int64_t> {
    const auto text = text_member(chat, "updatedAt");
    if (!text) return std::nullopt;
    auto read = parse_rfc3339(*text);
    if (!read) return std::nullopt;
    return read->unix_nanos();
  };
  std::vector<std::pair<std::optional<std::int64_t>, Json>> timed;
  timed.reserve(chats.size());
  for (Json& chat : chats) {
    // The time must be read before the next line moves the chat away.
    auto at = instant(chat);
    timed.emplace_back(at, std::move(chat));
  }
  std::ranges::stable_sort(timed, [](const auto& a, const auto& b) {
    // If one side has no time, the side that has one goes first. If neither has, the result is
    // false both ways round, as the strict ordering of a sort demands.
    if (!a.first || !b.first) return a.first && !b.first;
    return *a.first > *b.first;
  });
  for (std::size_t i = 0; i < timed.size(); ++i) chats[i] = std::move(timed[i].second);
}

Json place_computer_row(const Json& place) {
  const auto name = text_member(place, "name");
  const auto state = text_member(place, "state");
  const bool project_terminal = Params(place).flag("project_terminal");
  // A row without a state counts as unavailable. Any state but "ok" gives the not-answering
  // reason, which takes precedence over the one about updating; with "ok" and Terminals supported
  // the reason stays null.
  const std::string state_text = state ? *state : std::string("unavailable");
  Json reason;
  if (state_text != "ok") {
    reason = interact::not_answering(std::string(kThisComputer));
  } else if (!project_terminal) {
    reason = "Update QIV on this computer";
  }
  return Json{{"name", name ? *name : std::string("Computer")},
              {"state", state_text},
              {"projectTerminal", project_terminal},
              {"unavailableReason", std::move(reason)}};
}

// Copies the row view into typed groups in the same order: a model's spec becomes the choice's id
// and its efforts become the options. The members read here must be text, since get fails on any
// other type.
std::vector<ModelGroup> model_choice_groups(const Json& rows) {
  std::vector<ModelGroup> groups;
  for (const Json& view : model_choice_views(rows, false)) {
    ModelGroup group{.label = view["title"].get<std::string>(), .models = {}};
    for (const Json& model : view["models"]) {
      ModelChoice choice{.id = model["spec"].get<std::string>(), .label = model["title"].get<std::string>(), .options = {}};
      for (const Json& effort : model["efforts"]) {
        choice.options.push_back(ModelOption{.name = effort["id"].get<std::string>(),
                                             .label = effort["title"].get<std::string>()});
      }
      group.models.push_back(std::move(choice));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Without a selection the member is left out rather than set to null. The display text is written
// in both cases, so the device still has something to show.
Json conversation_model_json(const std::optional<ModelSelection>& selection, std::string display, bool can_select) {
  Json out = Json::object();
  if (selection) out["selection"] = model_selection_json(*selection);
  out["display"] = std::move(display);
  out["canSelect"] = can_select;
  return out;
}

// ---- views ----

std::expected<std::vector<Json>, UiError> client_chat_list(Host& host, std::stop_token stop) {
  auto agents = project_agent_records(host.store());
  if (!agents) return std::unexpected(std::move(agents).error());
  // Scopes of terminated agents are gathered too, so the sessions of an ended agent stay hidden
  // instead of turning up as ordinary chats.
  std::set<std::string, std::less<>> scopes;
  for (const AgentEntry& entry : *agents) scopes.insert(entry.agent.scope);
  auto sessions = QIV_TRY(call(host, "sessions", Json{{"all", true}}, stop));
  auto managed = execution_managed_session_ids(host.store());
  if (!managed) return std::unexpected(std::move(managed).error());

  std::vector<Json> chats;
  if (sessions.is_array()) {
    for (const Json& session : sessions) {
      const auto project = text_member(session, "project");
      const auto id = text_member(session, "id");
      // Sessions in an agent's scope are represented by the agent entries below, and sessions
      // managed by executions are not listed. Without this test an agent's conversation could
      // appear twice.
      if ((project && scopes.contains(*project)) || (id && managed->contains(*id))) continue;
      chats.push_back(session_chat_entry(session));
    }
  }
  for (const AgentEntry& entry : *agents) {
    if (entry.agent.state != AgentState::terminated) chats.push_back(agent_chat_entry(entry));
  }
  for (const AgentEntry& entry : *agents) {
    if (entry.agent.state == AgentState::terminated) continue;
    auto threads = orchestrate::agent_task_records_view(host.store(), entry.project.id, entry.agent.name);
    // An agent whose threads cannot be read loses just those from the list; its main chat was
    // already added by the loop above.
    if (!threads) {
      log::warn(kLogTarget, "skipping the chats of an agent",
                {{"project", entry.project.id}, {"agent", entry.agent.name}, {"error", threads.error().full_text()}});
      continue;
    }
    for (const orchestrate::AgentThread& thread : *threads) {
      // The default thread and the agent's own session are its main conversation, which
      // agent_chat_entry has already covered.
      if (thread.default_ || (entry.agent.session && thread.id == *entry.agent.session)) continue;
      auto chat = agent_thread_chat_entry(entry, thread);
      if (!chat) {
        log::warn(kLogTarget, "skipping a chat that has no readable time",
                  {{"project", entry.project.id}, {"agent", entry.agent.name}, {"error", chat.error().full_text()}});
        continue;
      }
      chats.push_back(std::move(*chat));
    }
  }
  // Sorted last, because sessions, agents and threads were appended one group after the other.
  home_chats_by_update(chats);
  return chats;
}

CallResult client_chats_view(Host& host, std::stop_token stop) {
  // The sequence is fetched before the chats, so the number sent is not newer than the rows beside
  // it. In the other order, a change between the two calls could be covered by the number yet
  // missing from the rows.
  const Json hello = QIV_TRY(call(host, "hello", Json::object(), stop));
  auto chats = QIV_TRY(client_chat_list(host, stop));
  Json list = Json::array();
  for (Json& chat : chats) list.push_back(std::move(chat));
  return Json{{"sequence", hello_sequence(hello)}, {"chats", std::move(list)}};
}

CallResult client_home_view(Host& host, std::stop_token stop) {
  const Json hello = QIV_TRY(call(host, "hello", Json::object(), stop));
  const Json attention = QIV_TRY(call(host, "attention_all", Json::object(), stop));
  auto chats = QIV_TRY(client_chat_list(host, stop));
  const Json working_turns = QIV_TRY(call(host, "working", Json::object(), stop));

  // One pass over the attention items fills two lists: questions wait for the person, while
  // finished and failed items are recent results. An item of another kind, or without one, is
  // dropped.
  Json waiting = Json::array();
  Json recent = Json::array();
  if (const Json* items = array_member(attention, "items")) {
    for (const Json& item : *items) {
      const auto kind = text_member(item, "kind");
      if (!kind) continue;
      if (*kind == "question") waiting.push_back(attention_request_entry(item));
      if (*kind == "finished" || *kind == "failed") recent.push_back(attention_result_entry(item));
    }
  }

  // Working items come from three sources, appended in this order: the host's working turns,
  // active agent tasks, and automation runs. They are not sorted afterwards.
  Json working = Json::array();
  if (working_turns.is_array()) {
    for (const Json& turn : working_turns) working.push_back(working_entry(turn));
  }
  auto agents = project_agent_records(host.store());
  if (!agents) return std::unexpected(std::move(agents).error());
  for (const AgentEntry& agent : *agents) {
    auto tasks = agent_conversation_tasks(host.store(), agent, std::nullopt);
    if (!tasks) return std::unexpected(std::move(tasks).error());
    for (const TaskRecord& task : *tasks) {
      if (task_active(task.state)) working.push_back(running_working_item(task, agent));
    }
  }
  // 12,345 ms becomes 12,000. The same value sets the start of the run window and the elapsed
  // times, so both rest on one clock reading.
  const std::uint64_t now = now_whole_seconds_ms();
  // Unsigned subtraction would wrap if the clock were earlier than the length of the window, so
  // the start is held at 0.
  const std::uint64_t since = now > kRecentRunsMs ? now - kRecentRunsMs : 0;
  auto runs = automation_runs_for_view(host.store(), since);
  if (!runs) return std::unexpected(std::move(runs).error());
  for (const orchestrate::Run& run : *runs) {
    using orchestrate::RunPhase;
    // The query can also return runs that are in none of these phases; they are passed over here.
    if (run.phase == RunPhase::pending || run.phase == RunPhase::running || run.phase == RunPhase::waiting_approval) {
      working.push_back(run_working_item(run, now));
    }
  }

  // The chats are already newest first, so the front one is the most recent. With no chats the
  // member is null.
  return Json{{"sequence", hello_sequence(hello)},
              {"attention", std::move(waiting)},
              {"working", std::move(working)},
              {"recent", std::move(recent)},
              {"mostRecentChat", chats.empty() ? Json() : std::move(chats.front())}};
}

// An empty thread means the agent's main conversation; a value names one of its other threads and
// narrows the tasks, and through them the messages and questions.
CallResult client_agent_conversation_view(Host& host, const AgentEntry& agent, const std::optional<std::string>& thread,
                                          const ModelRowsSource& rows, std::stop_token stop) {
  auto tasks = agent_conversation_tasks(host.store(), agent, thread);
  if (!tasks) return std::unexpected(std::move(tasks).error());
  auto schedules = agent_schedule_summaries(host, agent);
  if (!schedules) return std::unexpected(std::move(schedules).error());

  const std::vector<ModelGroup> groups = rows_as_groups(rows, stop);
  // The model in the agent's spec is looked up first, and the agent's own model field stands in
  // when the spec has none. That field is also the display text when the lookup finds nothing.
  const std::string spec = agent.agent.spec.model.value_or(agent.agent.model);
  const std::optional<ModelSelection> selection = selection_of(groups, spec);
  std::optional<std::string> display;
  if (selection) display = model_choice_display(groups, selection->spec, selection->effort);
  Json model = conversation_model_json(selection, display.value_or(agent.agent.model),
                                       agent.agent.state == AgentState::idle);

  Json messages = Json::array();
  // Only the last tasks in the list become messages: with a limit of 3 and 5 tasks, skip is 2 and
  // the tasks at 2, 3 and 4 are used. The size test also keeps the unsigned subtraction from
  // wrapping. The limit counts tasks, and one task can give two messages.
  const std::size_t skip = tasks->size() > kChatResultsMax ? tasks->size() - kChatResultsMax : 0;
  for (std::size_t i = skip; i < tasks->size(); ++i) task_messages(messages, (*tasks)[i], agent);

  const Json attention = QIV_TRY(call(host, "attention_all", Json::object(), stop));
  // The ids of all the tasks are taken, not just of those shown as messages, so an open question
  // of an earlier task still appears.
  std::set<std::string, std::less<>> task_ids;
  for (const TaskRecord& task : *tasks) task_ids.insert(task.id);
  Json approvals = Json::array();
  if (const Json* items = array_member(attention, "items")) {
    for (const Json& item : *items) {
      if (conversation_question_test(item, agent.project.id, agent.agent.name, task_ids)) {
        approvals.push_back(attention_request_entry(item));
      }
    }
  }

  // The agent's own entry is the starting point and is replaced once the thread is found. A thread
  // missing from the list keeps the agent's entry instead of failing the view.
  Json chat = agent_chat_entry(agent);
  if (thread) {
    auto threads = orchestrate::agent_task_records_view(host.store(), agent.project.id, agent.agent.name);
    if (!threads) return std::unexpected(refusal(threads.error().full_text()));
    const auto found = std::ranges::find(*threads, *thread, &orchestrate::AgentThread::id);
    if (found != threads->end()) {
      auto entry = agent_thread_chat_entry(agent, *found);
      if (!entry) return std::unexpected(std::move(entry).error());
      chat = std::move(*entry);
    }
  }
  // The schedules are written inside this member, so it must be an object first.
  if (!chat["agent"].is_object()) chat["agent"] = Json::object();
  Json listed = Json::array();
  for (const AgentScheduleSummary& schedule : *schedules) listed.push_back(schedule.to_json());
  chat["agent"]["schedules"] = std::move(listed);

  Json results = QIV_TRY(results_json(host, agent_chat_id(agent)));
  // The first active or paused task in list order is the turn reported; with none the member is
  // null.
  const auto active = std::ranges::find_if(*tasks, [](const TaskRecord& task) {
    return task_active(task.state) || task.state == TaskState::suspended;
  });

  return Json{{"chat", std::move(chat)},
              {"model", std::move(model)},
              {"messages", std::move(messages)},
              {"approvals", std::move(approvals)},
              {"results", std::move(results)},
              {"activeTurnId", active == tasks->end() ? Json() : Json(active->id)}};
}

CallResult client_chat_view(Host& host, std::string_view chat_id, const ModelRowsSource& rows, std::stop_token stop) {
  auto agent = conversation_agent_entry(host.store(), chat_id);
  if (!agent) return std::unexpected(std::move(agent).error());
  if (*agent) {
    const AgentEntry& entry = **agent;
    std::optional<std::string> thread;
    // An agent's main conversation answers to two ids, the "agent:" form and the id of its
    // session. Any other id that led to this agent is taken as one of its threads.
    if (!chat_id.starts_with("agent:") && !(entry.agent.session && *entry.agent.session == chat_id)) {
      thread = std::string(chat_id);
    }
    Json view = QIV_TRY(client_agent_conversation_view(host, entry, thread, rows, stop));
    // The view was built with the entry's own id. The device gets back the id it asked with, so a
    // chat opened by its session id is not renamed to the "agent:" form.
    view["chat"]["id"] = std::string(chat_id);
    return view;
  }

  const Json sessions = QIV_TRY(call(host, "sessions", Json{{"all", true}}, stop));
  // Points into sessions, so it is valid only while that list is kept unchanged.
  const Json* found = nullptr;
  if (sessions.is_array()) {
    for (const Json& session : sessions) {
      const auto id = text_member(session, "id");
      if (id && *id == chat_id) {
        found = &session;
        break;
      }
    }
  }
  if (found == nullptr) return std::unexpected(refusal(std::string(kChatGone)));
  const Json chat = session_chat_entry(*found);

  const Json read = QIV_TRY(call(host, "chat_read", Json{{"session", chat_id}, {"limit", 50}}, stop));
  const Json* summary = member(read, "summary");
  const auto summary_model = summary ? text_member(*summary, "model") : std::nullopt;
  const std::string fallback = summary_model ? *summary_model : std::string("Current model");
  // The model can be changed only while no turn is running.
  const bool can_select = absent(read, "running");

  auto stored = store::store_session_get(host.store(), chat_id);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  // The host listed the session above, but its stored record may be gone by now; the device gets
  // the same refusal as for an unknown id.
  if (!*stored) return std::unexpected(refusal(std::string(kChatGone)));

  Json model;
  // With a model stored on the session, the text comes from the listed groups or says that the
  // model is unavailable. Without one there is no selection, and the summary's model or "Current
  // model" is shown. The model rows are fetched only in the first case, as the second has no use
  // for them.
  if (const auto spec = text_member(**stored, "model")) {
    const std::vector<ModelGroup> groups = rows_as_groups(rows, stop);
    const std::optional<ModelSelection> selection = selection_of(groups, *spec);
    std::optional<std::string> display;
    if (selection) display = model_choice_display(groups, selection->spec, selection->effort);
    model = conversation_model_json(selection, display.value_or("Selected model unavailable"), can_select);
  } else {
    model = conversation_model_json(std::nullopt, fallback, can_select);
  }

  // No time is read from the turns themselves, so all messages carry the chat's update time, or
  // empty text when it has none. Their order in the array is what tells them apart in time.
  const std::string created_at = chat["updatedAt"].is_string() ? chat["updatedAt"].get<std::string>() : std::string();
  Json messages = Json::array();
  if (const Json* transcript = array_member(read, "transcript")) {
    for (const Json& turn : *transcript) {
      // A turn without an index takes the number of messages built so far: after one full turn the
      // next gets 2, not 1. In thread-1 its messages are then thread-1-2-person and
      // thread-1-2-teammate.
      const std::uint64_t index = Params(turn).count("index").value_or(messages.size());
      const std::string prefix = std::string(chat_id) + "-" + std::to_string(index);
      const auto input = text_member(turn, "input");
      const auto answer = text_member(turn, "answer");
      if (input && !input->empty()) {
        messages.push_back(Json{{"id", prefix + "-person"},
                                {"role", "person"},
                                {"author", "You"},
                                {"body", *input},
                                {"createdAt", created_at},
                                {"delivery", "sent"}});
      }
      // A turn with no answer yet shows just the person's message, with no empty one beside it.
      if (answer && !answer->empty()) {
        messages.push_back(Json{{"id", prefix + "-teammate"},
                                {"role", "teammate"},
                                {"author", "QIV"},
                                {"body", *answer},
                                {"createdAt", created_at}});
      }
    }
  }

  Json approvals = Json::array();
  if (const Json* pending = array_member(read, "approvals")) {
    for (const Json& approval : *pending) approvals.push_back(attention_request_entry(approval));
  }
  const Json attention = QIV_TRY(call(host, "attention_all", Json::object(), stop));
  if (const Json* items = array_member(attention, "items")) {
    for (const Json& item : *items) {
      if (!chat_question_test(item, chat_id)) continue;
      Json record = attention_request_entry(item);
      // The same question can come from both the chat's own approvals and the attention list. They
      // are compared by id, and the one already taken from the chat is kept.
      const bool listed = std::ranges::any_of(approvals, [&](const Json& known) { return known["id"] == record["id"]; });
      if (!listed) approvals.push_back(std::move(record));
    }
  }

  Json results = QIV_TRY(results_json(host, chat_id));
  const auto running = text_member(read, "running");
  // For an ordinary session the active turn is given as the fixed word "running", not as an id as
  // in an agent's conversation.
  return Json{{"chat", chat},
              {"messages", std::move(messages)},
              {"approvals", std::move(approvals)},
              {"results", std::move(results)},
              {"activeTurnId", running ? Json("running") : Json()},
              {"model", std::move(model)}};
}

std::expected<std::optional<Json>, UiError> client_agent_conversations(const CallContext& call,
                                                                       std::string_view project,
                                                                       std::string_view name) {
  // Here call is the parameter, which hides the helper of the same name; the data comes straight
  // from its store.
  auto agents = project_agent_records(call.store);
  if (!agents) return std::unexpected(std::move(agents).error());
  const auto found = std::ranges::find_if(*agents, [&](const AgentEntry& entry) {
    return entry.project.id == project && entry.agent.name == name && entry.agent.state != AgentState::terminated;
  });
  // No live agent of that name gives no value, while an agent without threads gives an empty
  // array, so callers can tell the two apart.
  if (found == agents->end()) return std::nullopt;
  auto threads = orchestrate::agent_task_records_view(call.store, project, name);
  if (!threads) return std::unexpected(ui_error(std::move(threads).error()));
  Json out = Json::array();
  // All threads are written out, the default one included, unlike in client_chat_list. One that
  // cannot be written fails the whole answer instead of being skipped.
  for (const orchestrate::AgentThread& thread : *threads) {
    auto written = rec::try_write_value(thread);
    if (!written) return std::unexpected(ui_error(std::move(written).error()));
    out.push_back(std::move(*written));
  }
  return std::optional<Json>(std::move(out));
}

CallResult client_projects_view(Host& host, std::stop_token stop) {
  const Json hello = QIV_TRY(call(host, "hello", Json::object(), stop));
  const Json places = QIV_TRY(call(host, "places", Json::object(), stop));
  const Json projects = QIV_TRY(call(host, "projects", Json::object(), stop));
  // One name is used for all the rows, since the projects come from this host; without a given
  // name the general one for this computer stands in.
  const auto here = text_member(places, "here");
  const std::string computer = here ? *here : std::string(kThisComputer);
  Json rows = Json::array();
  if (projects.is_array()) {
    for (const Json& project : projects) {
      const auto id = text_member(project, "id");
      const auto name = text_member(project, "name");
      const auto workspace = text_member(project, "workspace");
      // A missing workspace and an empty one both mean that the project has no folder.
      rows.push_back(Json{{"id", id ? *id : std::string()},
                          {"name", name ? *name : std::string("Project")},
                          {"computer", computer},
                          {"hasFolder", workspace && !workspace->empty()}});
    }
  }
  return Json{{"sequence", hello_sequence(hello)}, {"projects", std::move(rows)}};
}

CallResult client_computers_view(Host& host, std::stop_token stop) {
  const Json places = QIV_TRY(call(host, "places", Json::object(), stop));
  const auto here = text_member(places, "here");
  const std::string computer = here ? *here : std::string(kThisComputer);
  Json rows = Json::array();
  // This computer comes first with fixed values, since it is the one answering. The other places
  // follow in the order the host lists them.
  rows.push_back(Json{{"name", computer}, {"state", "ok"}, {"projectTerminal", true}, {"unavailableReason", nullptr}});
  if (const Json* others = array_member(places, "places")) {
    for (const Json& place : *others) rows.push_back(place_computer_row(place));
  }
  return Json{{"here", computer}, {"computers", std::move(rows)}};
}

// ---- new chat ----

std::expected<Json, NewChatError> client_new_chat(Host& host, std::string_view owner_key, const std::string& project,
                                                  const std::string& request,
                                                  const std::optional<ModelSelection>& model,
                                                  const ModelRowsSource& rows, std::stop_token stop) {
  auto opened = open_client_chat(
      host, ClientChatRequest{.client = std::string(owner_key), .project = project, .request = request, .model = model},
      rows, std::move(stop));
  if (!opened) {
    // The kind of failure is told by comparing the message with two shared constants, so the
    // opening code must fail with exactly those texts; any other text counts as other. The full
    // error text is kept as the cause.
    const std::string& text = opened.error().message;
    NewChatFailure kind = NewChatFailure::other;
    if (text == kClientChatConflict) kind = NewChatFailure::conflict;
    if (text == kClientChatModelUnavailable) kind = NewChatFailure::model_unavailable;
    return std::unexpected(NewChatError{.kind = kind, .cause = opened.error().full_text()});
  }
  // A new chat is returned in the same form as a session's row in the chat list, so a device can
  // add it there as it is.
  return session_chat_entry(*opened);
}

}  // namespace qiv::ui
