/*
 * Turns a proposed change into a stored invocation in one pass: find the descriptor, check its
 * risk tier, resolve the input, ask the guard, fill in the record, insert it. Each of these steps
 * can end the call with an error, and the insert comes last, so a refusal leaves no row behind.
 * The action itself is not run here.
 */
#include "qiv/runtime/harness/tool_call_prepare.hpp"

#include <string>
#include <utility>

#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {

std::expected<Invocation, RuntimeError> harness_tool_call_prepare(const Engine& engine, std::string_view project,
                                                                  std::string_view action, Json input) {
  const auto found = Engine::find_descriptor(engine.all_adapters(), action);
  if (!found) return std::unexpected(RuntimeError::unknown_action(std::string(action)));
  const ActionDescriptor& descriptor = found->descriptor;
  if (descriptor.risk != RiskTier::mutate) {
    return std::unexpected(RuntimeError::not_allowed("only a change can await approval"));
  }
  Json resolved = QIV_TRY(engine.resolve_artifact_reference(project, std::move(input)));
  if (const auto guard = engine.guard()) {
    // The guard sees the resolved input, the same value that is then moved into the record, so its
    // verdict covers what gets stored.
    const GuardVerdict verdict = guard->check(action, resolved, descriptor);
    if (verdict.kind == GuardVerdict::Kind::refused) return std::unexpected(RuntimeError::not_allowed(verdict.sentence));
  }
  Invocation prepared = Invocation::make(std::string(action), descriptor.risk, std::move(resolved));
  prepared.descriptor = descriptor_digest(descriptor);
  prepared.work = engine.settings().work;
  prepared.narration = engine.settings().narration;
  if (auto inserted = store::store_invocation_insert(*engine.store(), project, prepared); !inserted) {
    return std::unexpected(RuntimeError::from_store(inserted.error()));
  }
  return prepared;
}

}  // namespace qiv::runtime::harness
