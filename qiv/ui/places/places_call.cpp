/*
 * Joins the places code to the host: it builds a PlacesCall from a call's context, registers the
 * held chats' watchers in the host options, and supplies the copier that sends a project to
 * another runtime. A PlacesCall made from a Host goes through a temporary CallContext.
 */
#include "qiv/ui/places/places_call.hpp"

#include <memory>
#include <stop_token>
#include <utility>

#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/copy/copy_refresh.hpp"
#include "qiv/ui/places/held/held_watch.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

PlacesCall::PlacesCall(const CallContext& call)
    : ChatCall(call),
      places(call.places),
      copy_locks(call.copy_locks),
      computers(call.computers),
      resources(call.resources) {}

PlacesCall::PlacesCall(Host& host) : PlacesCall(CallContext(host)) {}

void start_held_chat_changes_refresh(Host& host, interact::HeldChat held) {
  // The host must already be owned by a shared_ptr, or shared_from_this throws.
  start_held_chat_changes_refresh(host.shared_from_this(), std::move(held));
}

std::shared_ptr<HeldPlaceWatchers> add_held_place_watchers(HostOptions& options, HeldWatchOptions watch) {
  auto watchers = std::make_shared<HeldPlaceWatchers>(std::move(watch));
  options.places.held_chats = watchers;
  // The hook holds its own reference, so the watchers stay alive until the host starts them, even
  // if the caller drops the returned pointer.
  options.start_hooks.push_back([watchers](const std::shared_ptr<Host>& host) { watchers->start(host); });
  return watchers;
}

namespace {

// The resource executor hands its copier the whole call's context.
class OriginCopier final : public ProjectCopier {
 public:
  std::expected<Json, UiError> copy_project(const CallContext& call, const Project& project, const PlaceLink& place,
                                            bool big, std::stop_token stop) override {
    return copy_project_to_runtime(call, place, project, big, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<ProjectCopier> product_project_copier() { return std::make_shared<OriginCopier>(); }

}  // namespace qiv::ui
