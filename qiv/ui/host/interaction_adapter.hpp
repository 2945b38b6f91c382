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

namespace qiv::ui {

// The approval asker of a chat session about to be made.
using ApprovalRouteMaker = std::function<std::shared_ptr<runtime::ApprovalAsker>(const SessionRecord& session)>;

class InteractionSession final : public ChatSession {
 public:
  InteractionSession(std::unique_ptr<interact::Interaction> engine, std::shared_ptr<ChatEventSink> sink,
                     std::optional<interact::PendingApprovals> approvals);

  interact::Interaction& engine() { return *engine_; }
  const interact::Interaction& engine() const { return *engine_; }
  const std::shared_ptr<ChatEventSink>& sink() const { return sink_; }
  // The receiving half of the chat's approval route, once; none when the
  // route came from a route maker or was taken already.
  std::optional<interact::PendingApprovals> take_approvals() { return std::exchange(approvals_, std::nullopt); }
  const std::vector<KeyHint>& key_hints() const { return key_hints_; }

  std::shared_ptr<store::Store> store() const override { return engine_->runtime().store(); }
  const SessionRecord& record() const override { return engine_->session(); }
  const Project& project() const override { return engine_->project(); }
  std::string display_name() const override { return engine_->name(); }
  std::optional<std::string> tagline() const override { return engine_->tagline(); }
  // The chat's model serves both roles.
  model::SharedClient first_model() const override { return engine_->runtime().model(); }
  model::SharedClient second_model() const override { return engine_->runtime().model(); }
  std::vector<std::string> grants() const override { return engine_->approvals()->list_grants(); }
  bool detail() const override { return engine_->debug(); }
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return engine_->orchestrator(); }
  std::shared_ptr<ComputerUse> computer_use() const override { return nullptr; }
  void set_key_hints(std::vector<KeyHint> hints) override { key_hints_ = std::move(hints); }

 private:
  std::unique_ptr<interact::Interaction> engine_;
  std::shared_ptr<ChatEventSink> sink_;
  std::optional<interact::PendingApprovals> approvals_;
  std::vector<KeyHint> key_hints_;
};

class InteractionAdapter final : public InteractionEngine {
 public:
  InteractionAdapter(interact::InteractionConfig config, interact::OpenOptions options,
                     ApprovalRouteMaker route_for = {});

  std::string display_name() const override;
  // Opens the engine (once: a second call is refused).
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session(
      std::shared_ptr<ChatEventSink> sink) override;
  // A stored session (by id or its beginning; its stored model when that
  // can be built, unless the opening gives a client) or a new session of
  // the opening's project.
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(
      const ChatOpening& opening, std::shared_ptr<ChatEventSink> sink) override;
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override;
  void set_time_zone(const std::string& zone) override;

  // Whether the first session was opened on an existing session.
  bool resumed() const;
  // The registry, or else the single orchestrator; empty before opening.
  interact::Orchestration orchestration() const;
  // The links to other computers; none before opening.
  std::shared_ptr<interact::Links> links() const;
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
