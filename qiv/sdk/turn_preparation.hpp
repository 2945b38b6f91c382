// How an agent turn is prepared from the shared runtime, in a fixed order:
// the turn's engine, its tool items, the items applied to the engine and the
// harness configuration, the turn's context provider, and the harness setup
// with the runtime's turn settings.
//
//   auto items = turn_tool_items(runtime, caller_items, model, "session:c1");
//   auto applied = apply_turn_items(runtime, engine, items);
//   turn_context_provider(runtime, applied.config, "session:c1");
//   turn_prompts_apply(applied.config.get(), prompts);    // what run_turn takes
//   request.limits = turn_limits(runtime);                  // the turn plan's limits
//
// The runtime is only read. The shared engine is never changed: a step that
// adds adapters makes a new engine over the same store with the longer
// adapter list; the harness configuration is copied only when a step changes
// it. Tools whose subsystems this program does not have (image generation
// without an image-making model, rules, skills and conversations
// search while they are not built) are left out.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/sdk/runtime.hpp"

namespace qiv::sdk {

struct ToolItem {
  std::shared_ptr<runtime::ToolAdapter> adapter;
  std::shared_ptr<const runtime::harness::TurnHandler> handler;  // presents its results; may be none
};

// The turn's harness configuration: the runtime's own until a step changes
// it, then a copy with the turn's handlers, the action names its items add
// and its context provider.
class TurnHarnessConfig {
 public:
  explicit TurnHarnessConfig(const HarnessConfig& shared) : shared_(&shared) {}

  const HarnessConfig& get() const { return own_ ? *own_ : *shared_; }
  bool is_shared() const { return !own_; }
  HarnessConfig& mutate();
  std::vector<std::string> added_actions;

 private:
  const HarnessConfig* shared_;
  std::unique_ptr<HarnessConfig> own_;
};

// Step 4: the caller's items, the image tool over `model` when it makes
// images, then one per per-turn tool provider of the runtime (in its order)
// for the owner ("session:<id>").
std::vector<ToolItem> turn_tool_items(const QivRuntime& runtime, std::vector<ToolItem> caller,
                                      const model::SharedClient& model, std::string_view owner);

struct AppliedItems {
  std::shared_ptr<runtime::Engine> engine;
  TurnHarnessConfig config;
};

// Step 5: each item's adapter appended to the engine's (a copy by
// Engine::with_adapters, so the turn keeps the engine's store, guard and
// shared handles), its action names added once, its handler appended; with
// no items, both unchanged.
AppliedItems apply_turn_items(const QivRuntime& runtime, std::shared_ptr<runtime::Engine> engine,
                              const std::vector<ToolItem>& items);

// Step 6: the runtime's context provider followed by the per-turn
// providers', as one runtime::CapabilitySources. Unchanged when no per-turn
// provider gives one.
void turn_context_provider(const QivRuntime& runtime, TurnHarnessConfig& config, std::string_view owner);

// A turn's harness configuration put into the prompt set it runs with: its
// turn handlers after the prompt set's own, its context provider where the
// prompt set has no capability source.
void turn_prompts_apply(const HarnessConfig& config, runtime::harness::PromptSet& prompts);

// Step 7: the runtime's max steps, context budget (when it has one),
// planner, critic and changes-without-asking, as a turn's limits.
runtime::harness::TurnLimits turn_limits(const QivRuntime& runtime);

// The clients a conversation's turns ask through: `clients` (fast, strong;
// possibly one object) bound to "chat/<conversation id>". Where the table
// reuses lanes and a session back end serves the bound strong client's
// spec, the strong one is the conversation's lane "session/<conversation
// id>" (found, opened, or replaced when its model moved) and, when one
// client served both roles, the fast one is the spec's stateless client, so
// that quick calls never enter the lane's vendor session. A failed binding
// is returned before the table is consulted.
[[nodiscard]] std::expected<runtime::ModelPair, model::ModelError> conversation_clients(
    const runtime::ModelPair& clients, const std::shared_ptr<model::LaneTable>& lanes,
    std::string_view conversation_id, std::stop_token stop = {});

}  // namespace qiv::sdk
