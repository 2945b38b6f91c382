/*
 * Turns the links registry into a list of places and carries calls to them. Each method asks its
 * source for the registry afresh, so one that appears or goes away between calls is noticed, and
 * the shared pointer it gets keeps that registry alive until the method returns. Without a
 * registry the snapshot is empty and a forward fails as not found. Forwarding to a PlaceLink uses
 * its name alone, so the flags in a snapshot that has since gone stale decide nothing here.
 */
#include "qiv/ui/places/links/place_links.hpp"

#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {

std::vector<PlaceLink> RegistryPlaceLinks::snapshot() {
  std::vector<PlaceLink> places;
  const auto links = links_();
  if (!links) return places;
  for (const auto& entry : links->entries()) {
    std::optional<std::string> address;
    // Listing the entries and looking one up are separate steps, so the lookup may find nothing;
    // that, like an empty url, leaves the address unset instead of holding an empty string.
    if (auto link = links->get(entry.name); link && !(*link)->url().empty()) address = (*link)->url();
    places.push_back({entry.name, entry.status == interact::kLinkAnswering, entry.project_terminal,
                      links->runtime_id(entry.name), std::move(address)});
  }
  return places;
}

std::expected<Json, UiError> RegistryPlaceLinks::forward(const PlaceLink& place, std::string_view method,
                                                         Json params, std::stop_token stop) {
  const auto links = links_();
  if (!links) return std::unexpected(ui_not_found(place.name + " is not linked here"));
  auto answer = links->forward_call(place.name, method, params, std::move(stop));
  if (!answer) return std::unexpected(ui_link_error(std::move(answer).error()));
  return std::move(*answer);
}

// There are three outcomes: an error, a Json answer, or a success with nothing in it, so a caller
// has to check both layers before reading the Json.
std::expected<std::optional<Json>, UiError> RegistryPlaceLinks::forward_copy_part(const PlaceLink& place,
                                                                                 std::string_view query,
                                                                                 std::string_view body,
                                                                                 std::stop_token stop) {
  const auto links = links_();
  if (!links) return std::unexpected(ui_not_found(place.name + " is not linked here"));
  auto answer = links->forward_copy_part(place.name, query, body, std::move(stop));
  if (!answer) return std::unexpected(ui_link_error(std::move(answer).error()));
  return std::move(*answer);
}

std::expected<Json, UiError> RegistryPlaceLinks::forward_held(const interact::HeldChat& held, std::string_view method,
                                                              Json params, std::stop_token stop) {
  const auto links = links_();
  // No registry: no place is set up here, in the held chats' words.
  if (!links) return std::unexpected(ui_not_found(interact::not_set_up_here(held.place)));
  auto answer = interact::held_chat_forward_call(*links, held, method, std::move(params), std::move(stop));
  if (!answer) return std::unexpected(ui_link_error(std::move(answer).error()));
  return std::move(*answer);
}

std::shared_ptr<PlaceLinks> engine_place_links(const std::shared_ptr<InteractionEngine>& engine) {
  // Weak: the host holds both the engine and these services.
  std::weak_ptr<InteractionEngine> weak = engine;
  // The lock keeps the engine alive while links() runs. An engine already gone gives null, which
  // the methods treat as having no registry.
  return std::make_shared<RegistryPlaceLinks>([weak]() -> std::shared_ptr<const interact::Links> {
    const auto engine = weak.lock();
    return engine ? engine->links() : nullptr;
  });
}

}  // namespace qiv::ui
