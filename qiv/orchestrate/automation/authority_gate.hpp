// The authority of one execution: the gate every action of an automation
// run passes in its turns and delegated tasks. Before an action runs it is
// checked against the frozen grant, then reserved as a durable effect record
// counted against the run's call, change, per-action and quota limits; it is
// marked running just before it starts and settled after it. An action that
// may have changed something and whose outcome is uncertain blocks every
// later change until a person reviews it.
//
// All authorities of one execution in one process share one state (a stop
// reason, and the invocations live calls claimed); the first stop reason
// refuses everything after it.
//
//   auto authority = QIV_TRY(ExecutionAuthority::open(store, project, token, run, false));
//   auto approval = QIV_TRY(authority->check_action("files.write", input, descriptor));
//   QIV_TRY(authority->reserve_effect(scope, call));
//   QIV_TRY(authority->start_effect(scope, call));
//   ... the call runs ...
//   QIV_TRY(authority->finish_effect(scope, finished));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kMaxExecutionEffects = 1000;
inline constexpr std::string_view kUnconfirmedStop =
    "An external effect is unconfirmed. Review its recorded result before continuing.";

struct ExecutionAuthorityState {
  std::mutex mutex;
  std::optional<std::string> stop_reason;
  std::set<std::string, std::less<>> claimed;  // invocations reserved by live calls, not yet settled
};

class ExecutionAuthority {
  struct Passkey {};

 public:
  // The execution's authority, sharing the state of every other authority of
  // the same store, project and execution in this process.
  // `now_ms` reads the wall clock in ms; the system clock when empty.
  [[nodiscard]] static std::expected<std::shared_ptr<ExecutionAuthority>, OrchError> open(
      std::shared_ptr<store::Store> store, std::string project, std::string runtime_token, std::string execution,
      bool acts_as_general, std::function<std::uint64_t()> now_ms = {});

  // The authority this orchestrator's runtime holds over the execution; it
  // keeps the orchestrator (and so its store) alive while it lives.
  [[nodiscard]] static std::expected<std::shared_ptr<ExecutionAuthority>, OrchError> open(Orchestrator& orch,
                                                                                        std::string execution,
                                                                                        bool acts_as_general);

  ExecutionAuthority(Passkey, std::shared_ptr<store::Store> store, std::string project, std::string runtime_token,
                     std::string execution, bool acts_as_general, std::shared_ptr<ExecutionAuthorityState> state,
                     std::function<std::uint64_t()> now_ms);

  // Allowed (true when the person must approve it live), or the refusal. An
  // action without a live descriptor is an internal read.
  [[nodiscard]] std::expected<bool, OrchError> check_action(std::string_view action, const Json& input,
                                                            const std::optional<runtime::ActionDescriptor>& live);
  [[nodiscard]] std::expected<void, OrchError> reserve_effect(std::string_view scope, const Invocation& call);
  [[nodiscard]] std::expected<void, OrchError> start_effect(std::string_view scope, const Invocation& call);
  [[nodiscard]] std::expected<void, OrchError> finish_effect(std::string_view scope, const Invocation& call);
  [[nodiscard]] std::expected<void, OrchError> end_effect(std::string_view scope, const Invocation& call, bool started);
  // Settles what stored calls completed and refuses while a change is
  // unconfirmed; the execution may not go on when it fails.
  [[nodiscard]] std::expected<void, OrchError> verify();
  void stop(std::string reason);
  std::optional<std::string> stop_reason() const;

  const std::string& execution() const { return execution_; }

 private:
  enum class Target { running, confirmed, uncertain, abandoned };
  [[nodiscard]] std::expected<void, OrchError> settle(std::string_view scope, const Invocation& call, Target target);
  void stop_locked(const std::string& reason);

  const std::shared_ptr<store::Store> store_;
  const std::string project_;
  const std::string runtime_token_;
  const std::string execution_;
  const bool general_;
  const std::shared_ptr<ExecutionAuthorityState> state_;
  const std::function<std::uint64_t()> now_ms_;
};

}  // namespace qiv::orchestrate
