/*
 * Lists what waits for a person and carries out opening, clearing and answering. Items without a
 * runtime belong to this computer: they come from the store and the current notices, and are
 * cleared by storing a mark and publishing an AttentionEvent. Items with a runtime are forwarded
 * through the engine's links registry, and the linked computer's reply or failure is passed back.
 * The functions ending in `_call` take JSON params, while HostWaitingList offers the same actions
 * behind the WaitingList interface. A question on this computer is never cleared, only answered.
 */
#include "qiv/ui/chat/attention.hpp"

#include <fmt/format.h>

#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/not_answering.hpp"
#include "qiv/ui/views/attention.hpp"

namespace qiv::ui {

namespace {

using interact::InteractError;
using interact::InteractErrorKind;
using interact::Item;
using interact::Kind;

constexpr std::string_view kLogTarget = "qiv_ui::host";

// Time comes from the host's clock service, so marks and list times share one source.
std::uint64_t now_of(const CallContext& call) { return call.turn_services.clock->unix_ms(); }

// Clearing does not delete the item: it stores a separate record under the item's own id and
// project. No event is published here, so a caller that changes what pages show must publish one
// itself.
std::expected<void, store::StoreError> write_cleared_mark(store::Store& store, const Item& item,
                                                          std::uint64_t now_ms) {
  Json mark = Json::object();
  mark["id"] = item.id;
  mark["at_ms"] = now_ms;
  mark["by"] = nullptr;
  return store::store_record_put(store, kAttentionClearedKind, item.id, item.project, mark);
}

std::vector<Json> items_json(const std::vector<Item>& items) {
  std::vector<Json> out;
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(rec::write_value(item));
  return out;
}

// Looks in the pending list, not among stored records, so an id that is not waiting gives nullopt.
// A value that does not read as an Item is passed over and does not end the search.
std::optional<Item> pending_item(const CallContext& call, std::string_view id) {
  for (const Json& value : call.callbacks.pending_attention()) {
    auto item = rec::read<Item>(value);
    if (item && item->id == id) return std::move(*item);
  }
  return std::nullopt;
}

std::string not_linked(std::string_view runtime) { return std::string(runtime) + " is not linked here"; }

std::string ssh_page_not_shown(std::string_view runtime) {
  return fmt::format(
      "{0} is reached over SSH, so its page does not open in this window: answer, open and clear its items here, or "
      "open QIV on {0}",
      runtime);
}

// A question waiting on a linked computer is answered from here only as the
// person gave it here: that computer takes this computer's link for its
// person, so a saved token or another runtime calling here must not reach
// it through the link.
std::expected<void, UiError> forwarded_answer_check(bool person) {
  if (person) return {};
  return std::unexpected(ui_persons_own(kApprovalsAnswered));
}

// The registry the attention forwards cross through.
std::expected<std::shared_ptr<interact::Links>, std::string> links_of(const CallContext& call,
                                                                      const std::string& runtime) {
  // A missing registry is the only failure reported here. Whether `runtime` is among the links is
  // not checked at this point.
  auto links = call.engine.links();
  if (!links) return std::unexpected(not_linked(runtime));
  return links;
}

// A mark that does not write is the store's failure, shown by its message
// alone as it always was.
std::expected<void, UiError> clear_local(const CallContext& call, const Item& item) {
  if (auto cleared = write_cleared_mark(call.store, item, now_of(call)); !cleared) {
    return std::unexpected(ui_error_message(std::move(cleared).error()));
  }
  // Published only once the mark is stored; a failed write has already returned, and pages are
  // told nothing.
  call.hub->publish(page_event(AttentionEvent{}));
  return {};
}

// Holds the host weakly, so a list kept by someone else does not keep the app alive. Each action
// locks the host first and keeps that shared pointer until it returns, then picks the local or the
// linked path by whether the item has a runtime.
class HostWaitingList final : public interact::WaitingList {
 public:
  HostWaitingList(std::weak_ptr<Host> host, bool person) : host_(std::move(host)), person_(person) {}

  // With the host gone this gives an empty list, where the other actions refuse. A failed read is
  // not empty: host_pending_items reports it as an item.
  std::vector<Item> local_items() override {
    const auto host = host_.lock();
    return host ? host_pending_items(*host) : std::vector<Item>{};
  }

