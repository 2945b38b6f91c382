// The work path of a General turn in a conversation bound to a work item:
// the message is admitted (or the one already admitted is taken), its turn
// slot claimed for this process, its files brought into the conversation's
// work context and the model admission fixed opened as a lane; after the
// turn the lane is given back, the slot released and the result kept.
//
//   auto receipt = begin_general_turn(orch, admit, conversation, message, model);   // refusal: its text
//   auto lane = prepare_general_turn(orch, lanes, *receipt);
//   ... the turn ...
//   finish_general_turn(orch, lanes, *receipt);                                      // always, after a begin
//
// Refusals are the texts the person reads ("this work is busy; wait for its
// answer", "this message already started; reopen the conversation to read
// its result", "the admitted model selection is unavailable" ...); finish
// logs its failures and returns nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// What admission is asked for a conversation's message: General work of the
// conversation's item, the message as its objective, under a fresh key.
struct GeneralAdmission {
  std::string conversation;
  std::string work_item;
  std::string message;
  std::optional<std::string> model;
  std::string request_key;  // a new random UUID
};

// Admits the message: its receipt, none when the work is busy, or the
// admission's refusal.
using GeneralAdmit = std::function<std::expected<std::optional<WorkReceipt>, OrchError>(const GeneralAdmission&)>;

// "<project>/work/general/<conversation>".
std::string general_lane_key(std::string_view project, std::string_view conversation);

[[nodiscard]] std::expected<WorkReceipt, std::string> begin_general_turn(Orchestrator& orch, const GeneralAdmit& admit,
                                                                         std::string_view conversation,
                                                                         std::string_view message,
                                                                         const std::optional<std::string>& model);

[[nodiscard]] std::expected<OpenedLane, std::string> prepare_general_turn(Orchestrator& orch, CapacitySource& lanes,
                                                                          const WorkReceipt& receipt,
                                                                          std::stop_token stop = {});

void finish_general_turn(Orchestrator& orch, CapacitySource& lanes, const WorkReceipt& receipt);

}  // namespace qiv::orchestrate
