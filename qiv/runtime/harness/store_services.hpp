// The store's implementations of the services a turn reaches through
// interfaces: the full-text search of artifacts (ArtifactSearch), project
// memory (ProjectMemories) and the research states of conversations
// (ResearchStates). Each holds the store it was made from.
//
//   TurnServices services;
//   services.research = std::make_shared<StoreResearchStates>(store);
//   services.memories = std::make_shared<StoreProjectMemories>(store);
#pragma once

#include <memory>

#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/services.hpp"
#include "qiv/runtime/harness/turn_services.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

class StoreArtifactSearch final : public ArtifactSearch {
 public:
  explicit StoreArtifactSearch(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  std::vector<ArtifactHit> search(std::string_view project, std::string_view query,
                                  std::uint64_t limit) const override;

 private:
  std::shared_ptr<store::Store> store_;
};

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

}  // namespace qiv::runtime::harness