  std::expected<Json, InteractError> detail(const Item& item, std::stop_token stop) override {
    auto host = QIV_TRY(held());
    // Reading the text here leaves the item waiting, unlike the attention_open call, which clears
    // a local item that is not a question as it opens it.
    if (!item.runtime) return attention_item_text(host->store(), item);
    auto links = QIV_TRY(linked(*host, *item.runtime));
    auto answer = links->attention_open(*item.runtime, item.id, std::move(stop));
    if (!answer) return std::unexpected(link_failed(std::move(answer).error()));
    // A reply that is no object, or whose `text` is absent or not a string, gives null and not an
    // error.
    const Json* text = answer->is_object() && answer->contains("text") ? &(*answer)["text"] : nullptr;
    return text && text->is_string() ? *text : Json();
  }

  std::expected<void, InteractError> clear(const Item& item, std::stop_token stop) override {
    auto host = QIV_TRY(held());
    // Tested before the runtime is looked at, so a linked computer's question is refused here too
    // and nothing is sent over the link.
    if (item.kind == Kind::question) {
      return std::unexpected(interact::interact_refusal("a question leaves when it is answered"));
    }
    if (!item.runtime) {
      auto cleared = clear_local(*host, item);
      if (!cleared) return std::unexpected(waiting_error(std::move(cleared).error()));
      return {};
    }
    auto links = QIV_TRY(linked(*host, *item.runtime));
    if (auto cleared = links->attention_clear(*item.runtime, item.id, std::move(stop)); !cleared) {
      return std::unexpected(link_failed(std::move(cleared).error()));
    }
    return {};
  }

  std::expected<void, InteractError> answer(const Item& item, runtime::ApprovalDecision decision,
                                            std::stop_token stop) override {
    auto host = QIV_TRY(held());
    if (!item.runtime) {
      // For a local question the person flag is handed on with the answer; only the forwarded path
      // below checks it in this method.
      auto answered = answer_waiting_question(*host, item.id, decision, person_);
      if (!answered) return std::unexpected(waiting_error(std::move(answered).error()));
      return {};
    }
    // Comes before the registry lookup, so a caller who is not the person gets this refusal even
    // when nothing is linked.
    if (auto may = forwarded_answer_check(person_); !may) return std::unexpected(waiting_error(std::move(may).error()));
    auto links = QIV_TRY(linked(*host, *item.runtime));
    if (auto answered = links->approve(*item.runtime, item.id, decision, std::move(stop)); !answered) {
      return std::unexpected(link_failed(std::move(answered).error()));
    }
    return {};
  }

 private:
  // Returns a strong pointer, which callers must keep for as long as they use the host or its
  // store.
  std::expected<std::shared_ptr<Host>, InteractError> held() const {
    auto host = host_.lock();
    if (!host) return std::unexpected(interact::interact_refusal("the app is closing"));
    return host;
  }

  static std::expected<std::shared_ptr<interact::Links>, InteractError> linked(Host& host,
                                                                               const std::string& runtime) {
    auto links = links_of(host, runtime);
    if (!links) return std::unexpected(interact::interact_refusal(std::move(links).error()));
    return std::move(*links);
  }

  // The link's own top words, as the command has always shown them; a
  // computer not answering keeps that kind.
  static InteractError link_failed(interact::RuntimeClientError error) {
    const bool away = error.kind == interact::LinkFailureKind::not_answering;
    return InteractError(away ? InteractErrorKind::NotAnswering : InteractErrorKind::Refused, std::move(error.message));
  }

  // This computer's answer, in its words, of the kind nearest its own.
  static InteractError waiting_error(UiError error) {
    // Connect, Record and Runtime keep this starting value. For example, a NotFound becomes
    // Refused while its full text is carried over unchanged. With no `default`, the compiler can
    // warn about an enumerator that the switch does not list.
    InteractErrorKind kind = InteractErrorKind::Runtime;
    switch (error.kind) {
      case UiErrorKind::Refused:
      case UiErrorKind::NotFound:
      case UiErrorKind::Stopped:
        kind = InteractErrorKind::Refused;
        break;
      case UiErrorKind::Orchestrator:
        kind = InteractErrorKind::Orchestrator;
        break;
      case UiErrorKind::NotAnswering:
        kind = InteractErrorKind::NotAnswering;
        break;
      case UiErrorKind::Store:
        kind = InteractErrorKind::Store;
        break;
      case UiErrorKind::Connect:
      case UiErrorKind::Record:
      case UiErrorKind::Runtime:
        break;
    }
    return InteractError(kind, error.full_text());
  }

