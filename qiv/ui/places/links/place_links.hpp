// The places a project Terminal can open on, read from the links registry:
// each link is a place, answering when its watcher last reached it, offering
// project Terminals when its hello said so. A call forwarded to a place is
// Links::forward_call: only a crossing method goes, within that method's
// limit, and a success marks the link answering.
//
//   options.places.links = std::make_shared<RegistryPlaceLinks>(links);
//   auto state = host.places().links->forward(place, "copy_state", request, stop);
#pragma once

#include <functional>
#include <memory>

#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

class RegistryPlaceLinks final : public PlaceLinks {
 public:
  // The registry as it is at each call; none: no place is linked.
  using Source = std::function<std::shared_ptr<const interact::Links>()>;

  explicit RegistryPlaceLinks(Source links) : links_(std::move(links)) {}
  explicit RegistryPlaceLinks(std::shared_ptr<const interact::Links> links)
      : links_([links = std::move(links)] { return links; }) {}

  std::vector<PlaceLink> snapshot() override;
  // NotFound "{place} is not linked here" without a registry; otherwise
  // the door's own sentence, NotAnswering for a computer not answering and
  // a refusal for any other (ui_link_error).
  [[nodiscard]] std::expected<Json, UiError> forward(const PlaceLink& place, std::string_view method, Json params,
                                                     std::stop_token stop) override;
  [[nodiscard]] std::expected<std::optional<Json>, UiError> forward_copy_part(const PlaceLink& place,
                                                                              std::string_view query,
                                                                              std::string_view body,
                                                                              std::stop_token stop) override;
  [[nodiscard]] std::expected<Json, UiError> forward_held(const interact::HeldChat& held, std::string_view method,
                                                          Json params, std::stop_token stop) override;

 private:
  Source links_;
};

// The places of the engine's links registry: none is linked before the
// engine opens or without a registry.
std::shared_ptr<PlaceLinks> engine_place_links(const std::shared_ptr<InteractionEngine>& engine);

}  // namespace qiv::ui
