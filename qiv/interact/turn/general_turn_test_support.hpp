// The General turn's tests' fixture: a conversation over a real store, an
// engine on it, the mock back end and the turn's events as they reached the
// host.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"

namespace qiv::interact::testing {

std::shared_ptr<model::MockClient> mock_of(std::vector<model::ModelReply> replies);
model::ModelReply reply(std::string text, std::vector<model::ToolCall> calls = {});
// A General turn's dependencies over a built runtime: its engine, the
// runtime (whose harness configuration each turn takes), the store's
// research states and `env`, which must outlive the turn.
GeneralTurnDeps runtime_turn_deps(std::shared_ptr<runtime::Engine> engine,
                                  std::shared_ptr<const sdk::QivRuntime> runtime,
                                  const std::shared_ptr<store::Store>& store, const model::Environment& env);
// A back end that refuses every one of its first twenty requests with
// `model::refused_error("mock", why)`.
std::shared_ptr<model::ModelClient> refusing_client(std::string why);

class GeneralTurn : public ConversationFixture {
 protected:
  void SetUp() override;

  // The mock back end answering the next turns, as both models.
  void model(std::vector<model::ModelReply> replies);
  GeneralTurnResult turn(std::string message);

  // The conversation's mode, stored as a change from another window would be.
  void set_mode(ExecutionMode mode);
  std::optional<Json> trace(std::uint32_t index);

  // Stores turns as the conversation's earlier ones.
  void earlier(std::initializer_list<Turn> turns);
  static Turn answered(std::uint32_t index, std::string input, std::string answer);
  // A files.write call of an earlier turn; its id.
  std::string write_call(std::uint32_t turn, std::string path, InvocationStatus status,
                         std::optional<std::string> error = std::nullopt);

  model::MapEnvironment env_{{"QIV_MOCK_DELAY_MS", "0"}};
  GeneralTurnDeps deps_;
  std::shared_ptr<model::MockClient> mock_;
  std::shared_ptr<TurnControl> control_;
  std::vector<runtime::HarnessEvent> forwarded_;
};

}  // namespace qiv::interact::testing
