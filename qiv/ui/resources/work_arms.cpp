/*
 * Carries out the work-item operations a page asks for on a project: admitting a request, starting
 * it, listing, showing, answering, stopping, archiving and resolving. Control enters at
 * run_work_arm, which finds the project's orchestrator once and hands it to one arm per operation
 * kind. The arms read their input through Params, call the orchestrator or WorkItemOperations, and
 * turn the outcome into Json or an error. Arms that act on one execution share select_execution,
 * which cuts a whole WorkBundle down to a single conversation. Starting General work takes a path
 * of its own, from work_execute through start_general_work to the host's begin_turn callback.
 */
#include "qiv/ui/resources/work_arms.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/submission_pictures.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/transcript.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

// The origin half of the key under which work_receipt looks up an admission; the request id is the
// other half. It has to equal the origin that admission records for work_admit's requests, or the
// lookup would answer null for them.
constexpr std::string_view kManualOrigin = "manual";

// Shared by chosen_item and work_get, so that an unknown item reads the same whichever operation
// met it.
UiError item_unavailable() { return ui_not_found("the work item is unavailable"); }

// Reads the target before the task, so input wrong in both is refused for its target. Nothing
// reaches admission until both have been read.
CallResult work_admit(orchestrate::Orchestrator& orch, const ResourceContext& cx, std::stop_token stop) {
  const Params p(cx.input);
  auto target = p.typed<orchestrate::WorkTarget>("target");
  if (!target) return std::unexpected(std::move(target).error());
  auto spec = p.typed<orchestrate::TaskSpec>("task");
  if (!spec) return std::unexpected(std::move(spec).error());
  const Json* receipt = p.find("receipt");
  std::string request = p.text("request_id");
  // A string receipt makes this a continuation of earlier work; an absent or non-string one is
  // ignored and the request is admitted as new. Each value is moved into whichever call is chosen,
  // so none of them may be read after this statement.
  auto admitted = receipt && receipt->is_string()
                      ? admit_work_request_continuing(orch, std::move(*target), std::move(*spec), std::move(request),
                                                           receipt->get<std::string>(), std::move(stop))
                      : admit_work_request(orch, std::move(*target), std::move(*spec), std::move(request),
                                                std::move(stop));
  if (!admitted) return std::unexpected(std::move(admitted).error());
  return rec::write_value(*admitted);
}

// Separates two outcomes: a failed lookup is an error, while a lookup that found nothing is a
// success whose value is null. A caller can therefore ask whether a request was admitted without
// treating "no" as a failure.
CallResult receipt_or_null(std::expected<std::optional<orchestrate::WorkReceipt>, orchestrate::OrchError> found) {
  if (!found) return std::unexpected(std::move(found).error());
  return *found ? rec::write_value(**found) : Json(nullptr);
}

// Both begun and not_pending answer the receipt, so asking again after the turn has begun succeeds
// and starts nothing new. Only a chat busy with another turn is refused, and the work then stays
// pending for a later try.
CallResult execute_general(const ArmContext& arm, orchestrate::Orchestrator& orch,
                           const orchestrate::WorkReceipt& receipt) {
  auto started = start_general_work(arm, orch, receipt, arm.stop);
  if (!started) return std::unexpected(std::move(started).error());
  if (*started == GeneralStart::working) return std::unexpected(std::string("this conversation is already working"));
  return rec::write_value(receipt);
}

// Branches on what the receipt admitted. Without a task it is General work, whose turn is begun in
// its conversation; with one, the submission is admitted again by its id, which answers the same
// receipt and adds no second task however often it is repeated.
CallResult work_execute(const ArmContext& arm, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  auto found = orchestrate::submission_receipt(orch, Params(cx.input).text("receipt"));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::unexpected(ui_not_found("the admitted work is unavailable"));
  if (!(*found)->task) return execute_general(arm, orch, **found);
  auto admitted = orchestrate::admit_submission(orch, (*found)->id);
  if (!admitted) return std::unexpected(std::move(admitted).error());
  return rec::write_value(*admitted);
}

