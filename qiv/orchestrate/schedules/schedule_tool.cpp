/*
 * Answers the two agent tool actions that create, change, run, pause and stop schedules, and
 * writes the descriptors that offer them. schedule_tool_call turns the input into an object, wraps
 * the arguments in a `Call` and picks the path: unschedule, change when an id is given, or create
 * when none is. Input is read leniently, then judged against what the caller may see and how often
 * a chat may run work, before the schedule operations are called. A chat agent is held to its own
 * schedules through visible_schedules, which also supplies the lists in refusals and descriptions.
 * An agent made for a new schedule is ended again if creation is refused, or once the schedule is
 * stopped and nothing else needs it.
 */
#include "qiv/orchestrate/schedules/schedule_tool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"
#include "qiv/orchestrate/schedules/run_now.hpp"
#include "qiv/orchestrate/schedules/schedule_state.hpp"
#include "qiv/orchestrate/schedules/timing_check.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::orchestrate {
namespace {

// Also written into the description of the schedule action, which sends the caller to this action
// for the list of ids.
constexpr std::string_view kUnscheduleAction = "agents.unschedule";

// ---- Reading the input: a key of another JSON type counts as absent ----

std::optional<std::string> text_of(const Json& input, std::string_view key) {
  // A key that holds only blanks gives an empty string, not an absent value, so callers can tell
  // the two apart or fold them with non_empty.
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return std::string(plain::trim(it->get_ref<const std::string&>()));
}

// For keys where absent, wrongly typed and blank all mean the same, such as `schedule` and `to`.
std::string trimmed_or_empty(const Json& input, std::string_view key) { return text_of(input, key).value_or(""); }

// Makes a blank text count as not given, so `"at": ""` sent beside `every_minutes` does not turn
// into a second timing.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Only a JSON true counts; the text "true" or the number 1 does not.
bool is_true(const Json& input, std::string_view key) {
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// Unlike is_true, this keeps "not given" apart from false. A change needs that: absent leaves the
// stored overlap, false turns it off.
std::optional<bool> flag_of(const Json& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Negative numbers, fractions and texts count as absent. Large values are capped, not cast:
// 4294967326 would wrap to 30 and quietly become a half-hourly schedule.
std::optional<std::uint32_t> minutes_of(const Json& input) {
  auto it = input.find("every_minutes");
  if (it == input.end()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min(it->get<std::uint64_t>(), kMax));
  // Parsed JSON holds non-negative integers as unsigned; this branch takes values that code built
  // from a signed integer.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), kMax));
  }
  return std::nullopt;
}

}  // namespace

// Gathers the timing without checking it; callers still have to run it through `checked`. The
// result is absent unless `every_minutes`, `at` or `cron` is given, which is how a change says
// that the timing stays.
std::optional<When> schedule_input_timing(const Json& input, const std::optional<std::string>& default_zone) {
  When when;
  when.every_minutes = minutes_of(input);
  when.at = non_empty(text_of(input, "at"));
  when.cron = non_empty(text_of(input, "cron"));
  // The other keys only qualify a timing: `days`, `date`, `tz` or `once` alone do not make one.
  if (!when.every_minutes && !when.at && !when.cron) return std::nullopt;
  if (auto days = input.find("days"); days != input.end() && days->is_array()) {
    for (const auto& day : *days) {
      // Items that are not texts are skipped; the names themselves are not judged here.
      if (day.is_string()) when.days.push_back(day.get<std::string>());
    }
  }
  when.date = non_empty(text_of(input, "date"));
  when.tz = non_empty(text_of(input, "tz"));
  // A new schedule passes the caller's zone. A change passes none, so the gap remains and the
  // stored zone can be kept.
  if (!when.tz) when.tz = default_zone;
  when.once = is_true(input, "once");
  return when;
}

namespace {

// Any other text counts as absent, so a new schedule is created without an explicit choice and a
// change leaves the stored one.
std::optional<IfMissed> if_missed_of(const Json& input) {
  auto text = text_of(input, "if_missed");
  if (text == "once") return IfMissed::once;
  if (text == "skip") return IfMissed::skip;
  return std::nullopt;
}

// ---- Answers ----

Json answer_object(Orchestrator& orch, const ScheduleRecord& schedule) {
  Json next = nullptr;
  // `next` is JSON null when there is no text for a next run, so the key is present in every
  // answer.
  if (auto text = schedule_next_text(schedule, orch.now_ms()); text && !text->empty()) next = *text;
  Json answer = Json::object();
  answer["schedule"] = schedule.id;
  answer["agent"] = schedule.agent;
  answer["objective"] = schedule.task.objective;
  answer["when"] = schedule.says;
  answer["tz"] = schedule.when.tz ? Json(*schedule.when.tz) : Json(nullptr);
  answer["next"] = std::move(next);
  answer["paused"] = schedule.paused;
  return answer;
}

// What one tool call works with. It mostly holds references and a view into the arguments of
// schedule_tool_call, so it must not outlive that call.
struct Call {
  const ScheduleToolContext& context;
  const ScheduleToolServices& services;
  std::string_view action;
  Orchestrator& orch;

