// The store's implementations of the services a turn reaches through
// interfaces: project memory (ProjectMemories) and the research states of
// conversations (ResearchStates). Each holds the store it was made from.
// (search_evidence asks the engine's store itself when the turn is given no
// ArtifactSearch.)
//
//   TurnServices services = store_turn_services(store);  // what a product turn reaches
#pragma once

#include <memory>
#include <optional>

#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/services.hpp"
#include "qiv/runtime/harness/turn_services.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

class StoreProjectMemories final : public ProjectMemories {
 public:
  explicit StoreProjectMemories(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] std::expected<std::vector<ProjectMemory>, RuntimeError> list(std::string_view project) const override;
  // An agent's proposal (source: the recorded call); refusals come back as
  // the store's text without its "memory: " prefix.
  [[nodiscard]] std::expected<ProjectMemory, std::string> propose(std::string_view project, std::string_view topic,
                                                    std::string_view correction, std::string_view invocation,
                                                    const std::optional<std::string>& replaces) const override;

 private:
  std::shared_ptr<store::Store> store_;
};

class StoreResearchStates final : public ResearchStates {
 public:
  explicit StoreResearchStates(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] std::expected<std::optional<ResearchState>, RuntimeError> load(std::string_view project,
                                                                 std::string_view session) override;
  [[nodiscard]] std::expected<void, RuntimeError> store(std::string_view project, std::string_view session,
                                          const ResearchState& state) override;
  std::string render(const ResearchState& state, std::size_t limit) const override;

 private:
  std::shared_ptr<store::Store> store_;
};

// The answer a turn gives when something it did outside the program could
// not be confirmed. The calls looked at are those of the work item when
// there is one (oldest first), else the turn's own (ids the store no longer
// has are skipped); their effects are keyed by effect id, a later call's
// effect replacing an earlier one of the same id. The effect of the greatest
// id that is unconfirmed decides: its message for the person, when it has a
// non-empty one, replaces the answer; otherwise the answer stands.
[[nodiscard]] std::expected<std::string, store::StoreError> answer_for_unconfirmed_effect(
    store::Store& store, std::string_view project, const std::optional<std::string>& work,
    const std::vector<std::string>& turn_invocations, std::string answer);

// answer_for_unconfirmed_effect over the store as a turn's final-reply
// override; `work` when the turn runs for a work item.
FinalReplyOverride unconfirmed_effect_reply(std::shared_ptr<store::Store> store, std::optional<std::string> work);

// What a chat's, a task's and an automation step's turn reaches over the
// store: the research states, the project's memories (its request's memory
// block) and, as its answer, an outside effect it could not confirm.
TurnServices store_turn_services(std::shared_ptr<store::Store> store);

}  // namespace qiv::runtime::harness
