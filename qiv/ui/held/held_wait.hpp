// The held chats' wait for their place: until the place's link answers,
// at most the caller's limit, woken by the links' notices. It reports
// nothing: a place that stays down simply ends the wait.
//
//   options.places.held_chats = held_place_wait(engine);
#pragma once

#include <memory>

#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

// None without the engine's links registry.
std::shared_ptr<HeldChatWait> held_place_wait(const std::shared_ptr<InteractionEngine>& engine);

}  // namespace qiv::ui
