#include "qiv/runtime/harness/turn_handlers.hpp"

#include "qiv/runtime/engine/skill_text.hpp"
#include "qiv/runtime/harness/recall.hpp"

namespace qiv::runtime::harness {
namespace {

class SkillsHandler final : public TurnHandler {
 public:
  std::optional<Summary> present(std::string_view action, const Json& output) const override {
    auto shown = skills_result_text(action, output);
    if (!shown) return std::nullopt;
    return Summary{std::move(shown->text), std::move(shown->read)};
  }
};

class ConversationsHandler final : public TurnHandler {
 public:
  std::optional<Summary> present(std::string_view action, const Json& output) const override {
    auto shown = recall_render(action, output);
    if (!shown) return std::nullopt;
    return Summary{std::move(shown->text), std::move(shown->conversations)};
  }
};

}  // namespace

std::shared_ptr<const TurnHandler> skills_turn_handler() { return std::make_shared<const SkillsHandler>(); }

std::shared_ptr<const TurnHandler> conversations_turn_handler() {
  return std::make_shared<const ConversationsHandler>();
}

std::vector<std::shared_ptr<const TurnHandler>> builtin_turn_handlers() {
  return {skills_turn_handler(), conversations_turn_handler()};
}

}  // namespace qiv::runtime::harness