// Turns a result without a value into an arm's answer: an empty object on success, the error
// passed on otherwise. The error type is a template parameter because the calls wrapped here need
// not share one, as long as theirs converts to CallResult's.
template <typename E>
CallResult arm_done(std::expected<void, E> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return Json::object();
}

CallResult work_list(const ArmContext& arm, WorkItemOperations& ops, orchestrate::Orchestrator& orch,
                     const ResourceContext& cx) {
  arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
  // Taken once, before the items are read, so every item on the page is built against the same set
  // of approvals.
  const auto approvals = pending_approvals_snapshot(arm);
  const Params p(cx.input);
  // A larger limit is cut to kWorkPageAtMost rather than refused, and a missing one becomes
  // kWorkPageByDefault. The comparison is made in 64 bits, before the value is narrowed to size_t.
  const std::size_t size = p.count("limit") ? std::min<std::uint64_t>(*p.count("limit"), kWorkPageAtMost)
                                            : kWorkPageByDefault;
  const Json* cursor = p.find("cursor");
  // A cursor that is not a string counts as none and gives the first page. The page's own next
  // value goes back to the caller, null when there is none.
  auto page = ops.page(orch, kWorkUser, p.flag("archived"),
                       cursor && cursor->is_string() ? std::optional(cursor->get<std::string>()) : std::nullopt, size);
  if (!page) return std::unexpected(std::move(page).error());
  Json items = Json::array();
  for (const WorkBundle& bundle : page->items) items.push_back(build_work_view(bundle, approvals));
  return Json{{"items", std::move(items)}, {"next", page->next ? Json(*page->next) : Json(nullptr)}};
}

// The item, narrowed to the execution `receipt` names when it is a string.
std::expected<WorkBundle, UiError> chosen_item(WorkItemOperations& ops, orchestrate::Orchestrator& orch,
                                               const Params& p) {
  // Two different failures: the read itself can fail, or it can succeed and find no such item,
  // which becomes the not-found error.
  auto found = ops.item(orch, kWorkUser, p.text("work"));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::unexpected(item_unavailable());
  if (const Json* receipt = p.find("receipt"); receipt && receipt->is_string()) {
    // select_execution narrows the bundle in place, so the receipt it answers is not needed here.
    // Its refusal ends the operation, so callers never go on with the whole item when an execution
    // was asked for but could not be selected.
    if (auto chosen = select_execution(**found, receipt->get<std::string>()); !chosen) {
      return std::unexpected(std::move(chosen).error());
    }
  }
  return std::move(**found);
}

// The shape of "id" decides what is being answered. An object with a text "run" is a question of
// the item's automation run, a string is a question of one of its tasks, and an unsigned number is
// an approval of the host. Anything else, such as -1, null or an object without "run", is refused
// with "which approval?".
CallResult work_answer(const ArmContext& arm, WorkItemOperations& ops, orchestrate::Orchestrator& orch,
                       const ResourceContext& cx) {
  const Params p(cx.input);
  auto bundle = chosen_item(ops, orch, p);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  auto decision = p.typed<runtime::ApprovalDecision>("decision");
  if (!decision) return std::unexpected(std::move(decision).error());
  const Json id = p.value("id");
  const bool person = cx.caller == ResourceCaller::person;
  // A question of the item's work, a run's or a task's, is answered as the
  // host's own approvals are.
  const auto run_id = id.is_object() ? json_text_member(id, "run") : std::nullopt;
  const bool question = run_id.has_value() || id.is_string();
  if (question) {
    // Checked before the question is looked up, so a caller who may not answer learns only that,
    // not whether the question is still pending.
    if (auto may = project_answerer_check(arm, orch.project().id, person); !may) {
      return std::unexpected(std::move(may).error());
    }
  }
  if (run_id) {
    const std::string& run = *run_id;
    // The run must be the one the bundle still holds. When a receipt was given, the bundle is
    // already narrowed, so a run of another conversation of the same item is refused here too.
    if (!bundle->item.run || *bundle->item.run != run) {
      return std::unexpected(std::string("that approval belongs to another work item"));
    }
    if (auto answered = ops.answer_run_question(orch, run, json_text_member(id, "question"), json_text_member(id, "digest"),
                                                *decision);
        !answered) {
      return std::unexpected(std::move(answered).error());
    }
  } else if (id.is_string()) {
    const std::string question = id.get<std::string>();
    // Matches only a question that is still unanswered on a task of this bundle. One already
    // answered, replaced by a newer question or belonging to another execution all end in the same
    // no-longer-pending error.
    const auto asking = std::ranges::find_if(bundle->tasks, [&](const orchestrate::TaskRecord& task) {
      return task.question && task.question->id == question && !task.question->answer;
    });
    if (asking == bundle->tasks.end()) return std::unexpected(ui_not_found(std::string(kNoLongerPending)));
    if (auto answered = ops.answer_task_question(orch, asking->id, question, *decision); !answered) {
      return std::unexpected(std::move(answered).error());
    }
  } else if (id.is_number_unsigned()) {
    // The host's own approval: answering it closes it for every page.
    const std::uint64_t number = id.get<std::uint64_t>();
    if (auto may = approval_answerer_check(arm, number, person); !may) {
      return std::unexpected(std::move(may).error());
    }
    // Returns at once, so the event published at the end of this method is sent for run and task
    // questions only.
    return arm_done(answer_approval(arm, number, *decision, bundle->item.conversation));
  } else {
    return std::unexpected(std::string("which approval?"));
  }
  // Reached only after the answer was accepted, so a failed answer leaves the question open on the
  // pages. The id goes out in the shape it came in.
  arm.hub->publish(page_event(ApprovalClosed{.id = id}));
  return Json::object();
}