  // Returns only the error side, which converts to the result of any function here that fails with
  // a ToolError, whatever its value type.
  std::unexpected<ToolError> refuse(std::string message) const {
    return std::unexpected(ToolError::bad_input(std::string(action), std::move(message)));
  }
  // Adds the schedules the caller can see, so it can pick a valid id for its next attempt.
  std::unexpected<ToolError> refuse_with_list(const std::string& message) const {
    return refuse(fmt::format("{}. {}", message, visible_schedules_text(context)));
  }

  // A chat may act only on the schedules it sees.
  std::optional<std::unexpected<ToolError>> check_visible(const std::string& id) const {
    // An empty result means allowed. Without a chat agent nothing is hidden, and an unknown id is
    // left for the operation to refuse.
    if (!context.chat_agent) return std::nullopt;
    for (const auto& schedule : visible_schedules(context)) {
      if (schedule.id == id) return std::nullopt;
    }
    // An id that exists but is not visible gets the same words as one that does not exist, so the
    // answer does not reveal other schedules.
    return refuse(fmt::format("no schedule {}. {}", id, visible_schedules_text(context)));
  }

  // Runs set from a chat are at most once an hour, also where a pattern
  // tightens after its first runs or a change makes it more frequent.
  std::optional<std::unexpected<ToolError>> check_chat_rate(const When& checked) const {
    // Expects a timing that has already passed `checked`. Callers outside a chat are not limited
    // here.
    if (!context.chat_agent) return std::nullopt;
    if (auto rate = chat_timing_check(checked, orch.now_ms()); !rate) return refuse(rate.error());
    return std::nullopt;
  }

