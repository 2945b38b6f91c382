// Turn handlers made of render functions, and the built-in ones every turn
// starts with: the skills tools' results (skills.read, skills.file) and the
// recall tools' results (conversations.search, conversations.read) as the
// model reads them.
//
//   auto notes = turn_handler_of(&notes_summary);                  // answers std::optional<Summary>
//   auto skills = turn_handler_of(&skills_result_text, &SkillResultText::read);
//   PromptSet prompts = default_turn_settings();      // holds both built-ins, skills first
//   prompts.distill.handlers.push_back(notes);        // asked after them
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::runtime::harness {

// What a handler answers for one action's output: the summary the model
// reads, or none when the action is not its.
using TurnRender = std::function<std::optional<Summary>(std::string_view action, const Json& output)>;

// The handler that answers as render does. What render captures (a service,
// a setting) lives as long as the handler.
std::shared_ptr<const TurnHandler> turn_handler_of(TurnRender render);

// The handler of a render whose answer holds a text and, under a name of its
// own (read, sources, conversations ...), what that text names: the text, and
// that list as the identifiers.
template <class Render, class Shown>
std::shared_ptr<const TurnHandler> turn_handler_of(Render render, std::vector<std::string> Shown::*named) {
  return turn_handler_of(TurnRender(
      [render = std::move(render), named](std::string_view action, const Json& output) -> std::optional<Summary> {
        std::optional<Shown> shown = render(action, output);
        if (!shown) return std::nullopt;
        return Summary{std::move(shown->text), std::move((*shown).*named)};
      }));
}

std::shared_ptr<const TurnHandler> skills_turn_handler();
std::shared_ptr<const TurnHandler> conversations_turn_handler();

// Both, in that order.
std::vector<std::shared_ptr<const TurnHandler>> builtin_turn_handlers();

}  // namespace qiv::runtime::harness
