/*
 * Turns JSON params into operations on a chat and shapes the outcome back into JSON. The `chat_`
 * arms that concern one existing chat find it from `session`, while the workspace calls use the
 * current chat, with steer and cancel also accepting a named one. Changes to a session keep one
 * order: lock, change, refresh the view under the lock, then build the summary once the lock is
 * released. A failed step returns its error at once, so later steps do not run. Approvals split on
 * the type of `id`: a number goes to a chat's pending approval, a text to a waiting question.
 */
#include "qiv/ui/chat/chat_calls.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "qiv/connect/keys/key_calls.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/orchestrate/ops/queries.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_executions.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/ui/chat/context_preview.hpp"
#include "qiv/ui/chat/context_view.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/send.hpp"
#include "qiv/ui/chat/summary.hpp"
#include "qiv/ui/chat/transcript.hpp"
#include "qiv/ui/chat/turn_trace.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

CallResult fail(std::string text) { return std::unexpected(std::move(text)); }

// A turn number: a number beyond 32 bits is taken by its low bits.
std::optional<std::uint32_t> turn_number(const Params& p, std::string_view key) {
  // For example, 4294967298 (2^32 + 2) becomes turn 2. An absent key stays empty rather than
  // becoming 0, so the callee can tell "no turn given" from a number.
  return p.count(key).transform([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
}

Json trace_value(const std::optional<orchestrate::Trace>& trace) {
  // Having no trace is an answer, not an error: it is written as JSON null.
  return trace ? rec::write_value(*trace) : Json();
}

// Passes a failed result's error on whatever its value type. The error is moved out, so `result`
// must not be read afterwards, and it must hold an error when this is called.
template <typename T, typename E>
CallResult error_of(std::expected<T, E>& result) {
  return std::unexpected(std::move(result).error());
}

// Runs `change` on the chat's locked session, refreshes its views and
// answers its summary value.
template <typename F>
CallResult change_chat(Host& host, ChatHandle& chat, std::stop_token stop, F&& change) {
  {
    // `change_chat` does not test for a running turn itself; callers that need an idle chat check
    // before calling it.
    auto lock = chat.lock_session(std::move(stop));
    if (!lock) return fail(std::string(kCallStopped));
    // A failed change returns before the refresh, so the chat's views keep what they showed
    // before.
    if (auto done = std::forward<F>(change)(lock->session()); !done) return error_of(done);
    refresh_changed_chat(host, chat, lock->session());
  }
  return chat_summary_value(host, chat);
}

// The chat a workspace steer or cancel acts on.
std::shared_ptr<ChatHandle> chosen_chat(const CallContext& call, const Params& p) {
  const std::string session = p.text("session");
  // An empty session and one that does not resolve both fall through to the current chat.
  // `chat_steer` and `chat_cancel` answer an error for an unresolved session instead.
  if (!session.empty()) {
    if (auto chat = call.chats.resolve(session)) return chat;
  }
  return call.chats.current();
}

}  // namespace

CallResult chat_send(const ChatCallServices&, Host& host, const Json& params, const std::string& session,
                     std::stop_token stop) {
  // The session is passed as a value even when empty, where `workspace_send` passes nullopt; that
  // is how `send_message` tells a chat call from a workspace one.
  return send_message(host, params, session, std::move(stop));
}

CallResult chat_steer(const ChatCallServices&, const CallContext& call, const Json& params, const std::string& session,
                      std::stop_token) {
  const Params p(params);
  std::string text = p.text("text");
  auto chat = call.chats.resolve(session);
  // A session that does not resolve gets the same answer as an idle chat, so the caller has one
  // case to handle.
  if (!chat) return fail("no turn is running");
  if (auto done = steer_chat(*chat, std::move(text)); !done) return error_of(done);
  return Json{{"queued", true}};
}

CallResult chat_cancel(const ChatCallServices&, const CallContext& call, const Json&, const std::string& session,
                       std::stop_token) {
  auto chat = call.chats.resolve(session);
  if (!chat) return fail("no turn is running");
  // Three outcomes are kept apart: an error, false when there was no turn to cancel, and true when
  // one was cancelled.
  auto cancelled = cancel_chat(*chat);
  if (!cancelled) return error_of(cancelled);
  if (!*cancelled) return fail("no turn is running");
  return Json::object();
}

CallResult chat_approve(const ChatCallServices&, const CallContext& call, const Json& params,
                        const std::string& session, std::stop_token) {
  const Params p(params);
  auto decision = p.typed<runtime::ApprovalDecision>("decision");
  if (!decision) return error_of(decision);
  // An absent or unreadable id goes on as 0, leaving the check and the approval below to judge it.
  const std::uint64_t id = p.count("id").value_or(0);
  // The runtime that holds a chat placed here answers its approvals.
  if (auto may = approval_answerer_check(call, id, p.flag("_person")); !may) return error_of(may);
  // The session goes along with the number here; `workspace_approve` uses `approve_any`, which
  // takes no session.
  if (auto done = approve_in_chat(call, id, *decision, session); !done) return error_of(done);
  return Json::object();
}

CallResult chat_rename(const ChatCallServices&, Host& host, const Json& params, const std::string& session,
                       std::stop_token stop) {
  const Params p(params);
  auto chat = find_chat(host, session, p.text("model"), false, stop);
  if (!chat) return error_of(chat);
  // Tested before `change_chat`, which would otherwise apply the title in the middle of a turn.
  if ((*chat)->is_turn_running()) return fail("this chat is working; rename it when it finishes");
  const std::string title = p.text("title");
  return change_chat(host, **chat, stop, [&](ChatSession& s) { return rename_session(s, title); });
}

CallResult chat_execution_mode(const ChatCallServices&, Host& host, const Json& params, const std::string& session,
                               std::stop_token stop) {
  const Params p(params);
  auto chat = find_chat(host, session, p.text("model"), false, stop);
  if (!chat) return error_of(chat);
  auto mode = p.typed<ExecutionMode>("mode");
  if (!mode) return error_of(mode);
  const std::uint64_t revision = p.count("revision").value_or(0);
  {
    // Whether the chat can be changed now is left to `lock_idle_session`, whose error is passed
    // on, so there is no separate `is_turn_running` test as in `chat_rename`. The mode is set and
    // the views refreshed under this same lock.
    auto lock = lock_idle_session(**chat, std::move(stop));
    if (!lock) return error_of(lock);
    if (auto done = set_execution_mode(lock->session(), revision, *mode); !done) return error_of(done);
    refresh_changed_chat(host, **chat, lock->session());
  }
  return chat_summary_value(host, **chat);
}

CallResult chat_model(const ChatCallServices&, Host& host, const Json& params, const std::string& session,
                      std::stop_token stop) {
  const Params p(params);
  auto chat = find_chat(host, session, p.text("model"), false, stop);
  if (!chat) return error_of(chat);
  if ((*chat)->is_turn_running()) return fail(std::string(kAgentWorking));
  const std::string spec = p.text("spec");
  // Unlike `host_change_model`, this answers the plain summary, with no notice about the chosen
  // model.
  return change_chat(host, **chat, stop, [&](ChatSession& s) -> std::expected<void, UiError> {
    if (auto changed = s.change_model(spec); !changed) return std::unexpected(std::move(changed).error());
    return {};
  });
}

CallResult chat_context(const ChatCallServices&, const CallContext& call, const Json& params,
                        const std::string& session, std::stop_token stop) {
  auto chat = find_chat(call, session, Params(params).text("model"), false, stop);
  if (!chat) return error_of(chat);
  auto view = chat_context_view(call, **chat, std::move(stop));
  if (!view) return error_of(view);
  return rec::write_value(*view);
}

CallResult chat_new(const ChatCallServices&, Host& host, const Json& params, const std::string&, std::stop_token stop) {
  const Params p(params);
  const std::string origin = p.text("origin");
  // A carrier that knows the calling runtime stamps it; a caller cannot
  // place work here in another runtime's name.
  if (claims_another_origin(params, origin)) {
    return fail("a chat placed here comes from the runtime that asks, not `" + origin + "`");
  }
  // The project is settled before the chat is opened, so a failure here leaves no new chat behind.
  auto project = held_origin_project(host.store(), origin, p.text("origin_project"), p.text("name"));
  if (!project) return error_of(project);

  ChatOpening opening;
  opening.project = project->id;
  auto chat = host.open_chat(opening);
  if (!chat) return error_of(chat);
  {
    // The model is changed and the view refreshed before the chat is kept and its id answered, so
    // the caller's first summary already shows the chosen model.
    auto lock = (*chat)->lock_session(stop);
    if (!lock) return fail(std::string(kCallStopped));
    // With no model given, the chat stays on the one it opened with. A rejected model ends the
    // call before `keep`.
    if (const std::string model = p.text("model"); !model.empty()) {
      if (auto changed = lock->session().change_model(model); !changed) return error_of(changed);
    }
    (*chat)->refresh_view(lock->session());
  }
  const std::string id = (*chat)->session_id();
  // The chat is kept under its id before that id is answered, so the caller learns the id once the
  // chat is registered.
  host.chats().keep(id, *chat);
  Json out = Json::object();
  out["session"] = id;
  out["project"] = Json{{"id", project->id}, {"name", project->name}};
  out["summary"] = chat_summary_value(host, **chat);
  return out;
}

CallResult chat_read(const ChatCallServices& services, const CallContext& call, const Json& params,
                     const std::string& session, std::stop_token stop) {
  const Params p(params);
  auto chat = find_chat(call, session, p.text("model"), false, stop);
  if (!chat) return error_of(chat);
  const auto before = turn_number(p, "before");
  // Without a limit, 30 is passed to `conversation_page`.
  const std::uint64_t limit = p.count("limit").value_or(30);

  // The live part first: a turn that ends after this is in the transcript
  // read below, and one that starts after it reaches the reader as events
  // above `seq`; read the other way round, a turn ending in between would
  // be in neither.
  const std::string id = (*chat)->session_id();
  // The order allows an overlap but no gap: a turn that ends between the two reads can show up
  // both in these events and in the transcript.
  auto live = call.hub->session_events(id);
  const auto running = (*chat)->running_input();

  if (services.before_transcript) services.before_transcript();
  auto page = conversation_page(call.store, id, before, limit);
  if (!page) return error_of(page);
  // A supplied `transcript_entries` replaces the standard rows entirely; both work from the same
  // page.
  auto transcript = services.transcript_entries ? services.transcript_entries(*page)
                                                : full_transcript_rows(*page, call.store, call.turn_services.labels);
  if (!transcript) return error_of(transcript);

  Json out = Json::object();
  out["summary"] = chat_summary_value(call, **chat);
  out["transcript"] = std::move(*transcript);
  out["running"] = running ? Json(*running) : Json();
  Json events = Json::array();
  // The snapshot holds its events by pointer, so they are dereferenced and copied into the answer.
  for (const auto& event : live.events) events.push_back(*event);
  out["live"] = std::move(events);
  // This is the number of the snapshot taken above, not the latest one. If the snapshot ended at
  // 40 and event 41 came while the transcript was read, the reader continues above 40 and still
  // gets 41. Sending a fresher number here would lose that event.
  out["seq"] = live.seq;
  out["approvals"] = chat_approvals(call, id);
  return out;
}

CallResult chat_trace(const ChatCallServices&, const CallContext& call, const Json& params, const std::string& session,
                      std::stop_token stop) {
  const Params p(params);
  auto chat = find_chat(call, session, p.text("model"), false, stop);
  if (!chat) return error_of(chat);
  auto trace = chat_turn_trace(call.store, **chat, turn_number(p, "index"), std::move(stop));
  if (!trace) return error_of(trace);
  return trace_value(*trace);
}

CallResult chat_subscription_usage(const ChatCallServices&, const CallContext&, const Json&, const std::string&,
                                   std::stop_token) {
  // The snapshot takes no chat or params, so the answer does not depend on the session named.
  // `try_write_value` reports a failed conversion as an error, which is passed on.
  auto written = rec::try_write_value(model::usage_snapshot());
  if (!written) return std::unexpected(std::move(written).error());
  return std::move(*written);
}

CallResult chat_key(const ChatCallServices& services, const CallContext&, const Json& params, const std::string&,
                    std::stop_token stop) {
  // The store is lent as a raw pointer for this call, null when this runtime keeps no keys;
  // `chat_key_call` has to answer that case.
  return connect::chat_key_call(services.api_keys.get(), params, std::move(stop));
}

std::function<std::expected<Json, UiError>(std::stop_token)> offered_model_rows() { return offered_model_rows({}); }

std::function<std::expected<Json, UiError>(std::stop_token)> offered_model_rows(model::ProviderRowsContext rows) {
  // The context is moved into the closure, so the returned function does not depend on the
  // caller's object. It is passed on unmoved at each call, which lets the same function be called
  // repeatedly.
  return [rows = std::move(rows)](std::stop_token stop) -> std::expected<Json, UiError> {
    return model::backends_json(model::api_key_provider_rows(rows, std::move(stop)));
  };
}

CallResult chat_models(const ChatCallServices& services, const CallContext&, const Json&, const std::string&,
                       std::stop_token stop) {
  // `model_rows` must hold a function, as its default does; calling an empty `std::function`
  // throws.
  return services.model_rows(std::move(stop));
}

CallResult workspace_send(Host& host, const Json& params, std::stop_token stop) {
  return send_message(host, params, std::nullopt, std::move(stop));
}

CallResult workspace_steer(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  std::string text = p.text("text");
  // The temporary shared pointer from `chosen_chat` lives until the whole expression ends, so the
  // chat stays alive while it is steered.
  if (auto done = steer_chat(*chosen_chat(call, p), std::move(text)); !done) return error_of(done);
  return Json{{"queued", true}};
}

CallResult workspace_cancel(const CallContext& call, const Json& params, std::stop_token) {
  // The boolean is not looked at: when there was no turn to cancel, this still answers an empty
  // object, where `chat_cancel` answers an error.
  auto cancelled = cancel_chat(*chosen_chat(call, Params(params)));
  if (!cancelled) return error_of(cancelled);
  return Json::object();
}

std::expected<void, UiError> answer_waiting_question(const CallContext& call, std::string_view id,
                                                     runtime::ApprovalDecision decision, bool person) {
  using runtime::ApprovalDecision;
  // The result is layered: an error when the lookup fails, an empty optional when the id is not in
  // the index, else the run and its question. The empty case is taken to be a task's question and
  // is looked for among the open orchestrators.
  auto indexed = orchestrate::question_index_lookup(call.store, id);
  if (!indexed) return std::unexpected(ui_error(std::move(indexed).error()));
  const interact::Orchestration orchestration = call.engine.orchestration();
  if (!*indexed) {
    // A question no longer waiting is left for the answer to say so.
    if (const auto waiting = orchestrate::find_open_question(orchestration.orchestrators(), id)) {
      // Who may answer depends on the project that owns the question, so the question has to be
      // found before the check can be made.
      if (auto may = task_question_answerer_check(call, waiting->orchestrator->project().id, person); !may) return may;
    }
    if (auto answered = orchestration.answer_question(id, decision); !answered) {
      return std::unexpected(ui_error(std::move(answered).error()));
    }
    return {};
  }
  // Applies to run questions alone; the task branch above has already returned and passes these
  // wider decisions on to `answer_question`.
  if (decision == ApprovalDecision::allow_session || decision == ApprovalDecision::allow_always) {
    return std::unexpected(ui_refusal("this approval applies only to this question"));
  }
  const auto& [run, question] = **indexed;
  // The check precedes the look at `question.decision`, so a caller who may not answer does not
  // learn whether the question has been answered.
  if (auto may = project_answerer_check(call, run.project, person); !may) return may;
  // A repeated answer, such as the same button pressed twice, succeeds without reaching the
  // orchestrator again, while a differing one is refused and the first stands.
  if (question.decision) {
    if (*question.decision == decision) return {};
    return std::unexpected(ui_refusal("this question already has another answer"));
  }
  // The index can name a run whose project has no orchestrator here; the loop then finds no match
  // and the refusal after it is the answer.
  for (const auto& orch : orchestration.orchestrators()) {
    if (orch->project().id != run.project) continue;
    // The run, question id and digest come from the index record; the caller supplied just the id
    // used for the lookup.
    auto answered = orchestrate::answer_run_question(*orch, run.id, question.id, question.digest, decision);
    if (!answered) return std::unexpected(ui_error(std::move(answered).error()));
    return {};
  }
  return std::unexpected(ui_refusal("the original project's work is unavailable"));
}

CallResult workspace_approve(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  auto decision = p.typed<runtime::ApprovalDecision>("decision");
  if (!decision) return error_of(decision);
  // The JSON type decides the path, not the content: `"17"` is looked up as a question, while 17
  // is a numbered approval.
  if (const Json* id = p.find("id"); id && id->is_string()) {
    // A computer paired here as one answers a question of this computer's
    // work as the person does: its program forwards only what its person
    // answered there.
    const bool persons = p.flag("_person") || p.flag("_computer");
    if (auto answered = answer_waiting_question(call, id->get<std::string>(), *decision, persons); !answered) {
      return error_of(answered);
    }
    return Json::object();
  }
  const std::uint64_t number = p.count("id").value_or(0);
  // The numbered path counts `_person` alone; `_computer` has a say just for text ids.
  if (auto may = approval_answerer_check(call, number, p.flag("_person")); !may) return error_of(may);
  if (auto done = approve_any(call, number, *decision); !done) {
    return error_of(done);
  }
  return Json::object();
}

CallResult workspace_execution_mode(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto mode = p.typed<ExecutionMode>("mode");
  if (!mode) return error_of(mode);
  const std::uint64_t revision = p.count("revision").value_or(0);
  const auto chat = call.chats.current();
  {
    // The mode was parsed before this, so a malformed request fails without waiting for the
    // session.
    auto lock = lock_idle_session(*chat, std::move(stop));
    if (!lock) return error_of(lock);
    if (auto done = set_execution_mode(lock->session(), revision, *mode); !done) return error_of(done);
    chat->refresh_view(lock->session());
  }
  // Built after the lock is released. The event gets a copy, and the same summary is then returned
  // to the caller.
  Json summary = chat_resource_scope(call);
  call.hub->publish(page_event(SummaryEvent{.summary = summary}));
  return summary;
}

}  // namespace qiv::ui