  // The zone named by the context comes first, then the computer's. The result can still be absent
  // when the computer's zone has no name.
  std::optional<std::string> caller_zone() const {
    if (context.time_zone) return context.time_zone;
    return computer_zone_name();
  }
};

// The hook may be unset; that is reported as a refusal, because calling an empty hook would fail.
std::expected<void, OrchError> end_schedule_agent(const Call& call, const std::string& agent) {
  if (!call.services.end_agent) return std::unexpected(orch_refusal("agents cannot be ended here"));
  return call.services.end_agent(call.orch, agent);
}

// A terminated agent may still have a record, so finding the name is not enough.
bool agent_usable(Orchestrator& orch, const std::string& name) {
  const auto agent = orch.agents().get(name);
  return agent && agent->state != AgentState::terminated;
}

// The agent a new schedule's runs go to when none is named: a spec taking the
// chat agent's own settings with it as parent, or one from the name alone.
std::expected<std::string, ToolError> make_schedule_agent(const Call& call, const std::string& objective) {
  AgentSpec spec;
  spec.name = schedule_agent_name(call.orch, objective);
  spec.role = "does a scheduled task: " + clip_trimmed(objective, 80);
  if (call.context.chat_agent) {
    // If the chat agent has no record any more, the spec with just a name and a role stays in use.
    // The name and role are moved into the child's spec, which then replaces this one.
    if (auto maker = call.orch.agents().get(*call.context.chat_agent)) {
      spec = agent_spec_for_child(*maker, std::move(spec.name), std::move(spec.role), "", "");
    }
  }
  if (!call.services.make_agent) return std::unexpected(ToolError::tool("agents cannot be made here"));
  // Taken before make_agent and held until the function returns, so the making happens under the
  // orchestrator's agent tool lock.
  auto held = call.orch.agent_tool_lock().acquire({});
  auto made = call.services.make_agent(call.orch, std::move(spec));
  if (!made) return std::unexpected(ToolError::tool(made.error().full_text()));
  // The name comes from the record that was made, since the spec has been moved away.
  return made->name;
}

// Every refusal that can be decided from the input and the current state comes before
// make_schedule_agent, because making an agent leaves something behind that would have to be ended
// again.
std::expected<Json, ToolError> new_schedule(const Call& call, const Json& input) {
  auto timing = schedule_input_timing(input, call.caller_zone());
  if (!timing) return call.refuse("say when: at (HH:MM, with days or a date), every_minutes, or cron");
  const auto if_missed = if_missed_of(input);
  const auto overlap = flag_of(input, "overlap");
  const std::string objective = trimmed_or_empty(input, "objective");
  if (objective.empty()) return call.refuse("an objective is required");
  const std::string to = trimmed_or_empty(input, "to");
  const auto& chat_agent = call.context.chat_agent;
  // A chat agent may name only itself; other callers may name any agent that is not terminated.
  // For a chat agent `writer`, `"to": "editor"` is refused even if `editor` exists.
  if (!to.empty() && ((chat_agent && to != *chat_agent) || !agent_usable(call.orch, to))) {
    if (chat_agent) {
      return call.refuse(
          fmt::format("you may schedule work for yourself (`{}`), or leave `to` out for an agent of its own", *chat_agent));
    }
    return call.refuse(fmt::format("no agent named `{}`. {}", to, agents_text(call.orch)));
  }
  if (chat_agent) {
    if (!call.context.chat) return call.refuse("this turn has no chat");
    // Counts what the chat agent sees, so schedules run by agents made for it use up the limit as
    // well as its own.
    if (visible_schedules(call.context).size() >= kChatScheduleLimit) {
      return call.refuse(fmt::format("{} keeps at most {} schedules; stop one first. {}", *chat_agent,
                                     kChatScheduleLimit, visible_schedules_text(call.context)));
    }
  }
  // The checked copy serves the tests that follow; schedule_create receives the timing as it was
  // read.
  auto checked = timing->checked(call.orch.now_ms());
  if (!checked) return call.refuse(checked.error());
  // No next run means that all its times are over, for example a single run on a date in 2020.
  // Such a schedule would be stored and never fire.
  if (!schedule_next_run_ms(*checked, call.orch.now_ms())) {
    return call.refuse(fmt::format("{} has passed; give a time still to come", schedule_describe(*checked)));
  }
  if (auto refused = call.check_chat_rate(*checked)) return *refused;

  std::string agent = to;
  const bool own_agent = to.empty();
  // QIV_TRY leaves with the error if no agent could be made; nothing has been stored by then.
  if (own_agent) agent = QIV_TRY(make_schedule_agent(call, objective));
  TaskSpec task;
  task.objective = objective;
  task.context = trimmed_or_empty(input, "context");
  // `report_to` is set for any caller with a chat, `reply` only for a chat agent.
  // visible_schedules later relies on `reply` to recognise what a chat agent scheduled for itself.
  task.report_to = call.context.chat;
  task.reply = chat_agent.has_value();
  auto created = schedule_create(call.orch, agent, std::move(task), *timing, ScheduleOptions{if_missed, overlap, std::nullopt});
  if (!created) {
    // Ends only an agent made a moment ago, never one the caller named. A failure to end it is
    // just logged, so the caller still gets the reason the schedule was refused.
    if (own_agent) {
      if (auto ended = end_schedule_agent(call, agent); !ended) {
        log::warn(kScheduleToolLog, "could not end the agent made for a refused schedule",
                  {{"agent", agent}, {"error", ended.error().message}});
      }
    }
    return call.refuse(created.error().message);
  }
  ScheduleRecord schedule = std::move(*created);
  if (own_agent) {
    // The mark is set in the orchestrator and repeated on the local copy, which was taken before
    // it. It later decides who sees the schedule and whether its agent is ended with it.
    schedule_mark_own_agent(call.orch, schedule.id);
    schedule.own_agent = true;
  }
  return answer_object(call.orch, schedule);
}

// Applies up to three steps in order: the edit, then a resume, then a run, so a run asked for in
// the same call comes after the new values are in. The visibility check comes first because the
// operations themselves are not told who is asking.
std::expected<Json, ToolError> change_schedule(const Call& call, const std::string& id, const Json& input) {
  if (auto hidden = call.check_visible(id)) return *hidden;
  ScheduleChange change;
  // No default zone is passed: filling in the caller's would move a schedule held in Europe/Madrid
  // to another zone when only its hour was to change.
  change.when = schedule_input_timing(input, std::nullopt);
  change.if_missed = if_missed_of(input);
  change.overlap = flag_of(input, "overlap");
  change.objective = non_empty(text_of(input, "objective"));
  // Read without non_empty, unlike the objective: an empty text is a real change that clears the
  // context, whereas a blank objective counts as not given.
  if (auto context = input.find("context"); context != input.end() && context->is_string()) {
    change.context = context->get<std::string>();
  }
  if (change.when && call.context.chat_agent) {
    // The rate is judged in the zone the change will keep.
    When judged = *change.when;
    // An interval has no wall-clock time and needs no zone for this check. For the others the
    // stored zone is filled into the copy only; `change.when` stays without one.
    if (!judged.tz && !judged.every_minutes) {
      if (auto held = call.orch.schedules().get(id)) judged.tz = held->when.tz;
    }
    // A timing that fails the check is not refused at this point but goes on to schedule_edit.
    if (auto checked = judged.checked(call.orch.now_ms())) {
      if (auto refused = call.check_chat_rate(*checked)) return *refused;
    }
  }
  // Called even when the input asks only for a resume or a run; the change is then empty, and the
  // returned record supplies the answer.
  auto edited = schedule_edit(call.orch, id, std::move(change));
  if (!edited) return call.refuse_with_list(edited.error().message);
  ScheduleRecord schedule = std::move(*edited);
  // Looks at the record after the edit; asking to resume a schedule that is not paused does
  // nothing.
  if (is_true(input, "resume") && schedule.paused) {
    auto resumed = schedule_resume(call.orch, id);
    if (!resumed) return call.refuse(resumed.error().message);
    schedule = std::move(*resumed);
  }
  Json answer = answer_object(call.orch, schedule);
  if (is_true(input, "run_now")) {
    auto run = schedule_run(call.orch, call.services.runs, id);
    if (!run) return call.refuse(run.error().message);
    answer["run"] = *run;
  }
  // Worked out last, so that it reflects a run started just above.
  answer["state"] = schedule_state_label(scheduled_run_state(call.orch, schedule));
  return answer;
}

// Whether an agent made for a schedule still has work once the schedule is
// gone: another schedule names it, or it is running.
bool own_agent_still_needed(Orchestrator& orch, const std::string& agent) {
  // Must be called after the schedule was removed. Before that, the schedule itself would still be
  // in the list and its agent would always count as needed.
  for (const auto& schedule : schedules_list(orch)) {
    if (schedule.agent == agent) return true;
  }
  auto record = orch.agents().get(agent);
  // Either sign of work is enough: entries in `running` or the running state. An agent without a
  // record counts as not needed.
  return record && (!record->running.empty() || record->state == AgentState::running);
}

std::expected<Json, ToolError> unschedule_call(const Call& call, const Json& input) {
  const std::string id = trimmed_or_empty(input, "schedule");
  if (auto hidden = call.check_visible(id)) return *hidden;
  // Pausing returns early, so the schedule and an agent made for it both stay for a later resume.
  if (is_true(input, "pause")) {
    auto paused = schedule_pause(call.orch, id);
    if (!paused) return call.refuse_with_list(paused.error().message);
    Json answer = answer_object(call.orch, *paused);
    answer["paused"] = true;
    return answer;
  }
  auto removed = unschedule(call.orch, id);
  if (!removed) return call.refuse_with_list(removed.error().message);
  // Uses the removed record, since the list no longer holds it. An agent that the caller had named
  // is left alone; only one made for the schedule is ended.
  if (removed->own_agent && !own_agent_still_needed(call.orch, removed->agent)) {
    if (auto ended = end_schedule_agent(call, removed->agent); !ended) return call.refuse_with_list(ended.error().message);
  }
  Json answer = answer_object(call.orch, *removed);
  answer["stopped"] = true;
  return answer;
}

}  // namespace

// The entry point for both actions. The context must carry an orchestrator, as the pointer is
// dereferenced without a test.
std::expected<Json, ToolError> schedule_tool_call(const ScheduleToolContext& context,
                                                  const ScheduleToolServices& services, std::string_view action,
                                                  const Json& input) {
  if (action != kScheduleAction && action != kUnscheduleAction) {
    return std::unexpected(ToolError::unknown_action(std::string(action)));
  }
  const Json empty = Json::object();
  // Input such as null or an array is treated as an empty object and ends in an ordinary refusal,
  // for example "say when". `empty` is a named object because `object` may refer to it for the
  // rest of the call.
  const Json& object = input.is_object() ? input : empty;
  const Call call{context, services, action, *context.orchestrator};
  if (action == kUnscheduleAction) return unschedule_call(call, object);
  const std::string id = trimmed_or_empty(object, "schedule");
  // The id alone decides between creating and changing, so a blank id creates.
  if (id.empty()) return new_schedule(call, object);
  return change_schedule(call, id, object);
}

// A chat agent sees two kinds: schedules that run as itself and answer it, and schedules whose own
// agent has it as parent. A caller without a chat agent sees all of them.
std::vector<ScheduleRecord> visible_schedules(const ScheduleToolContext& context) {
  Orchestrator& orch = *context.orchestrator;
  auto all = schedules_list(orch);
  if (!context.chat_agent) return all;
  const std::string& mine = *context.chat_agent;
  std::vector<ScheduleRecord> visible;
  for (auto& schedule : all) {
    // Without the test of `reply`, a chat agent would also see work that somebody else scheduled
    // for it.
    bool ours = schedule.agent == mine && schedule.task.reply;
    if (!ours && schedule.own_agent) {
      auto agent = orch.agents().get(schedule.agent);
      // The link runs through the agent's record, so the schedule is hidden from the chat agent if
      // that record is gone.
      ours = agent && agent->spec.parent == mine;
    }
    if (ours) visible.push_back(std::move(schedule));
  }
  return visible;
}

std::string visible_schedules_text(const ScheduleToolContext& context) {
  return schedules_text(*context.orchestrator, visible_schedules(context));
}

std::string agents_text(Orchestrator& orch) {
  // Listed oldest created first, then by name.
  std::vector<AgentRecord> agents = orch.agents().list();
  // Terminated agents cannot be given work, so they are not offered. Erasing keeps the order of
  // the rest.
  std::erase_if(agents, [](const AgentRecord& a) { return a.state == AgentState::terminated; });
  if (agents.empty()) return "There are no agents yet; create one first.";
  std::string text;
  for (const auto& agent : agents) {
    const auto role = trim_unicode_whitespace(agent.spec.role);
    // The role stands in brackets only when it is not blank, as in "Agents: writer (drafts texts);
    // editor."
    text += (text.empty() ? "" : "; ") + (role.empty() ? agent.name : fmt::format("{} ({})", agent.name, role));
  }
  return "Agents: " + text + ".";
}

// Builds a readable name from the first three words of at least three bytes, in lower case, joined
// by hyphens and cut to 24 characters. "Review the open requests" gives `review-the-open`; if that
// is taken, `review-the-open-2`.
std::string schedule_agent_name(Orchestrator& orch, std::string_view objective) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  // Closes the word that began at `start`, if one is open. Short words are dropped without using
  // up one of the three places. Length is counted in bytes, so a word with accented letters counts
  // for more than its characters.
  auto take = [&](std::size_t end) {
    if (in_word && end - start >= 3 && words.size() < 3) words.push_back(to_lower_full(objective.substr(start, end - start)));
    in_word = false;
  };
  utf8::for_each_char(objective, [&](const utf8::Char& c) {
    if (c.valid && runtime::harness::is_word_char(c.cp)) {
      // `start` is set only at the first character of a word; later ones just extend it.
      if (!in_word) start = c.offset;
      in_word = true;
    } else {
      take(c.offset);
    }
  });
  // The text may end inside a word. Without this call "check mail" would lose `mail`.
  take(objective.size());
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : "-") + word;
  std::string base;
  std::size_t chars = 0;
  utf8::for_each_char(joined, [&](const utf8::Char& c) {
    // Returning false stops the walk after 24 characters. Copying whole characters keeps a
    // multi-byte one from being split.
    if (chars++ == 24) return false;
    base += joined.substr(c.offset, c.size);
    return true;
  });
  while (!base.empty() && base.back() == '-') base.pop_back();
  // Reached with nothing left when no word was long enough, as for "do it". Hyphens stranded at
  // the end by the cut are already gone.
  if (base.empty()) base = "scheduled";
  std::set<std::string, std::less<>> taken;
  // Terminated agents are not filtered out here, so a name still in the list is not given out
  // again.
  for (auto& agent : orch.agents().list()) taken.insert(std::move(agent.name));
  if (!taken.contains(base)) return base;
  // Ends because the set of taken names is finite. The number is added after the cut, so the full
  // name may exceed 24 characters.
  for (std::uint64_t n = 2;; ++n) {
    std::string name = fmt::format("{}-{}", base, n);
    if (!taken.contains(name)) return name;
  }
}

