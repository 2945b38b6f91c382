// The context message of a turn's requests and the measure of a request.
//
// Every model request of a turn carries one user message, the context
// message, made of headed sections gathered once per turn into a
// RequestContext (only `memory` is refreshed before each step) and ending
// with the TASK. Sections in this order, each only when present:
//
//   == PROJECT ==            (when not empty)
//   == THIS SESSION ==       (always)
//   == WORKSPACE CONTEXT ==
//   == EARLIER IN THIS CONVERSATION ==
//   == RULES ==
//   <the project memory block, under its own heading>
//   == SKILLS ==
//   == CAN BE ADDED ==
//   == READY TO CALL ==
//   == TASK ==               (always, last, nothing after it)
//
// measure_request tells how many estimated tokens (characters / 4, rounded
// up) each part of one request takes; the turn emits it as its `context`
// event.
//
//   std::string text = render_sections(context);
//   ContextReport report = measure_request(in);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"

namespace qiv::runtime::harness {

struct RequestContext {
  std::string project;
  std::string session;
  std::string task;
  std::optional<std::string> memory;
  std::optional<std::string> workspace;
  std::optional<std::string> conversation;
  std::optional<std::string> rules;
  std::optional<std::string> skills;
  std::optional<std::string> can_be_added;
  std::optional<std::string> ready;
};

// The two parts of a turn's system text: the agent's instructions and the
// capability part (the capability index). Sent joined by a blank line.
struct SystemTextPair {
  std::string instructions;
  std::string capabilities;
};

std::string render_sections(const RequestContext& context);

// "== WORKING STATE ==\n" and the text, as a user message.
ChatMessage working_state_user_message(std::string_view working_state_text);

// The request's context budget in tokens: the setup's explicit budget as it
// is; else from the main model's context window w: 6000 when unknown, else
// w / 4 when that is above 6000 (else 6000), at most w / 2, at least 1024,
// at most 48000.
std::uint32_t context_budget_tokens(const HarnessSetup& setup);

// Estimates of the parts of a message: its text, 1600 per picture, 4, and
// per tool call its name, its arguments as JSON text and 8.
std::uint32_t message_tokens(const ChatMessage& message);
// Its name, its description and its parameters as JSON text.
std::uint32_t tool_def_tokens(const model::ToolDef& tool);

// What the measure needs of one request.
struct RequestMeasure {
  const HarnessSetup* setup = nullptr;
  std::string_view instructions;  // the prompt set's instructions text
  const SystemTextPair* system = nullptr;
  std::string_view working_state_text;
  const RequestContext* context = nullptr;
  std::uint32_t context_message_tokens = 0;  // rendered text + picture cost + 4
  std::uint64_t folded_rounds = 0;           // rounds folded away in the step budget
  std::uint32_t ledger_tokens = 0;           // the fold's summary message, 0 when none
  std::uint32_t model_output_tokens = 0;     // the model's own messages still shown
  const std::vector<std::uint32_t>* round_result_tokens = nullptr;
  std::uint32_t total = 0;  // the whole request's estimate
  const std::vector<model::ToolDef>* tools = nullptr;
  // What each of the tools takes (tool_def_tokens), in their order, as the
  // caller kept it; the tools are counted here when there is none.
  const std::vector<std::uint32_t>* tool_tokens = nullptr;
  std::uint64_t loaded_actions = 0;
  std::uint64_t step = 0;
};

ContextReport measure_request(const RequestMeasure& in);

}  // namespace qiv::runtime::harness