// The receipt a work_get shows when none is chosen: the last in receipt
// order (sequence, then creation) of those that name a conversation.
const orchestrate::WorkReceipt* last_receipt(const WorkBundle& bundle) {
  const orchestrate::WorkReceipt* last = nullptr;
  for (const auto& receipt : bundle.receipts) {
    if (receipt.conversation.empty()) continue;
    // Comparing with >= rather than > lets a later entry win a full tie: of two receipts that are
    // both (4, 20), the second listed is kept. select_execution breaks ties the same way, so the
    // receipt picked here is also the one it answers for that conversation.
    if (!last || std::tie(receipt.sequence, receipt.created_ms) >= std::tie(last->sequence, last->created_ms)) {
      last = &receipt;
    }
  }
  return last;
}

// What one execution gave: its task's result, else its General answer.
Json execution_result(const WorkBundle& bundle, const orchestrate::WorkReceipt& receipt) {
  // A receipt with a task never falls through to the General answer: if the task is not in the
  // bundle or has no result yet, the answer is null.
  if (receipt.task) {
    const auto task = std::ranges::find(bundle.tasks, *receipt.task, &orchestrate::TaskRecord::id);
    return task != bundle.tasks.end() && task->result ? Json(*task->result) : Json(nullptr);
  }
  const auto turn = std::ranges::find(bundle.turns, receipt.id, &GeneralTurnRecord::receipt);
  if (turn != bundle.turns.end() && turn->result && turn->result->answer) return *turn->result->answer;
  return nullptr;
}

// Per conversation, in the order the receipts first name it: its last
// receipt and when that was made.
Json conversations_of(const std::vector<orchestrate::WorkReceipt>& receipts) {
  std::vector<std::string> order;
  std::map<std::string, const orchestrate::WorkReceipt*> last;
  std::vector<const orchestrate::WorkReceipt*> sorted;
  for (const auto& receipt : receipts) sorted.push_back(&receipt);
  // The sort is stable, so receipts equal in sequence and creation keep their listed order and the
  // last listed wins, as in last_receipt. It sorts pointers into the caller's vector, which must
  // not change while they are in use.
  std::ranges::stable_sort(sorted, [](const auto* a, const auto* b) {
    return std::tie(a->sequence, a->created_ms) < std::tie(b->sequence, b->created_ms);
  });
  for (const auto* receipt : sorted) {
    // The order is fixed at first sight while the map entry is overwritten each time. With
    // sequences 1 for c1, 2 for c2 and 3 for c1, the result lists c1 and then c2, and c1 carries
    // the receipt of sequence 3.
    if (!last.contains(receipt->conversation)) order.push_back(receipt->conversation);
    last[receipt->conversation] = receipt;
  }
  Json out = Json::array();
  for (const auto& conversation : order) {
    const auto* receipt = last[conversation];
    out.push_back(Json{{"receipt", receipt->id}, {"conversation", conversation}, {"at_ms", receipt->created_ms}});
  }
  return out;
}

