// What waits for the person as one flat list of short items, for the
// notifier of paired devices: this runtime's pending work (its questions and
// its failed or finished work) and the open approvals of chats (the host's
// table, then the held chats').
//
//   auto items = attention_items(host);          // never fails
//   auto source = attention_items_source(host);  // holds the host weakly
//   source();                                    // empty once the host is gone
//
// An approval that names an agent is left out: it reaches the person
// through its task, which the pending work already lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qiv/interact/interaction/attention.hpp"
#include "qiv/ui/host/chat_call.hpp"

namespace qiv::ui {

class Host;

// Texts of the list are cut to these many characters, "…" included.
inline constexpr std::size_t kAttentionSourceChars = 60;
inline constexpr std::size_t kAttentionTextChars = 140;

struct AttentionItem {
  std::string id;      // stable identity
  std::string source;  // a chat's name, or the place of a pending item
  std::string text;    // one line, white space collapsed
  std::string route;   // "chat:" + session, "work/" + work id or "question/" + question id
  std::uint64_t asked_ms = 0;  // 0 when unknown
  bool answerable = false;     // a question or an approval the person answers
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

// One item of this runtime's pending work; its work id is the item's task
// (none for work without one).
AttentionItem pending_attention_item(const interact::Item& item);

// The pending work's items in their order, then those of the chats' open
// approvals.
std::vector<AttentionItem> attention_items(const ChatCall& call);

// attention_items of the host while it lives, none after.
std::function<std::vector<AttentionItem>()> attention_items_source(const std::shared_ptr<Host>& host);

}  // namespace qiv::ui
