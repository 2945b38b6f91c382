// The record of a model's call that is to wait for the person's approval:
// made and stored before the question goes out, so the card the person
// answers names a call the store already holds.
//
//   auto prepared = harness_tool_call_prepare(*reply_engine, project, call.name, input);
//   // pending_approval, with the descriptor's digest, the engine's work and
//   // narration, and the input's artifact reference resolved; or an error
//
// Refusals, before anything is stored: an action no adapter of the engine
// offers ("unknown action: <name>"); one that is not a change ("only a
// change can await approval", before the input is read or a guard asked);
// an artifact reference the engine cannot resolve; the refusal of the
// engine's guard, with its text. A store failure is returned as it is.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::runtime::harness {

[[nodiscard]] std::expected<Invocation, RuntimeError> harness_tool_call_prepare(const Engine& engine,
                                                                                std::string_view project,
                                                                                std::string_view action, Json input);

}  // namespace qiv::runtime::harness
