/*
 * Gathers what waits for the person from three places and turns it into one list of short items.
 * Pending work is read from JSON into typed items, while approvals stay JSON and are picked apart
 * field by field; in both, an entry that does not fit is skipped and the rest still come through.
 * The approvals of the host's table are taken before the held ones, and that order is the list's
 * order.
 */
#include "qiv/ui/notify/attention_items.hpp"

#include <optional>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/host_parts.hpp"

namespace qiv::ui {

namespace {

// A missing key and a value of another type both give an empty text, so one odd field does not
// cost the whole item.
std::string string_at(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A chat's own approval: its request names no agent and names its session.
std::optional<AttentionItem> approval_item(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto request = event.find("request");
  if (request == event.end() || !request->is_object()) return std::nullopt;
  if (const auto agent = request->find("agent"); agent != request->end() && !agent->is_null()) return std::nullopt;
  const auto session = request->find("session");
  if (session == request->end() || !session->is_string()) return std::nullopt;
  AttentionItem item;
  const auto asked = event.find("asked_ms");
  // A literal 5 is a signed integer in the JSON value: any integer from 0 counts.
  if (asked != event.end() && (asked->is_number_unsigned() || (asked->is_number_integer() && *asked >= 0))) {
    item.asked_ms = asked->get<std::uint64_t>();
  }
  const auto chat = event.find("chat");
  item.source = clip_line(chat != event.end() && chat->is_string() ? chat->get<std::string>() : "a chat",
                                  kAttentionSourceChars);
  // When the title is empty the joining space leads the text; clip_line removes it along with
  // other surplus white space.
  item.text = clip_line(string_at(event, "title") + " " + string_at(event, "line"), kAttentionTextChars);
  const std::string name = session->get<std::string>();
  // The time asked is part of the id, so approvals of one session asked at different times stay
  // distinct; the route needs the session alone.
  item.id = "chat:" + name + ":" + std::to_string(item.asked_ms);
  item.route = "chat:" + name;
  item.answerable = true;
  return item;
}

}  // namespace

AttentionItem pending_attention_item(const interact::Item& item) {
  // Every kind but a question counts as work: it is routed by its task, not its own id, and cannot
  // be answered from the list.
  const bool work = item.kind != interact::Kind::question;
  return AttentionItem{.id = item.id,
                       .source = item.place,
                       .text = clip_line(item.line, kAttentionTextChars),
                       .route = work ? "work/" + item.task.value_or("") : "question/" + item.id,
                       .asked_ms = item.at_ms,
                       .answerable = !work};
}

std::vector<AttentionItem> attention_items(const ChatCall& call) {
  std::vector<AttentionItem> out;
  for (const Json& value : call.callbacks.pending_attention()) {
    if (auto item = rec::read<interact::Item>(value)) out.push_back(pending_attention_item(*item));
  }
  // The views are copied out, so the items are built after the call on the table has ended.
  std::vector<Json> events = call.approvals.with([](const auto& table) {
    std::vector<Json> views;
    views.reserve(table.size());
    for (const auto& [id, pending] : table) views.push_back(pending.view);
    return views;
  });
  for (Json& event : call.callbacks.held_approvals()) events.push_back(std::move(event));
  for (const Json& event : events) {
    if (auto item = approval_item(event)) out.push_back(std::move(*item));
  }
  return out;
}

std::function<std::vector<AttentionItem>()> attention_items_source(const std::shared_ptr<Host>& host) {
  return [weak = std::weak_ptr<Host>(host)] {
    // The lock holds the host for the whole call, so it cannot be destroyed while its items are
    // being gathered.
    const auto held = weak.lock();
    return held ? attention_items(*held) : std::vector<AttentionItem>{};
  };
}

}  // namespace qiv::ui
