/*
 * Wraps a render function in a handler object, so that presenting an action's output is a plain
 * call to that function, and builds the two built-in handlers by the same route.
 */
#include "qiv/runtime/harness/turn_handlers.hpp"

#include "qiv/runtime/engine/skill_text.hpp"
#include "qiv/runtime/harness/recall.hpp"

namespace qiv::runtime::harness {
namespace {

class RenderHandler final : public TurnHandler {
 public:
  explicit RenderHandler(TurnRender render) : render_(std::move(render)) {}
  std::optional<Summary> present(std::string_view action, const Json& output) const override {
    // The render must hold a callable: an empty TurnRender would throw std::bad_function_call
    // here, not when the handler is made.
    return render_(action, output);
  }

 private:
  TurnRender render_;
};

}  // namespace

std::shared_ptr<const TurnHandler> turn_handler_of(TurnRender render) {
  return std::make_shared<const RenderHandler>(std::move(render));
}

std::shared_ptr<const TurnHandler> skills_turn_handler() {
  return turn_handler_of(&skills_result_text, &SkillResultText::read);
}

std::shared_ptr<const TurnHandler> conversations_turn_handler() {
  return turn_handler_of(&recall_render, &RecallText::conversations);
}

std::vector<std::shared_ptr<const TurnHandler>> builtin_turn_handlers() {
  return {skills_turn_handler(), conversations_turn_handler()};
}

}  // namespace qiv::runtime::harness