  std::weak_ptr<Host> host_;
  // Fixed when the list is made, so one list must not be shared between the person and other
  // callers.
  bool person_ = false;
};

// attention_open and attention_clear: one path.
CallResult open_or_clear(const CallContext& call, const Json& params, bool clearing, std::stop_token stop) {
  const Params p(params);
  const std::string runtime = p.text("runtime");
  const std::string id = p.text("id");
  // A runtime name selects the forwarded path, where the item is not looked up here first; an
  // empty one means this computer.
  if (!runtime.empty()) {
    auto links = links_of(call, runtime);
    if (!links) return std::unexpected(std::move(links).error());
    if (clearing) {
      if (auto cleared = (*links)->attention_clear(runtime, id, std::move(stop)); !cleared) {
        return std::unexpected(ui_link_error(std::move(cleared).error()));
      }
      return Json::object();
    }
    auto answer = (*links)->attention_open(runtime, id, std::move(stop));
    if (!answer) return std::unexpected(ui_link_error(std::move(answer).error()));
    // The linked computer's reply goes back as it came, without checking its shape.
    return std::move(*answer);
  }
  // The lookup comes before any write, so no mark is stored for an id that is not waiting.
  auto item = pending_item(call, id);
  if (!item) return std::unexpected(std::string("that is no longer waiting"));
  // Opening also clears, except for questions. A failed item is marked and its text returned,
  // whether `clearing` is set or not; a question is returned unmarked when opened and refused when
  // cleared. If the mark cannot be written, the call fails and the text is not returned.
  if (item->kind == Kind::question) {
    if (clearing) return std::unexpected(std::string("a question leaves when it is answered"));
  } else if (auto cleared = clear_local(call, *item); !cleared) {
    return std::unexpected(std::move(cleared).error());
  }
  // Built from the copy read before the mark was written. A local clear returns this object too,
  // where a forwarded clear returns an empty one.
  Json out = rec::write_value(*item);
  out["text"] = attention_item_text(call.store, *item);
  return out;
}

}  // namespace

// Marks the items of one chat, leaving its questions waiting. The count is of marks written, not
// of items matched: with three items of the chat, one a question and one whose write fails, the
// result is 1. Publishing is left to the caller.
std::size_t clear_chat_attention(store::Store& store, const std::vector<Json>& items, std::string_view session,
                                 std::uint64_t now_ms) {
  std::size_t cleared = 0;
  for (const auto& value : items) {
    auto item = rec::read<Item>(value);
    if (!item || item->kind == Kind::question || item->chat != session) continue;
    if (auto put = write_cleared_mark(store, *item, now_ms); !put) {
      log::warn(kLogTarget, "could not clear an attention item", {{"error", put.error().message}});
      // One failed write does not stop the rest; the item is logged and left out of the count.
      continue;
    }
    ++cleared;
  }
  return cleared;
}

// The clock is read once, so all marks of one batch carry the same `at_ms`.
std::size_t clear_session_attention(const CallContext& call, std::string_view session) {
  return clear_chat_attention(call.store, call.callbacks.pending_attention(), session, now_of(call));
}

// Covers this computer only and asks no link. The error is passed on for callers that can report
// it; host_pending_items is the form for those that cannot.
std::expected<std::vector<Item>, UiError> host_attention_now(const CallContext& call) {
  auto items = task_attention_items(call.store, call.turn_services.labels, now_of(call), call.notices.items());
  if (!items) return std::unexpected(std::move(items).error());
  return std::move(*items);
}

std::vector<Item> host_pending_items(const CallContext& call) {
  auto items = host_attention_now(call);
  if (items) return std::move(*items);
  log::warn(kLogTarget, "could not read pending work", {{"error", items.error().full_text()}});
  // The return type has no room for an error, so a failed read becomes one item of kind failed
  // with the error as its line. An empty list would look as if nothing were waiting.
  Item unavailable;
  unavailable.id = "attention-unavailable";
  unavailable.kind = Kind::failed;
  unavailable.title = "Could not load pending work";
  unavailable.place = std::string(kThisComputer);
  unavailable.line = items.error().full_text();
  unavailable.at_ms = now_of(call);
  return {std::move(unavailable)};
}

std::vector<Json> host_pending_work_attention(const CallContext& call) { return items_json(host_pending_items(call)); }

// The host must already be owned by a shared_ptr, or shared_from_this throws. The list then keeps
// only a weak reference.
std::shared_ptr<interact::WaitingList> host_waiting_list(Host& host, bool person) {
  return std::make_shared<HostWaitingList>(host.shared_from_this(), person);
}

// Fails when the list cannot be read, and keeps the order host_attention_now gave; no sorting
// happens here.
CallResult attention_call(const CallContext& call, const Json&, std::stop_token) {
  auto items = host_attention_now(call);
  if (!items) return std::unexpected(std::move(items).error());
  return Json(items_json(*items));
}

// Merges this computer's items with those of linked computers. A failed local read fails the whole
// call before any link is asked.
CallResult attention_all_call(const CallContext& call, const Json&, std::stop_token) {
  auto items = host_attention_now(call);
  if (!items) return std::unexpected(std::move(items).error());
  Json notes = Json::array();
  Json away = Json::array();
  // Without a registry the local items are still returned, with `notes` and `away` as empty
  // arrays.
  if (const auto links = call.engine.links()) {
    auto remote = links->waiting_items();
    items->insert(items->end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
    for (auto& note : links->notes(false)) notes.push_back(std::move(note));
    for (const auto& entry : links->entries()) {
      // A computer that does not answer is named only when its entry has items; one without is
      // left out.
      if (entry.status == interact::kLinkNotAnswering && entry.has_items) away.push_back(entry.name);
    }
  }
  // Linked items were appended after the local ones, so the order holds only if sorting follows
  // the merge.
  interact::sort_attention(*items);
  return Json{{"items", items_json(*items)}, {"notes", std::move(notes)}, {"away", std::move(away)}};
}

CallResult attention_seen_call(const CallContext& call, const Json& params, std::stop_token) {
  // An empty session returns 0 without reading the pending list.
  const std::string session = Params(params).text("session");
  const std::size_t cleared = session.empty() ? 0 : clear_session_attention(call, session);
  // One event covers the whole batch, and none is sent when nothing was cleared.
  if (cleared != 0) call.hub->publish(page_event(AttentionEvent{}));
  return Json(cleared);
}

CallResult attention_open_call(const CallContext& call, const Json& params, std::stop_token stop) {
  return open_or_clear(call, params, false, std::move(stop));
}

CallResult attention_clear_call(const CallContext& call, const Json& params, std::stop_token stop) {
  return open_or_clear(call, params, true, std::move(stop));
}

// Sends the window to a linked computer's page. The checks that need no network come first, then a
// `hello`, and the visit is last, so a refusal at any step leaves the window where it was.
CallResult attention_go_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string runtime = p.text("runtime");
  const auto links = call.engine.links();
  if (!links) return std::unexpected(not_linked(runtime));
  auto link = links->get(runtime);
  if (!link) return std::unexpected(std::move(link).error());
  // Nothing would open: asked before the other runtime is, as the person
  // must not be told it went.
  if (!call.callbacks.opens_windows()) return std::unexpected("there is no window to open " + (*link)->url() + " in");
  // A computer set up over ssh is reached through the tunnel's local
  // socket, which no window can load as a page.
  if ((*link)->url().starts_with("unix:")) return std::unexpected(ssh_page_not_shown(runtime));
  const std::string id = p.text("id");
  // Must precede the call below, which uses the client pointer without testing it again.
  if (!(*link)->client()) return std::unexpected(ui_not_answering(runtime));
  // The reply is not used; the call only establishes that the other side answers before the window
  // goes there.
  if (auto hello = (*link)->client()->call("hello", Json::object(), std::move(stop)); !hello) {
    // The failure kind is kept while the message is replaced by the registry's wording for this
    // runtime.
    const interact::LinkFailureKind kind = hello.error().kind;
    return std::unexpected(ui_link_error(interact::RuntimeClientError(kind, links->error_text(runtime, hello.error()))));
  }
  if (auto visited = call.callbacks.visit_runtime(runtime, id); !visited) return std::unexpected(std::move(visited).error());
  return Json::object();
}

// Answers only through a link; there is no branch for this computer's own questions. Decision,
// person and registry are checked in that order, so an unreadable decision is reported first and
// nothing is sent until all three pass.
CallResult attention_answer_call(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto decision = p.typed<runtime::ApprovalDecision>("decision");
  if (!decision) return std::unexpected(std::move(decision).error());
  if (auto may = forwarded_answer_check(p.flag("_person")); !may) return std::unexpected(std::move(may).error());
  const std::string runtime = p.text("runtime");
  auto links = links_of(call, runtime);
  if (!links) return std::unexpected(std::move(links).error());
  if (auto answered = (*links)->approve(runtime, p.text("id"), *decision, std::move(stop)); !answered) {
    return std::unexpected(ui_link_error(std::move(answered).error()));
  }
  return Json{{"ok", true}};
}

}  // namespace qiv::ui
