// Installing a program the catalogue knows, as a capability an agent
// acquires: the install command runs as a project process in the person's
// home folder, under their shell, where they can watch it in Processes; then
// the program is looked for again.
//
//   auto installer = std::make_shared<ProgramInstaller>(registry);
//   runtime::AcquireOutcome got = installer->acquire("pnpm", /*allowed=*/true, stop);
//
// Acquiring always goes through the person when an install would run
// (asks_first). A failed install is recorded in the registry, so that a
// later process.start of the missing program says what the install did.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/proc/limits.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/runtime/engine/acquire.hpp"

namespace qiv::proc {

class ProgramInstaller final : public runtime::CapabilitySource {
 public:
  explicit ProgramInstaller(std::shared_ptr<ProcessRegistry> registry,
                            std::chrono::milliseconds deadline = kInstallDeadline)
      : registry_(std::move(registry)), deadline_(deadline) {}

  std::string find(std::string_view need, std::stop_token stop) override;
  std::string propose(std::string_view need, std::stop_token stop) override;
  runtime::AcquireOutcome acquire(std::string_view need, bool allowed, std::stop_token stop) override;
  bool has_connectable() const override { return true; }
  std::optional<std::string> connectable_note() const override { return std::nullopt; }
  bool knows(std::string_view need) const override { return registry_->catalogue().knows(need); }
  // True whenever acquiring would run an install: a catalogue program that
  // is missing and has a usable install command.
  bool asks_first(std::string_view need) const override;

 private:
  std::shared_ptr<ProcessRegistry> registry_;
  std::chrono::milliseconds deadline_;
};

}  // namespace qiv::proc
