/*
 * Connects a turn's service interfaces to the store. The memory and research classes forward each
 * call and turn store errors into RuntimeError, or into plain text for a proposal. The final-reply
 * path gathers recorded calls, picks the deciding unconfirmed effect and may replace the answer
 * with its message. store_turn_services bundles the three over one shared store.
 */
#include "qiv/runtime/harness/store_services.hpp"

#include <map>
#include <utility>

#include "qiv/store/invocations.hpp"
#include "qiv/store/memory.hpp"
#include "qiv/store/research.hpp"

namespace qiv::runtime::harness {

std::expected<std::vector<ProjectMemory>, RuntimeError> StoreProjectMemories::list(std::string_view project) const {
  auto listed = store::store_memory_list(*store_, project);
  if (!listed) return std::unexpected(RuntimeError::from_store(listed.error()));
  return std::move(*listed);
}

std::expected<ProjectMemory, std::string> StoreProjectMemories::propose(
    std::string_view project, std::string_view topic, std::string_view correction, std::string_view invocation,
    const std::optional<std::string>& replaces) const {
  auto proposed = store::store_memory_propose(*store_, project, topic, correction,
                                              memory_source::Agent{std::string(invocation)}, replaces);
  if (proposed) return std::move(*proposed);
  std::string text = std::move(proposed.error().message);
  // Only `message` was moved out above, so `kind` can still be read. The prefix "memory: " is 8
  // characters long and is cut only from errors of the memory kind.
  if (proposed.error().kind == store::StoreErrorKind::Memory && text.starts_with("memory: ")) text.erase(0, 8);
  return std::unexpected(std::move(text));
}

std::expected<std::optional<ResearchState>, RuntimeError> StoreResearchStates::load(std::string_view project,
                                                                                    std::string_view session) {
  auto state = store::store_research_state_get(*store_, project, session);
  if (!state) return std::unexpected(RuntimeError::from_store(state.error()));
  return std::move(*state);
}

std::expected<void, RuntimeError> StoreResearchStates::store(std::string_view project, std::string_view session,
                                                             const ResearchState& state) {
  auto put = store::store_research_state_put(*store_, project, session, state);
  if (!put) return std::unexpected(RuntimeError::from_store(put.error()));
  return {};
}

std::string StoreResearchStates::render(const ResearchState& state, std::size_t limit) const {
  return research_state_render(state, limit);
}

std::expected<std::string, store::StoreError> answer_for_unconfirmed_effect(
    store::Store& store, std::string_view project, const std::optional<std::string>& work,
    const std::vector<std::string>& turn_invocations, std::string answer) {
  std::vector<Invocation> calls;
  if (work) {
    calls = QIV_TRY(store::store_invocations_by_json_field(store, project, *work));
  } else {
    for (const std::string& id : turn_invocations) {
      if (auto found = QIV_TRY(store::store_invocation_get(store, project, id))) calls.push_back(std::move(*found));
    }
  }
  std::map<std::string, const ExternalEffect*> effects;
  // Calls are visited in order and assignment overwrites, so the last effect of an id wins. The
  // map points into `calls`, which must not grow or be reordered from here on.
  for (const Invocation& call : calls) {
    if (call.effect) effects[call.effect->id] = &*call.effect;
  }
  // Walks from the greatest id down. Ids compare as text, so "e9" comes before "e10" in this walk.
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (it->second->state != ExternalEffectState::unconfirmed) continue;
    const auto& message = it->second->user_message;
    // Returns at the first unconfirmed effect even without a message; a smaller id's message is
    // then not used.
    return message && !message->empty() ? *message : answer;
  }
  return answer;
}

FinalReplyOverride unconfirmed_effect_reply(std::shared_ptr<store::Store> store, std::optional<std::string> work) {
  // The closure owns the store handle and the work id, so it stays usable after the caller's
  // copies are gone.
  return [store = std::move(store), work = std::move(work)](std::string_view project,
                                                             const std::vector<std::string>& cited,
                                                             const std::string& answer)
             -> std::expected<std::string, RuntimeError> {
    auto chosen = answer_for_unconfirmed_effect(*store, project, work, cited, answer);
    if (!chosen) return std::unexpected(RuntimeError::from_store(chosen.error()));
    return std::move(*chosen);
  };
}

TurnServices store_turn_services(std::shared_ptr<store::Store> store) {
  TurnServices services;
  services.research = std::make_shared<StoreResearchStates>(store);
  services.memories = std::make_shared<StoreProjectMemories>(store);
  // The handle is moved only here, after both services took their copies; moving it earlier would
  // leave them a null store. Without a work item, the reply looks at the calls the turn passes in.
  services.final_reply = unconfirmed_effect_reply(std::move(store), std::nullopt);
  return services;
}

}  // namespace qiv::runtime::harness
