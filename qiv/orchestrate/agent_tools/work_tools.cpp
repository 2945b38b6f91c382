/*
 * Lets a chat turn move its own longer work to a background task, and decides which turns are
 * offered this and the schedule tools. A call goes through work_later_tool, which checks the
 * brief, keeps the orchestrator alive and takes the hand-off lock, and then to hand_off, which
 * reads the caller, opens a conversation, creates the task, looks for a stop and dispatches. The
 * lock matters because the search for an earlier hand-off and the creation of a new one are
 * separate steps: without it, two calls of one turn could each start work.
 */
#include "qiv/orchestrate/agent_tools/work_tools.hpp"

#include <algorithm>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kNote =
    "Its answer will arrive in this chat as your next message. Tell the person in one short line that you will "
    "look into it, and stop.";

// "started" is true for a repeated call too; only "already" tells the two apart, and the note is
// the same.
Json later_result(bool already) {
  Json out = Json::object();
  out["started"] = true;
  out["already"] = already;
  out["note"] = kNote;
  return out;
}

// What the calling turn is, read from copies of the tables; none when this
// turn handed off before.
struct Caller {
  Origin origin;
  std::string chat;
  AgentRecord agent;
};

std::expected<std::optional<Caller>, OrchError> read_caller(Orchestrator& orch, std::string_view agent,
                                                           std::string_view task, const std::string& key) {
  const auto tasks = orch.tasks().list();
  // Comes before the other checks, so a repeated call hears that its work has started even if the
  // turn has ended or the limit was reached since.
  for (const auto& t : tasks) {
    if (t.handoff_key == key) return std::nullopt;
  }
  auto calling = std::ranges::find(tasks, task, &TaskRecord::id);
  if (calling == tasks.end()) return std::unexpected(unknown_task_error(task));
  const auto& record = *calling;
  if (!orch.tasks().turn_active(task, agent)) return std::unexpected(orch_refusal("this turn is no longer active"));
  if (!is_chat_turn(record)) return std::unexpected(orch_refusal("only a chat turn can answer later"));
  // Counts the agent's unfinished replying tasks across all chats, not just this one. Reaching the
  // limit is enough for a refusal.
  const auto on_their_way = std::ranges::count_if(tasks, [&](const TaskRecord& t) {
    return t.owner == agent && t.reply && is_unfinished(t.state);
  });
  if (static_cast<std::size_t>(on_their_way) >= kLaterAnswersOnTheirWay) {
    return std::unexpected(orch_refusal(std::to_string(kLaterAnswersOnTheirWay) +
                                        " answers are already on their way; wait for one"));
  }
  const auto found = orch.agents().get(agent);
  if (!found) return std::unexpected(unknown_agent_error(agent));
  const auto& self = *found;
  // The task's own thread goes before the agent's session.
  auto chat = QIV_TRY(require_turn_chat(record.thread ? record.thread : self.session));
  return Caller{record.origin, std::move(chat), self};
}

// The background conversation, in the chat's mode when the chat asks for one.
std::expected<SessionRecord, OrchError> background_conversation(store::Store& store, const Caller& caller) {
  auto made = QIV_TRY(session_insert_new(store, caller.agent.scope));
  QIV_TRY(conversation_mark_background(store, made));
  auto chat = QIV_TRY(store_find_session_by_prefix(store, caller.chat));
  // The order matters: the chat must exist before its mode is read, and the mode is changed only
  // when it is not auto_. In the other cases the new conversation stays as it was stored.
  if (!chat || chat->execution_mode == ExecutionMode::auto_ || !made.change_execution_mode(chat->execution_mode)) {
    return made;
  }
  // The mode was changed only in memory so far; the record is written again to keep it.
  made.updated_at = Timestamp::now();
  auto value = made.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  QIV_TRY(orch_store(store::store_session_put(store, made.id, made.project, *value)));
  return made;
}

std::expected<Json, OrchError> hand_off(Orchestrator& orch, std::string_view agent, std::string_view task,
                                        std::string brief) {
  // Made from the task and the action, not from the brief, so a second call with another brief
  // still finds the first hand-off.
  const std::string key = blake3_hex(Json::array({std::string(task), std::string(kWorkLaterAction)}).dump());
  std::optional<Caller> caller = QIV_TRY(read_caller(orch, agent, task, key));
  if (!caller) return later_result(true);
  QIV_TRY(refuse_agent_program(caller->agent));
  const auto background = QIV_TRY(background_conversation(orch.store(), *caller));

  TaskSpec spec;
  // The work runs in the background conversation but reports to the caller's chat, and `work`
  // names the turn it came from. The reply flag is the one read_caller counts against the limit.
  spec.objective = std::move(brief);
  spec.work = std::string(task);
  spec.report_to = caller->chat;
  spec.thread = background.id;
  spec.reply = true;
  spec.later = true;
  const auto created =
      QIV_TRY(create_task_for_agent(orch, agent, std::move(spec), caller->origin, std::nullopt, key));
  // Looked at after the task is created, so a stop that came in the meantime is seen too. The new
  // task is then stopped as well, before the dispatch below.
  const bool stopped = !orch.tasks().get(task) || orch.tasks().stop_reason(task) ||
                       orch.tasks().run_token(task)->is_cancelled();
  if (stopped) {
    orch.tasks().tree_stop(created, StopReason::cancelled());
    return std::unexpected(orch_refusal("this turn was stopped"));
  }
  // Without this hook the task is created but not dispatched from here, and the call still
  // succeeds.
  if (const auto* hooks = orch.hooks(); hooks && hooks->dispatch_ready) QIV_TRY(hooks->dispatch_ready(orch, created));
  return later_result(false);
}

}  // namespace

