/*
 * Builds the settings a turn runs with, from the environment, two model clients and the caller's
 * choices. HarnessSetup::make reads the environment once, and the with_ methods then each consume
 * the set-up and hand it back, so they chain on an rvalue. Several of them turn blank or empty
 * input into none, which lets the turn test only for presence. default_turn_settings does the same
 * job for the prompts.
 */
#include "qiv/runtime/harness/turn_setup_record.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {

// An unset or unreadable value gives 2, while a readable "0" is kept as 0 and asks for no
// preloaded actions.
std::uint64_t preload_count_from_env(const model::Environment& env) {
  auto text = env.text("QIV_PRELOAD_ACTIONS");
  if (!text) return 2;
  auto value = model::parse_unsigned(*text);
  return value ? *value : 2;
}

std::optional<std::uint32_t> ctx_budget_from_env(const model::Environment& env) {
  // The upper limit passed here is what lets the cast below narrow the value without losing bits.
  auto value = model::env_unsigned(env, "QIV_CTX_BUDGET", std::numeric_limits<std::uint32_t>::max(), false);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

HarnessSetup HarnessSetup::make(model::SharedClient aux, model::SharedClient main, const model::Environment& env) {
  HarnessSetup s;
  s.aux_model = std::move(aux);
  s.main_model = std::move(main);
  s.preload_count = preload_count_from_env(env);
  // On unless the variable is exactly "0": an unset variable compares unequal to a set optional,
  // and "false" leaves the list on as well.
  s.ready_list = env.text("QIV_READY_LIST") != std::optional<std::string>("0");
  s.context_budget_override = ctx_budget_from_env(env);
  s.retry_policy = model::RetryPolicy::from_env(env);
  return s;
}

HarnessSetup HarnessSetup::with_session_id(std::string_view id) && {
  session_id = std::string(id);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_pictures(std::vector<model::MessagePicture> list) && {
  pictures = std::move(list);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_earlier_changes_done(std::vector<Invocation> list) && {
  // Keeps only changes that ended ok, because prepare hands this list to the gate as changes
  // already done. A read, or a change that failed, must not count as one.
  std::erase_if(list,
                [](const Invocation& i) { return i.risk != RiskTier::mutate || i.status != InvocationStatus::ok; });
  earlier_changes_done = std::move(list);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_earlier_changes_open(std::vector<Invocation> list) && {
  // Status is not tested here, unlike in the list of finished changes; only the risk tier filters.
  std::erase_if(list, [](const Invocation& i) { return i.risk != RiskTier::mutate; });
  earlier_changes_open = std::move(list);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_unfinished_request(std::optional<Goal> request) && {
  // A blank request is stored as it comes; start_state is where it is treated as none.
  unfinished_request = std::move(request);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_conversation(std::string text) && {
  conversation = blank_text(text) ? std::nullopt : std::optional<std::string>(std::move(text));
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_rules(RuleBlock block) && {
  // A block with no applied rule but held_back 2 is kept, so the Rules event can still report what
  // was left out.
  if (block.applied.empty() && block.held_back == 0) {
    rule_block.reset();
  } else {
    rule_block = std::move(block);
  }
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_skills(std::string text) && {
  skills = blank_text(text) ? std::nullopt : std::optional<std::string>(std::move(text));
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_focus(Focus focus) && {
  workspace_focus = focus_context_is_empty(focus) ? std::nullopt : std::optional<Focus>(std::move(focus));
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_approval_route(std::shared_ptr<Approvals> route) && {
  approval_route = std::move(route);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_authority_guard(std::shared_ptr<ActionGuard> guard) && {
  // Setting a guard makes start_state derive an engine for the turn instead of using the given
  // one.
  authority_guard = std::move(guard);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_cancel_handle(std::shared_ptr<CancelScope> handle) && {
  // Ownership is shared, so the caller can keep its own pointer and cancel from another thread
  // while the turn runs.
  cancel_handle = std::move(handle);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_interrupt_handle(std::shared_ptr<CancelScope> handle) && {
  interrupt_handle = std::move(handle);
  return std::move(*this);
}

HarnessSetup HarnessSetup::with_steering_queue(std::shared_ptr<SteerQueue> queue) && {
  steering_queue = std::move(queue);
  return std::move(*this);
}

std::optional<std::string> HarnessSetup::rules_text() const {
  // A block can be present with empty text; the prompt then gets no rules section, though the
  // event is still emitted.
  if (!rule_block || rule_block->text.empty()) return std::nullopt;
  return rule_block->text;
}

PromptSet default_turn_settings(const model::Environment& env) {
  PromptSet set;
  set.instructions = std::string(kDefaultInstructions);
  set.trivial_markers.assign(kDefaultTrivialMarkers.begin(), kDefaultTrivialMarkers.end());
  set.distill = DistillConfig::from_env(env);
  // Must follow the line above, which replaces the whole distill configuration, handlers included.
  set.distill.handlers = builtin_turn_handlers();
  return set;
}

std::optional<std::string> PromptSet::context_text() const { return can_be_added_text(capabilities.get()); }

bool PromptSet::context_enabled() const { return capabilities != nullptr; }

std::string PromptSet::approval_class(std::string_view action, const Json& input) const {
  // Without a classifier each action is its own class, whatever its input.
  if (approval_classifier) return approval_classifier(action, input);
  return std::string(action);
}

}  // namespace qiv::runtime::harness