std::string schedule_today_line(const ScheduleToolContext& context) {
  // Every chat's tools read the line several times a turn. The zone found for
  // a name and the line written for a zone's day are kept: the database's
  // zone of a name never changes while the program runs, and the line says
  // nothing but the day and the zone's name.
  struct Kept {
    // Guards all the other members. It is held only for short reads and writes, never during the
    // zone lookup.
    std::mutex mutex;
    std::string asked;
    // The zone found for `asked`. Only the latest name is kept, so callers in different zones
    // replace each other's entry.
    std::optional<tz::Zone> zone;
    std::string shown;
    tz::CivilDate date;
    std::string line;
  };
  // Never deleted, so threads still running while the program exits cannot meet a destroyed mutex.
  // The language makes the first initialisation happen once, even with several threads.
  static auto& kept = *new Kept;
  const std::optional<std::string> name = context.time_zone ? context.time_zone : computer_zone_name();
  std::optional<tz::Zone> zone;
  if (name) {
    {
      const std::lock_guard lock(kept.mutex);
      if (kept.zone && kept.asked == *name) zone = kept.zone;
    }
    if (!zone) {
      // Looked up without the lock, so other threads do not wait for it. Two threads may both look
      // up the same name; the later one just stores the same zone again.
      zone = tz::find_zone(*name);
      const std::lock_guard lock(kept.mutex);
      if (zone) {
        kept.asked = *name;
        kept.zone = zone;
      }
    }
  }
  // Used when there is no name or the database does not know it. Nothing is kept for an unknown
  // name, so the next call looks it up again.
  if (!zone) zone = tz::computer_zone();
  const auto local = zone->local(static_cast<std::int64_t>(context.orchestrator->now_ms()));
  // A view into the name held by `zone`, which lives to the end of the function; it is copied
  // before it goes into `kept`.
  const std::string_view shown = zone->name() ? std::string_view(*zone->name()) : std::string_view("local time");
  {
    const std::lock_guard lock(kept.mutex);
    // The kept line holds until the day changes in that zone. An empty line means that nothing has
    // been written yet, so the initial date is not compared.
    if (!kept.line.empty() && kept.shown == shown && kept.date == local.date) return kept.line;
  }
  std::string line =
      fmt::format("Today: {} {} ({}).", tz::weekday_abbrev(local.weekday), tz::write_date(local.date), shown);
  const std::lock_guard lock(kept.mutex);
  // Name, day and line are replaced under one lock, so a reader cannot get the line of one zone
  // with the day of another.
  kept.shown = std::string(shown);
  kept.date = local.date;
  kept.line = line;
  return line;
}

