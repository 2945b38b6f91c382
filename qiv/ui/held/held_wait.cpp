/*
 * Each wait subscribes to the registry's notices, then rereads the place's status after every
 * notice until it answers, turns out to have no link, or the limit or stop ends the wait.
 */
#include "qiv/ui/held/held_wait.hpp"

#include <variant>

#include "qiv/core/limited_stop.hpp"
#include "qiv/interact/interaction/links.hpp"

namespace qiv::ui {

namespace {

class LinkPlaceWait final : public HeldChatWait {
 public:
  explicit LinkPlaceWait(std::weak_ptr<InteractionEngine> engine) : engine_(std::move(engine)) {}

  void wait_for_place(const PlaceLink& place, std::chrono::milliseconds limit, std::stop_token stop) override {
    const auto engine = engine_.lock();
    const auto links = engine ? engine->links() : nullptr;
    if (!links) return;
    // Subscribed before the first look, so a change in between still wakes.
    auto notices = links->subscribe();
    // One limit spans the whole loop: however many notices arrive without the place answering,
    // they don't extend it.
    LimitedStop limited(std::move(stop), limit);
    for (;;) {
      const interact::LinkStatus status = links->status(place.name);
      if (status == interact::kLinkAnswering || status == interact::kNoLink) return;
      const auto got = notices.recv(limited.token());
      if (std::holds_alternative<recv::Stopped>(got) || std::holds_alternative<recv::Closed>(got)) return;
    }
  }

 private:
  // Weak, so a waiter kept around doesn't keep the engine alive; a wait under way does hold it.
  std::weak_ptr<InteractionEngine> engine_;
};

}  // namespace

std::shared_ptr<HeldChatWait> held_place_wait(const std::shared_ptr<InteractionEngine>& engine) {
  if (!engine || !engine->links()) return nullptr;
  return std::make_shared<LinkPlaceWait>(engine);
}

}  // namespace qiv::ui
