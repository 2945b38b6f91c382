// The built-in turn handlers every turn starts with: the skills tools'
// results (skills.read, skills.file) and the recall tools' results
// (conversations.search, conversations.read) as the model reads them.
//
//   PromptSet prompts = default_turn_settings();      // holds both, skills first
//   prompts.distill.handlers.push_back(my_handler);  // asked after them
#pragma once

#include <memory>
#include <vector>

#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::runtime::harness {

std::shared_ptr<const TurnHandler> skills_turn_handler();
std::shared_ptr<const TurnHandler> conversations_turn_handler();

// Both, in that order.
std::vector<std::shared_ptr<const TurnHandler>> builtin_turn_handlers();

}  // namespace qiv::runtime::harness
