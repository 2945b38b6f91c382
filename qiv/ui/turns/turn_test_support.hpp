// Test doubles of chat turns: a chat session that runs turns through a
// function the test gives (or through whole harness turns on the mock
// model) and an engine that builds such sessions with an approval route each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/turns/services.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui::testing {

using interact::TurnControl;

// What a turn does: given the input, the turn's handles, the sink and the
// session's approval route.
using TurnBody = std::function<ChatTurnOutcome(std::string_view input, TurnControl& control, const TurnEventSink& sink,
                                               runtime::ApprovalAsker& route)>;

inline ChatTurnOutcome answered(std::string text, std::uint64_t steps = 1, bool cancelled = false) {
  return ChatTurnOutcome{{}, {}, TurnAnswer{std::move(text), steps, cancelled}, std::nullopt, 7};
}

class TurnTestSession final : public ChatSession {
 public:
  TurnTestSession(std::shared_ptr<store::Store> store, SessionParts parts,
                  std::shared_ptr<interact::ApprovalRoute> route, TurnBody body)
      : store_(std::move(store)), parts_(std::move(parts)), route_(std::move(route)), body_(std::move(body)) {
    parts_.record.project = parts_.project.id;
  }

  // ChatSession
  std::shared_ptr<store::Store> store() const override { return store_; }
  const SessionRecord& record() const override { return parts_.record; }
  const Project& project() const override { return parts_.project; }
  std::string display_name() const override { return "QIV"; }
  std::optional<std::string> tagline() const override { return std::nullopt; }
  model::SharedClient first_model() const override { return parts_.first; }
  model::SharedClient second_model() const override { return parts_.second; }
  std::vector<std::string> grants() const override { return {}; }
  bool detail() const override { return false; }
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return nullptr; }
  std::shared_ptr<ComputerUse> computer_use() const override { return nullptr; }
  void set_key_hints(std::vector<KeyHint>) override {}

  // The turn
  ChatTurnOutcome run_turn(const TurnInput& input, const TurnPrompts&, TurnControl& control,
                           const TurnEventSink& sink) override {
    const TurnEventSink recorded = [&](const runtime::HarnessEvent& event) {
      control.note_event(event);
      sink(event);
    };
    control.stored->set(std::nullopt);  // stores nothing of the turn itself
    return body_(input.text, control, recorded, *route_);
  }
  void note_event(const runtime::HarnessEvent&) override { ++noted; }
  void set_last_request(const runtime::ContextReport& report) override { last_request = report; }
  void set_focus(std::optional<Focus> f) override { focus = std::move(f); }
  std::optional<std::uint32_t> current_turn_index() const override { return index; }
  void keep_steered(std::string text) override { kept.push_back(std::move(text)); }

  int noted = 0;
  std::optional<runtime::ContextReport> last_request;
  std::optional<Focus> focus;
  std::optional<std::uint32_t> index;
  std::vector<std::string> kept;

 private:
  std::shared_ptr<store::Store> store_;
  SessionParts parts_;
  std::shared_ptr<interact::ApprovalRoute> route_;
  TurnBody body_;
};

class TurnTestEngine final : public InteractionEngine {
 public:
  TurnTestEngine(std::shared_ptr<store::Store> store, TurnBody body)
      : store_(std::move(store)), body_(std::move(body)) {}

  SessionParts parts;
  // The receiving halves of the sessions' approval routes, in the order made.
  std::vector<interact::PendingApprovals> pending;

  std::string display_name() const override { return "QIV"; }
  std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session() override { return make(parts); }
  std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening) override {
    SessionParts other = parts;
    other.record = SessionRecord::make(opening.session.value_or("second-session"), parts.project.id, CarryPolicy{}, {});
    return make(std::move(other));
  }
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override { return {}; }
  void set_time_zone(const std::string&) override {}

 private:
  std::unique_ptr<ChatSession> make(SessionParts p) {
    auto [route, questions] = interact::ApprovalRoute::open();
    pending.push_back(std::move(questions));
    return std::make_unique<TurnTestSession>(store_, std::move(p), std::move(route), body_);
  }
  std::shared_ptr<store::Store> store_;
  TurnBody body_;
};

// A host on a temporary store whose chats run `body`, with every chat's
// approval forwarder started.
struct TurnHost {
  explicit TurnHost(TurnBody body, std::shared_ptr<ChatTurnServices> services = std::make_shared<ChatTurnServices>(),
                    std::shared_ptr<store::Store> store = nullptr, std::optional<Project> project = std::nullopt) {
    engine = std::make_shared<TurnTestEngine>(store ? store : fx.store, std::move(body));
    if (project) engine->parts.project = *project;
    HostOptions options;
    options.engine = engine;
    options.turn_services = services;
    options.start_hooks.push_back([this](const std::shared_ptr<Host>& h) {
      start_approval_forwarder(h, std::move(engine->pending.front()), h->current_chat());
    });
    auto opened = Host::open(std::move(options), {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    host = opened->host;
    hub = std::make_unique<HubReader>(host->event_hub());
  }
  ~TurnHost() {
    if (host) host->close();
  }

  // Another chat, with its forwarder.
  std::shared_ptr<ChatHandle> open_chat(std::string session) {
    auto chat = host->open_chat(ChatOpening{session, "", nullptr, std::nullopt});
    EXPECT_TRUE(chat);
    start_approval_forwarder(host, std::move(engine->pending.back()), *chat);
    host->add_open_chat(*chat);
    return *chat;
  }

  HostFixture fx;
  std::shared_ptr<TurnTestEngine> engine;
  std::shared_ptr<Host> host;
  std::unique_ptr<HubReader> hub;
};

}  // namespace qiv::ui::testing