namespace qiv::ui {

CallResult workspace_context(Host& host, const Json&, std::stop_token) {
  auto view = current_chat_context(host);
  if (!view) return error_of(view);
  return rec::write_value(*view);
}

CallResult workspace_trace(const CallContext& call, const Json& params, std::stop_token stop) {
  // The chat is taken as current at this moment; the temporary handle keeps it alive until the
  // trace has been read, even if another chat becomes current meanwhile.
  auto trace =
      chat_turn_trace(call.store, *call.chats.current(), turn_number(Params(params), "index"), std::move(stop));
  if (!trace) return error_of(trace);
  return trace_value(*trace);
}

// Builds the trace anew, picks call `n` from it, then adds the stored invocation and the trace
// entries that belong to that call. An absent `n` is looked up as 0.
CallResult workspace_call(const CallContext& context, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto trace = chat_turn_trace(context.store, *context.chats.current(), turn_number(p, "index"), std::move(stop));
  if (!trace) return error_of(trace);
  const std::uint64_t n = p.count("n").value_or(0);
  // Points into the calls held by `trace`, so `trace` must stay in place, neither moved nor
  // reassigned, until the answer is written.
  const orchestrate::CallView* call = nullptr;
  if (*trace) {
    // The loop runs to the end, so if two calls had the same number the later one would be shown.
    for (const auto& each : (*trace)->calls) {
      if (each.n == n) call = &each;
    }
  }
  // Covers both a missing trace and a number not in it: with calls 1 and 2, asking for 3 answers
  // "no call #3". Past this line the trace is known to exist, which is why it is dereferenced
  // below without another test.
  if (!call) return fail("no call #" + std::to_string(n));

  // Stays null when the call records no invocation or the store no longer finds it; the call and
  // its entries are still answered. A failed lookup or conversion does end the call with an error.
  Json invocation;
  if (call->invocation) {
    auto project = chat_project(context);
    if (!project) return error_of(project);
    // Invocations are looked up by project as well as id, so the current chat's project is fetched
    // first.
    auto stored = store::store_invocation_get(context.store, project->id, *call->invocation);
    if (!stored) return std::unexpected(ui_error_message(std::move(stored).error()));
    if (*stored) {
      auto value = (*stored)->to_json_value();
      if (!value) return std::unexpected(std::move(value).error());
      invocation = std::move(*value);
    }
  }
  Json entries = Json::array();
  for (const auto& entry : (*trace)->entries) {
    if (entry.call == n) entries.push_back(rec::write_value(entry));
  }
  Json out = Json::object();
  out["call"] = rec::write_value(*call);
  out["invocation"] = std::move(invocation);
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace qiv::ui