// The usage of the item's tasks, then of the conversations its General
// executions and run steps used that made model calls.
std::expected<Json, UiError> usage_of(const ArmContext& arm, const WorkBundle& bundle) {
  Json out = Json::array();
  for (const auto& task : bundle.tasks) {
    out.push_back(Json{{"id", task.id}, {"label", task.objective}, {"model", task.model},
                       {"usage", rec::write_value(task.usage)}});
  }
  std::vector<std::string> conversations;
  // Keeps the first occurrence of each conversation, so several turns or steps in one conversation
  // are counted once. Empty ids, from steps or turns without a conversation, are dropped.
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::ranges::find(conversations, id) == conversations.end()) conversations.push_back(id);
  };
  for (const auto& turn : bundle.turns) add(turn.conversation);
  if (bundle.run) {
    for (const auto& step : bundle.run->steps) add(step.conversation);
  }
  for (const auto& id : conversations) {
    auto stored = store::store_session_get(arm.store, id);
    if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
    // A conversation that is not in the store has no usage to tell and is passed over; only a
    // failed read ends the whole operation.
    if (!*stored || !(*stored)->is_object()) continue;
    const Json& session = **stored;
    const Json usage = session.value("usage", Json());
    const Json calls = usage.is_object() ? usage.value("model_calls", Json()) : Json();
    // A missing, non-integer, zero or negative count is skipped. The tasks above have no such test
    // and are listed even if they made no calls.
    if (!calls.is_number_integer() || calls.get<std::int64_t>() <= 0) continue;
    out.push_back(Json{{"id", id}, {"label", bundle.item.title}, {"model", session.value("model", Json())},
                       {"usage", usage}});
  }
  return out;
}

// Builds everything a page shows of one item. It reads the whole item, picks an execution, narrows
// the bundle to it, and only then reads the transcript, usage and template, so these tell of that
// execution alone. Without any receipt that names a conversation nothing is narrowed, the
// transcript is empty, and the template and active receipt are null.
CallResult work_get(const ArmContext& arm, WorkItemOperations& ops, orchestrate::Orchestrator& orch,
                    const ResourceContext& cx) {
  arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
  const auto approvals = pending_approvals_snapshot(arm);
  const Params p(cx.input);
  auto found = ops.item(orch, kWorkUser, p.text("work"));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::unexpected(item_unavailable());
  WorkBundle bundle = std::move(**found);
  // Copied before the narrowing below removes the receipts of other conversations; the answer's
  // list of conversations must still offer all of them.
  const std::vector<orchestrate::WorkReceipt> all_receipts = bundle.receipts;
  // The result of the item as a whole, replaced below as soon as one execution is selected.
  Json retained = rec::write_value(work_item_result_text(bundle));
  // The person's choice, else the newest execution that has a conversation.
  std::optional<std::string> selected;
  if (const Json* receipt = p.find("receipt"); receipt && receipt->is_string()) {
    selected = receipt->get<std::string>();
  } else if (const auto* last = last_receipt(bundle)) {
    selected = last->id;
  }
  // The shown execution is its conversation's newest request.
  std::optional<orchestrate::WorkReceipt> chosen;
  if (selected) {
    // Narrowing works on a copy because execution_result still needs the full task list
    // afterwards.
    WorkBundle narrowed = bundle;
    auto active = select_execution(narrowed, *selected);
    if (!active) return std::unexpected(std::move(active).error());
    // Read from the whole item: the execution's task may sit outside its conversation.
    retained = execution_result(bundle, *active);
    chosen = std::move(*active);
    // From here on the bundle holds only the selected execution, and the view, usage and template
    // below are made from it.
    bundle = std::move(narrowed);
  }

  Json transcript = Json::array();
  bool stored_conversation = false;
  if (chosen) {
    auto stored = store::store_session_get(arm.store, chosen->conversation);
    if (!stored) return std::unexpected(std::move(stored).error());
    // A receipt can name a conversation the store does not hold. That is no error: the transcript
    // stays empty and no template is made.
    stored_conversation = stored->has_value();
  }
  if (stored_conversation) {
    std::optional<std::uint32_t> before;
    // Clamped before the cast, because a bare cast would wrap: 4294967296 would become 0 and ask
    // for a different page, while the clamp makes it 4294967295.
    if (const auto at = p.count("before")) before = static_cast<std::uint32_t>(std::min<std::uint64_t>(*at, UINT32_MAX));
    auto page = conversation_page(arm.store, chosen->conversation, before, kWorkTranscriptTurns);
    if (!page) return std::unexpected(std::move(page).error());
    auto rows = transcript_rows(*page);
    if (!rows) return std::unexpected(std::move(rows).error());
    transcript = std::move(*rows);
  }
  auto usage = usage_of(arm, bundle);
  if (!usage) return std::unexpected(std::move(usage).error());
  Json template_ = nullptr;
  // Tested after narrowing, so it is the selected execution's run that rules out a template, not a
  // run of another conversation.
  if (!bundle.run && chosen && stored_conversation) {
    auto made = ops.work_template(orch, bundle.item.id, chosen->id);
    if (!made) return std::unexpected(std::move(made).error());
    template_ = std::move(*made);
  }
  Json out = Json::object();
  out["item"] = build_work_view(bundle, approvals);
  out["transcript"] = std::move(transcript);
  out["retained"] = std::move(retained);
  out["conversations"] = conversations_of(all_receipts);
  out["usage"] = std::move(*usage);
  out["template"] = std::move(template_);
  out["active_receipt"] = chosen ? Json(chosen->id) : Json(nullptr);
  return out;
}

