// The places: other runtimes reached through the links registry, where the
// chats another runtime holds live and where project Terminals may open.
// The host keeps how to reach them beside its held chats; the project
// Terminals of the resource executor use the same. Every call to a place
// crosses through the links' one door (Links::forward_call): the crossing
// list, the method's own time limit, the link's wording of a failure.
//
//   if (auto place = find_place(host.places().links.get(), held.place)) ...
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::interact {
struct HeldChat;
}

namespace qiv::ui {

// What the views and calls call the computer they are served from.
inline constexpr std::string_view kThisComputer = "This computer";

// A place: another runtime reached through the links registry.
struct PlaceLink {
  std::string name;
  bool answering = false;
  bool project_terminal = false;      // its hello said it opens project Terminals
  std::optional<std::string> runtime;  // the runtime id its hello gave
  std::optional<std::string> address = std::nullopt;  // the link's address as configured; none: a link without one
};

// The links registry: a snapshot of the places, and calls forwarded to one
// (the forwarding's error on failure or time-out).
class PlaceLinks {
 public:
  virtual ~PlaceLinks() = default;
  virtual std::vector<PlaceLink> snapshot() = 0;
  [[nodiscard]] virtual std::expected<Json, UiError> forward(const PlaceLink& place, std::string_view method,
                                                             Json params, std::stop_token stop) = 0;
  // A copy part's bytes raw to the place's kCopyPartPath with `query`;
  // none when the place takes parts only as copy_put calls (an older
  // version, or links that carry calls alone, as these do by default).
  [[nodiscard]] virtual std::expected<std::optional<Json>, UiError> forward_copy_part(const PlaceLink& place,
                                                                                      std::string_view query,
                                                                                      std::string_view body,
                                                                                      std::stop_token stop) {
    (void)place, (void)query, (void)body, (void)stop;
    return std::optional<Json>();
  }
  // A call of a chat another runtime holds: refused in the held chats' words
  // unless its place answers, the chat's model added when the params name
  // none (held_chat_forward_call).
  [[nodiscard]] virtual std::expected<Json, UiError> forward_held(const interact::HeldChat& held,
                                                                  std::string_view method, Json params,
                                                                  std::stop_token stop) = 0;
};

// The held chats' wait for a place to be reachable; it reports nothing and
// ends within `limit`. The program's is the place watchers' table
// (qiv/ui/places/held/held_watch.hpp), which also ends a forgotten place's watcher.
class HeldChatWait {
 public:
  virtual ~HeldChatWait() = default;
  virtual void wait_for_place(const PlaceLink& place, std::chrono::milliseconds limit, std::stop_token stop) = 0;
  // Ends the place's watcher and waits for it; nothing where none is kept.
  virtual void stop_place(std::string_view) {}
};

// The links and the wait for a place; no links: no place is set up here.
struct Places {
  std::shared_ptr<PlaceLinks> links;
  std::shared_ptr<HeldChatWait> held_chats;
};

// The place of that name among the links, when it is set up here.
inline std::optional<PlaceLink> find_place(PlaceLinks* links, std::string_view name) {
  if (!links) return std::nullopt;
  for (PlaceLink& link : links->snapshot()) {
    if (link.name == name) return std::move(link);
  }
  return std::nullopt;
}

}  // namespace qiv::ui