std::vector<runtime::ActionDescriptor> schedule_tool_descriptors(const ScheduleToolContext& context,
                                                                 bool offer_schedule, bool offer_unschedule) {
  // Gathers only the texts that will be shown: an action that is not offered costs neither a zone
  // lookup nor a pass over the schedules.
  const ScheduleTexts texts{offer_schedule ? schedule_today_line(context) : std::string(),
                            offer_unschedule ? visible_schedules_text(context) : std::string()};
  return schedule_tool_descriptors(context, offer_schedule, offer_unschedule, texts);
}

std::vector<runtime::ActionDescriptor> schedule_tool_descriptors(const ScheduleToolContext& context,
                                                                 bool offer_schedule, bool offer_unschedule,
                                                                 const ScheduleTexts& texts) {
  std::vector<runtime::ActionDescriptor> descriptors;
  if (offer_schedule) {
    // Tells the caller where results go and follows new_schedule: a chat agent gets replies, a
    // chat without one gets posts, and with neither nothing is added.
    std::string note;
    if (context.chat_agent) {
      note = "; each run's answer arrives in this chat as your next message";
    } else if (context.chat) {
      note = "; its result is posted in this chat";
    }
    auto d = runtime::ActionDescriptor::make(
        std::string(kScheduleAction),
        fmt::format("do work on its own at set times (every weekday at 09:00, the 1st of each month, every 30 "
                    "minutes) or once later (tomorrow at 9, in 2 hours). Each run is a new task{}. With `schedule`, "
                    "change, resume or run now one of those listed under {}. {}",
                    note, kUnscheduleAction, texts.today),
        context.auto_approve ? RiskTier::observe : RiskTier::mutate);
    // `auto_approve` acts twice: it lowers the risk tier from mutate to observe above, and it
    // turns off asking each time here.
    d.ask_each_time = !context.auto_approve;
    d.reuse = runtime::Reuse::volatile_;
    d.ends_with_short_reply = true;
    // Leaves out the description key when the text is empty, for keys whose name says enough.
    auto prop = [](std::string_view type, std::string_view description) {
      Json p = Json::object();
      p["type"] = type;
      if (!description.empty()) p["description"] = description;
      return p;
    };
    Json days = Json::object();
    days["type"] = "array";
    days["items"] = Json::object({{"type", "string"}});
    days["description"] = "with at: mon..sun, weekdays, weekends";
    Json if_missed = Json::object();
    if_missed["type"] = "string";
    // The same two words that if_missed_of accepts; a new choice has to be added in both places.
    if_missed["enum"] = Json::array({"once", "skip"});
    if_missed["description"] = "a run missed while off: run once when back (default) or skip";
    Json properties = Json::object();
    properties["schedule"] = prop("string", "id (s-…) of one to change; leave out for a new one");
    properties["to"] = prop("string", "an agent; default: one of its own");
    properties["objective"] =
        prop("string", "what each run does, complete: it does not see this chat (files, places, what to leave)");
    properties["context"] = prop("string", "");
    properties["at"] = prop("string", "HH:MM");
    properties["days"] = std::move(days);
    properties["date"] = prop("string", "with at: YYYY-MM-DD, one run");
    properties["every_minutes"] = prop("integer", "instead of at; 5 or more");
    properties["cron"] = prop("string", "instead of at: minute hour day month weekday");
    properties["tz"] = prop("string", "IANA zone, only if the person names another");
    properties["once"] = prop("boolean", "");
    properties["if_missed"] = std::move(if_missed);
    properties["overlap"] = prop("boolean", "run even while the last one is going");
    properties["resume"] = prop("boolean", "");
    properties["run_now"] = prop("boolean", "");
    // No `required` list, because the same action creates and changes: an objective is needed only
    // for a new schedule, and new_schedule refuses without one.
    d.input_schema = Json::object();
    d.input_schema["type"] = "object";
    d.input_schema["properties"] = std::move(properties);
    descriptors.push_back(std::move(d));
  }
  if (offer_unschedule) {
    // The risk tier is observe whatever `auto_approve` says, unlike for the schedule action. The
    // description ends with the visible schedules, which is where the caller finds the ids.
    auto d = runtime::ActionDescriptor::make(
        std::string(kUnscheduleAction),
        "stop a scheduled task, or pause it to resume later. Runs already done keep their results. " +
            texts.schedules,
        RiskTier::observe);
    d.reuse = runtime::Reuse::volatile_;
    d.ends_with_short_reply = true;
    d.input_schema = Json::object();
    d.input_schema["type"] = "object";
    // Here the id is required, since both stopping and pausing act on an existing schedule.
    d.input_schema["required"] = Json::array({"schedule"});
    Json properties = Json::object();
    properties["schedule"] = Json::object({{"type", "string"}, {"description", "its id, s-…"}});
    properties["pause"] =
        Json::object({{"type", "boolean"}, {"description", "keep it, run nothing until resumed (default false: stop it)"}});
    d.input_schema["properties"] = std::move(properties);
    descriptors.push_back(std::move(d));
  }
  return descriptors;
}

}  // namespace qiv::orchestrate