// Stops what the item (or its chosen execution) still runs: its automation
// run, its open tasks, the running turn of its conversation and its General
// messages, in that order; what was stopped before a failure stays stopped.
CallResult work_cancel(const ArmContext& arm, WorkItemOperations& ops, orchestrate::Orchestrator& orch,
                       const ResourceContext& cx) {
  auto bundle = chosen_item(ops, orch, Params(cx.input));
  if (!bundle) return std::unexpected(std::move(bundle).error());
  std::set<std::string> conversations;
  for (const auto& receipt : bundle->receipts) conversations.insert(receipt.conversation);
  // Without a chosen receipt the item may span several conversations, and stopping them all at
  // once is refused. With one, chosen_item has already narrowed the receipts to a single
  // conversation, so this test passes. An empty conversation counts as a distinct one here.
  if (conversations.size() >= 2) return std::unexpected(std::string("choose the execution to stop"));
  if (bundle->item.run) {
    if (auto stopped = ops.cancel_run(orch, *bundle->item.run); !stopped) return std::unexpected(stopped.error());
  }
  for (const auto& task : bundle->tasks) {
    const auto state = task.state;
    using S = orchestrate::TaskState;
    // The states in which a task can still go on; a task in another state is left alone, so
    // cancelling an item whose tasks have all ended asks nothing of them.
    if (state != S::pending && state != S::queued && state != S::running && state != S::waiting &&
        state != S::suspended) {
      continue;
    }
    if (auto stopped = ops.cancel_task(orch, task.id); !stopped) return std::unexpected(stopped.error());
  }
  if (bundle->item.conversation) {
    // A conversation whose chat does not resolve is skipped without an error, and the General
    // messages below are still cancelled.
    if (auto chat = arm.chats.resolve(*bundle->item.conversation)) {
      if (auto stopped = cancel_chat(*chat); !stopped) return std::unexpected(stopped.error());
    }
  }
  for (const auto& turn : bundle->turns) {
    if (auto stopped = ops.cancel_general(orch, turn.receipt); !stopped) return std::unexpected(stopped.error());
  }
  return Json::object();
}

// The run reference is the only input checked here; the digest is passed on as text. "resolved"
// counts as true when it is left out, so only an explicit false takes the mark back.
CallResult work_resolve(WorkItemOperations& ops, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  const std::string work = p.text("work");
  auto run = p.typed<orchestrate::WorkRunRef>("run");
  if (!run) return std::unexpected(std::move(run).error());
  return arm_done(ops.resolve(orch, kWorkUser, work, std::move(*run), p.text("digest"), p.flag("resolved", true)));
}

}  // namespace

