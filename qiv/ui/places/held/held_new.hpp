// A new chat of a project here that another computer's runtime holds: the
// project is copied there first (a large first copy asks the person and
// nothing is made), then that runtime starts the chat (`chat_new`) and this
// host records it as a held chat with a fresh live state. What the page
// sees of it, and whether it opens, is the caller's.
//
//   auto made = held_chat_new(host, "lab", "mock:big", project, big, stop);
//   if (auto* ask = std::get_if<HeldChatAsk>(&*made)) ...   // put ask->plan to the person
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <variant>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

// The copy needs the person's answer first: no chat was made.
struct HeldChatAsk {
  Json plan;
};
// The chat made and recorded, and what the copy before it did.
struct HeldChatMade {
  HeldChat held;
  Json copy;
};
using HeldChatNew = std::variant<HeldChatAsk, HeldChatMade>;

// `spec` is the model asked for (empty: the holding runtime's default);
// `big` is the person's consent to copy a large project. Fails with the
// place's words when its link cannot hold chats, the copy's or the link's
// error, "<place> did not start the chat" for an answer without a session,
// or the store's error (the chat then stays there unrecorded).
[[nodiscard]] std::expected<HeldChatNew, UiError> held_chat_new(const PlacesCall& call, const std::string& place,
                                                                const std::string& spec, const Project& project,
                                                                bool big, std::stop_token stop);

}  // namespace qiv::ui
