// Test doubles of chat turns: a chat session that runs turns through a
// function the test gives (or through whole harness turns on the mock
// model) and an engine that builds such sessions with an approval route each.
// The bodies are in turn_test_support.cpp, compiled once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/chat_turn.hpp"

namespace qiv::ui {
struct ChatTurnServices;
}

namespace qiv::ui::testing {

using interact::TurnControl;

// What a turn does: given the input, the turn's handles, the sink and the
// session's approval route.
using TurnBody = std::function<ChatTurnOutcome(std::string_view input, TurnControl& control, const TurnEventSink& sink,
                                               runtime::ApprovalAsker& route)>;

ChatTurnOutcome answered(std::string text, std::uint64_t steps = 1, bool cancelled = false);

class TurnTestSession final : public PartsSession {
 public:
  TurnTestSession(std::shared_ptr<store::Store> store, SessionParts parts,
                  std::shared_ptr<interact::ApprovalRoute> route, TurnBody body);

  // The turn: the body's, with every event noted on the turn's handles; the
  // turn itself is stored nowhere.
  ChatTurnOutcome run_turn(const TurnInput& input, const TurnPrompts&, TurnControl& control,
                           const TurnEventSink& sink) override;
  void note_event(const runtime::HarnessEvent&) override;
  void set_last_request(const runtime::ContextReport& report) override;
  void set_focus(std::optional<Focus> f) override;
  std::optional<std::uint32_t> current_turn_index() const override;
  void keep_steered(std::string text) override;

  int noted = 0;
  std::optional<runtime::ContextReport> last_request;
  std::optional<Focus> focus;
  std::optional<std::uint32_t> index;
  std::vector<std::string> kept;

 private:
  std::shared_ptr<interact::ApprovalRoute> route_;
  TurnBody body_;
};

class TurnTestEngine final : public InteractionEngine {
 public:
  TurnTestEngine(std::shared_ptr<store::Store> store, TurnBody body);

  SessionParts parts;
  // The receiving halves of the sessions' approval routes, in the order made.
  std::vector<interact::PendingApprovals> pending;

  std::string display_name() const override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> first_chat_session() override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> open_chat(const ChatOpening& opening) override;
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override;
  void set_time_zone(const std::string&) override;

 private:
  std::unique_ptr<ChatSession> make(SessionParts p);
  std::shared_ptr<store::Store> store_;
  TurnBody body_;
};

// A host on a temporary store whose chats run `body`, with every chat's
// approval forwarder started; `services` none: a default set of its own.
struct TurnHost {
  explicit TurnHost(TurnBody body, std::shared_ptr<ChatTurnServices> services = nullptr,
                    std::shared_ptr<store::Store> store = nullptr, std::optional<Project> project = std::nullopt);
  ~TurnHost();

  // Another chat, with its forwarder.
  std::shared_ptr<ChatHandle> open_chat(std::string session);

  HostFixture fx;
  std::shared_ptr<TurnTestEngine> engine;
  std::shared_ptr<Host> host;
  std::unique_ptr<HubReader> hub;
};

// A whole harness turn on the mock model whose first step writes a.md
// through a mutate action of a test adapter that really writes the file
// into the project's workspace.
class WritingTurn {
 public:
  WritingTurn();
  ~WritingTurn();

  const std::filesystem::path& workspace() const;
  std::shared_ptr<store::Store> store() const;
  const Project& project() const;
  TurnBody body();

 private:
  struct Fixture;  // the harness's turn fixture
  std::unique_ptr<Fixture> fixture_;
  std::filesystem::path workspace_;
};

}  // namespace qiv::ui::testing
