// The connections as a capability source: what an agent reads back when it
// asks for a capability that needs an account at an outside service
// (find_capability, propose_capability, acquire_capability).
//
//   auto source = std::make_shared<ConnectionCapabilities>(store);
//   source->find("mail", stop);   // "Mail is ready: its tools are mail.*"
//
// Nothing here waits or calls the network: the answers read the catalogue
// and a copy of the account list. The sign-in an acquisition needs runs in
// the approval before acquire is asked (CapabilitySignInApprover).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/connect/connections/store.hpp"
#include "qiv/runtime/engine/acquire.hpp"

namespace qiv::connect {

class ConnectionCapabilities final : public runtime::CapabilitySource {
 public:
  // `env`: where the providers' client ids are read; it outlives the source.
  explicit ConnectionCapabilities(SharedConnections store,
                                  const model::Environment& env = model::process_environment())
      : store_(std::move(store)), env_(&env) {}

  std::string find(std::string_view need, std::stop_token stop) override;
  std::string propose(std::string_view need, std::stop_token stop) override;
  runtime::AcquireOutcome acquire(std::string_view need, bool agreed, std::stop_token stop) override;
  bool has_connectable() const override;
  std::optional<std::string> connectable_note() const override;
  bool knows(std::string_view need) const override;
  // Every capability of this source needs the person's sign-in, so an
  // acquisition always goes through the approval that runs it.
  bool asks_first(std::string_view need) const override { return knows(need); }

 private:
  bool connectable(const Capability& capability) const;

  SharedConnections store_;
  const model::Environment* env_;
};

}  // namespace qiv::connect
