// What the /waiting command reaches of the host's attention list: this
// computer's pending work, the full text of one item, and the host's own
// clearing and answering, which also carry a linked computer's item across
// its link. The host sets it on the session each time it runs a command.
//
//   engine.set_waiting_list(list);
//   auto items = waiting_items_collect(engine);   // here first, then the links', sorted
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

class Interaction;

class WaitingList {
 public:
  virtual ~WaitingList() = default;
  // This computer's pending work, never failing: a read that fails is one
  // item that says so.
  virtual std::vector<Item> local_items() = 0;
  // The item's full text: for this computer's, its saved result, its error
  // or its line (null when there is none); for a linked computer's, the text
  // that computer answers, which opens it there. A failure's text is what the
  // command shows; its kind says whether the computer was not answering.
  [[nodiscard]] virtual std::expected<Json, InteractError> detail(const Item& item, std::stop_token stop) = 0;
  // Marks an item that is not a question as seen, here or on its computer.
  [[nodiscard]] virtual std::expected<void, InteractError> clear(const Item& item, std::stop_token stop) = 0;
  // Answers a question where it waits.
  [[nodiscard]] virtual std::expected<void, InteractError> answer(const Item& item, runtime::ApprovalDecision decision,
                                                                  std::stop_token stop) = 0;
};

// Questions first, then the rest; newest `at_ms` first in each; stable.
void sort_attention(std::vector<Item>& items);

// The session's waiting list as it stands: this computer's items, then every
// link's, sorted; none without a waiting list.
std::vector<Item> waiting_items_collect(Interaction& engine);

}  // namespace qiv::interact