std::vector<runtime::ActionDescriptor> work_tool_catalogue() {
  auto d = runtime::ActionDescriptor::make(
      std::string(kWorkLaterAction),
      "Hand your own work to the background when answering needs more than a few quick steps (research, a long "
      "read, a build). Write a self-contained brief: the work does not see this chat. It runs as you, and its "
      "answer arrives in this chat by itself as your next message. Call it once, then reply to the person in one "
      "short line that you will look into it, and stop. Never use it for a question you can answer now.",
      RiskTier::observe);
  d.reuse = runtime::Reuse::volatile_;
  d.ends_with_short_reply = true;
  Json brief = Json::object();
  brief["type"] = "string";
  // The same constant as in work_later_tool, which does the actual check, after trimming.
  brief["maxLength"] = kWorkLaterBriefChars;
  brief["description"] = "what to find out or do, with everything it needs";
  Json properties = Json::object();
  properties["brief"] = std::move(brief);
  d.input_schema = Json::object();
  d.input_schema["type"] = "object";
  d.input_schema["required"] = Json::array({"brief"});
  d.input_schema["properties"] = std::move(properties);
  return {std::move(d)};
}

// An agent whose model text parses as an agent reference is left out; one without a model passes.
bool own_chat_turn_of_model_agent(const TaskRecord& task, const AgentRecord& agent) {
  return is_chat_turn(task) && !(agent.spec.model && parse_agent_reference(*agent.spec.model));
}

bool offers_work_later(const TaskRecord& task, const AgentRecord& agent) {
  return own_chat_turn_of_model_agent(task, agent) &&
         std::ranges::any_of(agent.spec.tools,
                             [](const std::string& p) { return tool_pattern_matches(p, kWorkLaterAction); });
}

// The offer depends on the chat's mode and on the tool patterns of `spec`, not of `agent`. If the
// chat cannot be read there is no offer, while a turn without a chat, or whose chat is not found,
// can still get one.
std::optional<ScheduleOffer> schedule_tool_offer(Orchestrator& orch, const AgentSpec& spec, const TaskRecord& task,
                                                 const AgentRecord& agent) {
  std::optional<ExecutionMode> mode;
  if (const auto& chat = task.thread ? task.thread : agent.session) {
    auto session = store_find_session_by_prefix(orch.store(), *chat);
    if (!session) {
      log::warn(kThreadsLog, "could not read the chat's mode; no schedule tools",
                {{"chat", *chat}, {"error", session.error().full_text()}});
      return std::nullopt;
    }
    if (*session) mode = (*session)->execution_mode;
  }
  const auto allowed = [&](std::string_view action) {
    return std::ranges::any_of(spec.tools, [&](const std::string& p) { return tool_pattern_matches(p, action); });
  };
  // The last flag is true when the mode is auto_ or unknown.
  ScheduleOffer offer{allowed("agents.schedule"), allowed("agents.unschedule"),
                      !mode || *mode == ExecutionMode::auto_};
  // An unknown mode is not equal to plan, so it does not end the offer here.
  if (mode == ExecutionMode::plan || (!offer.schedule && !offer.unschedule)) return std::nullopt;
  return offer;
}

std::expected<Json, ToolError> work_later_tool(const std::weak_ptr<Orchestrator>& weak, std::string_view agent,
                                               std::string_view task, std::string_view action, const Json& input,
                                               std::stop_token stop) {
  std::string_view brief;
  if (auto at = input.find("brief"); input.is_object() && at != input.end() && at->is_string()) {
    brief = at->get_ref<const std::string&>();
  }
  // Trimmed first, so a brief of white space alone has 0 characters and is refused, just like a
  // missing brief or one that is not a text.
  brief = trim_unicode_whitespace(brief);
  const auto chars = utf8::char_count(brief);
  if (chars < 1 || chars > kWorkLaterBriefChars) {
    return std::unexpected(ToolError::bad_input(
        std::string(action), "brief: 1 to " + std::to_string(kWorkLaterBriefChars) + " characters"));
  }
  // Held to the end of the call, so the orchestrator outlives what it does.
  auto orch = weak.lock();
  if (!orch) return std::unexpected(ToolError::tool("the orchestrator is gone"));
  // `held` must live until hand_off returns, as it keeps other hand-offs out. The wait for the
  // lock ends without it when the turn is stopped.
  auto held = orch->handoff_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(ToolError::tool("this turn was stopped"));
  auto result = hand_off(*orch, agent, task, std::string(brief));
  if (!result) return std::unexpected(ToolError::tool(result.error().full_text()));
  return std::move(*result);
}

runtime::ToolResult WorkTools::call(std::string_view action, const Json& input,
                                    const runtime::CallContext& context) const {
  // Other names are refused before the orchestrator is touched.
  if (action != kWorkLaterAction) return std::unexpected(ToolError::unknown_action(std::string(action)));
  auto value = work_later_tool(orch_, agent_, task_, action, input, context.stop);
  if (!value) return std::unexpected(std::move(value).error());
  runtime::ToolOutput out;
  out.value = std::move(*value);
  return out;
}

}  // namespace qiv::orchestrate
