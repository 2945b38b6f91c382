// Capability acquisition: where the capabilities an agent lacks come from.
//
// A capability source knows some capability names (an outside service's
// connection, the computer) and can describe one, say what acquiring it
// would do, and acquire it, which may need the person (a sign-in, turning
// computer use on). A turn sees all of them through one CapabilitySources,
// which sends each request to the first source, in list order, that handles
// the name, and merges what the sources offer. An agent without a combined
// source has no acquisition at all.
//
//   auto sources = std::make_shared<CapabilitySources>(std::vector<std::shared_ptr<CapabilitySource>>{
//       connections, computer});
//   std::string text = sources->find("calendar", stop);     // "nothing matches `calendar`." when none handles it
//   AcquireOutcome got = sources->acquire("calendar", /*allowed=*/true, stop);
//
// The operations that may wait take a stop token; none fails: a source
// reports its own trouble (a sign-in not finished, a refusal) in its text.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

struct AcquireOutcome {
  std::string text;  // what to tell the model
  std::vector<std::shared_ptr<ToolAdapter>> adapters;  // what became available; the turn adds them
  bool acquired = false;
};

class CapabilitySource {
 public:
  virtual ~CapabilitySource() = default;
  // What the source knows of the capability, for the model.
  virtual std::string find(std::string_view name, std::stop_token stop) = 0;
  // What acquiring it would do, for the model before it asks.
  virtual std::string propose(std::string_view name, std::stop_token stop) = 0;
  // `allowed`: the person said yes (or the turn may acquire without asking).
  virtual AcquireOutcome acquire(std::string_view name, bool allowed, std::stop_token stop) = 0;
  // Capabilities that could still be acquired exist.
  virtual bool has_connectable() const = 0;
  // A paragraph for the agent's instructions listing them.
  virtual std::optional<std::string> connectable_note() const = 0;
  // The need is this source's to answer.
  virtual bool knows(std::string_view name) const = 0;
  // Acquiring it goes through the person's approval even where the turn
  // may acquire without asking.
  virtual bool asks_first(std::string_view /*name*/) const { return false; }
};

// "nothing matches `<name>`."
std::string nothing_matches_text(std::string_view name);

class CapabilitySources final : public CapabilitySource {
 public:
  explicit CapabilitySources(std::vector<std::shared_ptr<CapabilitySource>> sources) : sources_(std::move(sources)) {}

  std::string find(std::string_view name, std::stop_token stop) override;
  std::string propose(std::string_view name, std::stop_token stop) override;
  AcquireOutcome acquire(std::string_view name, bool allowed, std::stop_token stop) override;
  bool has_connectable() const override;
  // The texts of the sources with offers, in list order, one per line; none
  // when no source gives one.
  std::optional<std::string> connectable_note() const override;
  bool knows(std::string_view name) const override;
  bool asks_first(std::string_view name) const override;

 private:
  CapabilitySource* handler(std::string_view name) const;

  std::vector<std::shared_ptr<CapabilitySource>> sources_;
};

}  // namespace qiv::runtime