// The chat takes the admitted message as its own. The pictures go with it
// only while they are still the files that were sent; otherwise the turn
// does not begin.
std::expected<GeneralStart, UiError> start_general_work(const CallContext& call, orchestrate::Orchestrator& orch,
                                                        const orchestrate::WorkReceipt& receipt, std::stop_token stop) {
  // The pending test comes first and makes repeated calls harmless: work already begun or ended
  // answers not_pending before any chat is looked up.
  auto state = orchestrate::submission_general_state(orch, receipt.id);
  if (!state) return std::unexpected(ui_error(std::move(state).error()));
  if (*state != orchestrate::GeneralWorkState::pending) return GeneralStart::not_pending;
  auto chat = find_chat(call, receipt.conversation, "", false, stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  // Tested before the text and pictures are loaded, so a busy chat costs no file reads and leaves
  // the receipt pending.
  if ((*chat)->is_turn_running()) return GeneralStart::working;
  auto text = orchestrate::submission_admitted_text(orch, receipt.id);
  if (!text) return std::unexpected(ui_error(std::move(text).error()));
  auto loaded = orchestrate::load_submission_pictures(orch, receipt.id);
  if (!loaded) return std::unexpected(ui_error(std::move(loaded).error()));
  std::vector<TurnPicture> pictures;
  for (auto& picture : loaded->pictures) {
    // The bytes are moved into a shared constant string, so copies of the TurnPicture share one
    // buffer instead of duplicating the image.
    pictures.push_back(TurnPicture{std::move(picture.path), std::move(picture.media_type),
                                   std::make_shared<const std::string>(std::move(picture.bytes))});
  }
  if (auto begun = call.callbacks.begin_turn(*chat, TurnInput{std::move(*text), std::move(pictures)}); !begun) {
    return std::unexpected(std::move(begun).error());
  }
  return GeneralStart::begun;
}

std::vector<PendingApprovalEntry> pending_approvals_snapshot(const ArmContext& arm) {
  std::vector<PendingApprovalEntry> out;
  // The entries are built inside the callback, while the table is locked, and own their text, so
  // callers can use the result after the lock is released. A missing title or line becomes empty
  // text and does not drop the entry.
  arm.approvals.with([&](const auto& table) {
    for (const auto& [id, approval] : table) {
      auto typed = approval_entry_request(id, approval.view);
      if (!typed) continue;
      const Json& view = approval.view;
      out.push_back({id, std::move(typed->session), std::move(typed->request),
                     json_text_member(view, "title").value_or(""), json_text_member(view, "line").value_or("")});
    }
  });
  return out;
}

std::expected<orchestrate::WorkReceipt, UiError> select_execution(WorkBundle& bundle, std::string_view receipt) {
  const auto chosen = std::ranges::find(bundle.receipts, receipt, &orchestrate::WorkReceipt::id);
  if (chosen == bundle.receipts.end()) {
    return std::unexpected(ui_refusal("the selected execution belongs to another work item"));
  }
  // A receipt without a conversation names no execution: matching on the
  // empty text would join every such receipt, of any execution, into one.
  if (chosen->conversation.empty()) return std::unexpected(ui_refusal("the selected conversation is unavailable"));
  // A copy, because chosen points into bundle.receipts and the erasing below moves or destroys
  // those elements. The active receipt is copied into answer for the same reason.
  const std::string conversation = chosen->conversation;
  const orchestrate::WorkReceipt* active = nullptr;
  for (const auto& r : bundle.receipts) {
    if (r.conversation == conversation &&
        (!active || std::tie(r.sequence, r.created_ms) >= std::tie(active->sequence, active->created_ms))) {
      active = &r;
    }
  }
  orchestrate::WorkReceipt answer = *active;
  std::set<std::string> kept;
  for (const auto& task : bundle.tasks) {
    if (task.conversation == conversation) kept.insert(task.id);
  }
  // Tasks delegated from kept ones belong to the execution, at any depth.
  for (bool added = true; added;) {
    // Repeats until a whole pass adds nothing, since a child may be listed before its parent. For
    // t3 (parent t2), t2 (parent t1) and a kept t1, the first pass adds t2, the second t3, and the
    // third ends the loop. Only a new insertion sets added, so even parents that form a circle
    // cannot keep it running.
    added = false;
    for (const auto& task : bundle.tasks) {
      if (task.parent && kept.contains(*task.parent) && kept.insert(task.id).second) added = true;
    }
  }
  std::erase_if(bundle.tasks, [&](const auto& task) { return !kept.contains(task.id); });
  std::erase_if(bundle.item.tasks, [&](const auto& id) { return !kept.contains(id); });
  // Receipts, turns and the run have to be narrowed before the failures below, which are kept or
  // dropped by looking them up in what remains.
  std::erase_if(bundle.receipts, [&](const auto& r) { return r.conversation != conversation; });
  std::erase_if(bundle.turns, [&](const auto& t) { return t.conversation != conversation; });
  if (bundle.run && bundle.run->conversation != conversation) bundle.run.reset();
  bundle.item.run = bundle.run ? std::optional(bundle.run->id) : std::nullopt;
  bundle.item.conversation = conversation;
  // What is told of the item's runs keeps only the runs still shown.
  std::erase_if(bundle.failures, [&](const WorkFailure& failure) {
    // Each kind of reference is tested against its own remainder: a task against the kept ids, a
    // General message against the receipts left, an automation run against the run left.
    return std::visit(
        [&](const auto& ref) {
          using R = std::decay_t<decltype(ref)>;
          if constexpr (std::is_same_v<R, orchestrate::TaskRunRef>) {
            return !kept.contains(ref.task);
          } else if constexpr (std::is_same_v<R, orchestrate::GeneralRunRef>) {
            return std::ranges::find(bundle.receipts, ref.receipt, &orchestrate::WorkReceipt::id) ==
                   bundle.receipts.end();
          } else {
            return !bundle.run || bundle.run->id != ref.run;
          }
        },
        static_cast<const orchestrate::WorkRunRef::variant&>(failure.run));
  });
  // The delivery error is told of the run, so it goes when the run does.
  if (!bundle.run) bundle.delivery_error.reset();
  // Only the execution's newest request can still be stopped before it starts.
  bool stoppable = false;
  // A General request is stoppable while its turn is pending, a task request while its task has
  // not started. Both are looked up in the narrowed bundle, so a turn or task that is not there
  // counts as not stoppable, as does a receipt with neither.
  if (answer.turn) {
    const auto turn = std::ranges::find(bundle.turns, answer.id, &GeneralTurnRecord::receipt);
    stoppable = turn != bundle.turns.end() && turn->state == orchestrate::GeneralWorkState::pending;
  } else if (answer.task) {
    const auto task = std::ranges::find(bundle.tasks, *answer.task, &orchestrate::TaskRecord::id);
    stoppable = task != bundle.tasks.end() && orchestrate::task_not_started(*task);
  }
  bundle.start_receipt = stoppable ? std::optional(answer.id) : std::nullopt;
  return answer;
}

// Finds the orchestrator before any input is read, so a project without one gets that error from
// every operation, whatever it sent. Each case then returns the arm's result directly, and a kind
// that is not a work operation is answered as not built.
CallResult run_work_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  WorkItemOperations& ops = *arm.services.work_items;
  switch (cx.kind) {
    case K::work_admit:
      return work_admit(**orch, cx, arm.stop);
    case K::work_receipt:
      return receipt_or_null(orchestrate::submission_receipt_for(**orch, kManualOrigin, Params(cx.input).text("request_id")));
    case K::work_execute:
      return work_execute(arm, **orch, cx);
    case K::work_list:
      return work_list(arm, ops, **orch, cx);
    case K::work_get:
      return work_get(arm, ops, **orch, cx);
    case K::work_answer:
      return work_answer(arm, ops, **orch, cx);
    case K::work_cancel:
      return work_cancel(arm, ops, **orch, cx);
    case K::work_archive:
      return arm_done(ops.archive(**orch, kWorkUser, Params(cx.input).text("work"), Params(cx.input).flag("archived", true)));
    case K::work_resolve:
      return work_resolve(ops, **orch, cx);
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
