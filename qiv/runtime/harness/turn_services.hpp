// What a turn reaches beyond its setup, engine and store: the research state
// of the project and conversation, project memory, the stored answer
// override, and the settings of its evidence cards.
//
// The research state is read, kept and rendered as prompt text through
// ResearchStates: its reading and its prompt text belong to the store and
// the core records. The turn itself only sets the goal, replaces the next
// actions with a plan's steps and stamps updated_at before each store.
//
//   TurnServices services;
//   services.research = my_research_states;          // required
//   services.memories = project_memories;            // none: no memory section
//   auto result = run_turn(sink, input, setup, engine, prompts, project, services);
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/working_state.hpp"

namespace qiv::runtime::harness {

class ResearchStates {
 public:
  virtual ~ResearchStates() = default;
  // The stored state of (project, session), none when there is none; a row
  // that does not read as a research state is an error.
  [[nodiscard]] virtual std::expected<std::optional<ResearchState>, RuntimeError> load(std::string_view project,
                                                                         std::string_view session) = 0;
  [[nodiscard]] virtual std::expected<void, RuntimeError> store(std::string_view project, std::string_view session,
                                                  const ResearchState& state) = 0;
  // The prompt text of the state, each list showing at most its `limit`
  // newest entries.
  virtual std::string render(const ResearchState& state, std::size_t limit) const = 0;
};

// What the turn's stored invocations say in place of an answer (a change
// whose effect could not be confirmed, say): the answer unchanged or a
// replacement text; or a store error.
using FinalReplyOverride = std::function<std::expected<std::string, RuntimeError>(
    std::string_view project, const std::vector<std::string>& cited, const std::string& answer)>;

struct TurnServices {
  std::shared_ptr<ResearchStates> research;
  std::shared_ptr<const ProjectMemories> memories;
  FinalReplyOverride final_reply;  // none: the answer stands
  // Called when the turn waits on nothing more, just before it stores its
  // closing records (the answer's note, research state and checkpoint; the
  // research state of a stop). A caller that opens a commit group there
  // (qiv/store/commit_group.hpp) takes them into it, to commit them with
  // its own records of the turn's end. None: they commit on their own.
  std::function<void()> closing;
};

}  // namespace qiv::runtime::harness
