// The places a project Terminal can open on, read from the links registry:
// each link is a place, answering when its watcher last reached it, offering
// project Terminals when its hello said so. A call forwarded to a place goes
// through its link's runtime client and is given up at its time limit, when
// the place counts as not answering.
//
//   services->links = std::make_shared<RegistryPlaceLinks>(links);
//   auto state = services->links->forward(place, "copy_state", request, 180s, stop);
#pragma once

#include <memory>

#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

class RegistryPlaceLinks final : public PlaceLinks {
 public:
  explicit RegistryPlaceLinks(std::shared_ptr<const interact::Links> links) : links_(std::move(links)) {}

  std::vector<PlaceLink> snapshot() override;
  // "{place} is not linked here", "{place} is not answering" (also past the
  // limit), or the link's own wording of the client's error.
  [[nodiscard]] std::expected<Json, std::string> forward(const PlaceLink& place, std::string_view method, Json params,
                                                         std::chrono::seconds limit, std::stop_token stop) override;

 private:
  std::shared_ptr<const interact::Links> links_;
};

}  // namespace qiv::ui
