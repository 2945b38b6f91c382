// The interaction engine serving the host: every chat's session is an
// interaction engine of its own (interact::Interaction), the first made by
// Interaction::open, the others from the first one's base.
//
//   auto engine = std::make_shared<InteractionAdapter>(std::move(config), options);
//   HostOptions host_options{.engine = engine, ...};
//
// Each chat gets an approval asker of its own: the one `route_for` makes
// when given; otherwise a new ApprovalRoute, whose receiving half the
// chat's session keeps until the host's intake takes it
// (InteractionSession::take_approvals). Nobody taking it leaves the route's
// questions queued until the session goes, and then they are denied.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/interaction_session.hpp"

namespace qiv::ui {

// The approval asker of a chat session about to be made.
using ApprovalRouteMaker = std::function<std::shared_ptr<runtime::ApprovalAsker>(const SessionRecord& session)>;

class InteractionAdapter final : public InteractionEngine {
 public:
  InteractionAdapter(interact::InteractionConfig config, interact::OpenOptions options,
                     ApprovalRouteMaker route_for = {});

  std::string display_name() const override;
  // Opens the engine (once: a second call is refused).
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> first_chat_session() override;
  // A stored session (by id or its beginning; its stored model when that
  // can be built, unless the opening gives a client) or a new session of
  // the opening's project.
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> open_chat(
      const ChatOpening& opening) override;
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override;
  void set_time_zone(const std::string& zone) override;

  // Whether the first session was opened on an existing session.
  bool resumed() const;
  // The registry, or else the single orchestrator; empty before opening.
  interact::Orchestration orchestration() const override;
  // The project's orchestrator from the registry, opened on first use (the
  // opener's error as its text); null without a registry or before opening.
  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, std::string> registry_orchestrator(
      const Project& project) const;
  // The links to other computers; none before opening.
  std::shared_ptr<interact::Links> links() const override;
  // The runtime's model lanes and account limiters; none before opening.
  model::SharedLaneTable lanes() const;

 private:
  struct Route {
    std::shared_ptr<runtime::ApprovalAsker> asker;
    std::optional<interact::PendingApprovals> approvals;
  };
  Route route_for(const SessionRecord& session) const;
  std::optional<interact::InteractionBase> base() const;

  const ApprovalRouteMaker route_maker_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::optional<interact::InteractionConfig> config_;  // until the first session opens
  interact::OpenOptions options_;
  std::optional<interact::InteractionBase> base_;
  bool resumed_ = false;
};

}  // namespace qiv::ui
