/*
 * Prepares one turn from a runtime that is only read, and picks the clients its conversation asks
 * through. Tool items are gathered first, then joined to a new engine and to a configuration that
 * is copied on the first change, which the context step may change further. That configuration
 * points at the runtime's harness, so the runtime must outlive it.
 */
#include "qiv/sdk/turn_preparation.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/runtime/models/lane_binding.hpp"
#include "qiv/sdk/image_tool.hpp"

namespace qiv::sdk {

HarnessConfig& TurnHarnessConfig::mutate() {
  // Copied once; later calls return the same object, so changes add up. A reference taken from
  // get() before the first call still shows the shared one.
  if (!own_) own_ = std::make_unique<HarnessConfig>(*shared_);
  return *own_;
}

std::expected<runtime::ModelPair, model::ModelError> conversation_clients(
    const runtime::ModelPair& clients, const std::shared_ptr<model::LaneTable>& lanes,
    std::string_view conversation_id, std::stop_token stop) {
  const std::string id(conversation_id);
  runtime::ModelPair bound = QIV_TRY(runtime::lane_resolve_model(clients, "chat/" + id));
  const std::string spec = bound.strong->spec();
  // Evaluated from left to right, so a null table ends the test before it is used.
  if (!lanes || !lanes->settings().reuse || !lanes->serves(spec)) return bound;
  model::SharedBackend backend = lanes->backend_for(spec);
  if (!backend) return bound;
  std::shared_ptr<model::ModelSession> lane = lanes->find_or_open("session/" + id, std::move(backend), std::move(stop));
  model::SharedClient fast = bound.fast;
  // Compared by object, not by spec: two clients for one model count as two. The bound client also
  // stays when the table has no stateless one.
  if (bound.fast == bound.strong) {
    if (model::SharedClient stateless = lanes->stateless_client(spec)) fast = std::move(stateless);
  }
  return runtime::ModelPair{std::move(fast), std::move(lane)};
}

std::vector<ToolItem> turn_tool_items(const QivRuntime& runtime, std::vector<ToolItem> caller,
                                      const model::SharedClient& model, std::string_view owner) {
  if (model && model->generates_images()) caller.push_back(ToolItem{.adapter = std::make_shared<ImageTool>(model), .handler = nullptr});
  for (const auto& provider : runtime.turn_tools) {
    auto adapter = provider->turn_adapter_for_model(owner, model);
    // A provider without an adapter for this owner adds no item, and its handler is not asked for.
    if (!adapter) continue;
    caller.push_back(ToolItem{.adapter = std::move(adapter), .handler = provider->turn_handler(owner)});
  }
  return caller;
}

AppliedItems apply_turn_items(const QivRuntime& runtime, std::shared_ptr<runtime::Engine> engine,
                              const std::vector<ToolItem>& items) {
  AppliedItems out{.engine = std::move(engine), .config = TurnHarnessConfig(runtime.harness)};
  if (items.empty()) return out;
  auto& config = out.config.mutate();
  // Starts from the engine's present adapters, because with_adapters is given the whole list and
  // not just the additions.
  runtime::AdapterList adapters = out.engine->all_adapters();
  for (const auto& item : items) {
    adapters.push_back(item.adapter);
    // The adapter's shared list: a copy of every descriptor, freed again at
    // once, cost a built turn's two preparations more than the rest here.
    const runtime::DescriptorList listed = item.adapter->descriptor_list();
    for (const auto& descriptor : *listed) {
      auto& names = out.config.added_actions;
      // An action named by two items is listed once, at its first place.
      if (std::find(names.begin(), names.end(), descriptor.name) == names.end()) names.push_back(descriptor.name);
    }
    if (item.handler) config.turn_handlers.push_back(item.handler);
  }
  out.engine = out.engine->with_adapters(std::move(adapters));
  return out;
}

void turn_context_provider(const QivRuntime& runtime, TurnHarnessConfig& config, std::string_view owner) {
  std::vector<std::shared_ptr<runtime::CapabilitySource>> providers;
  for (const auto& provider : runtime.turn_tools)
    if (auto context = provider->turn_context(owner)) providers.push_back(std::move(context));
  if (providers.empty()) return;
  // Put in front, so the runtime's source comes before the turn's.
  if (runtime.harness.context_provider) providers.insert(providers.begin(), runtime.harness.context_provider);
  config.mutate().context_provider = std::make_shared<runtime::CapabilitySources>(std::move(providers));
}

void turn_prompts_apply(const HarnessConfig& config, runtime::harness::PromptSet& prompts) {
  auto& handlers = prompts.distill.handlers;
  // Appends without looking for duplicates, so a second call on one prompt set would add the
  // handlers twice.
  handlers.insert(handlers.end(), config.turn_handlers.begin(), config.turn_handlers.end());
  if (!prompts.capabilities) prompts.capabilities = config.context_provider;
}

runtime::harness::TurnLimits turn_limits(const QivRuntime& runtime) {
  runtime::harness::TurnLimits limits;
  limits.max_steps = runtime.max_steps;
  limits.context_budget = runtime.context_budget;
  limits.planner = runtime.planner;
  limits.critic = runtime.critic;
  limits.changes_preapproved = runtime.changes_without_asking;
  return limits;
}

}  // namespace qiv::sdk
