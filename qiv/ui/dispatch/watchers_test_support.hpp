// The watchers' fixture: a host on the real engine with two projects, each
// with its own orchestrator, the orchestrator watcher started. The bodies
// are in watchers_test_support.cpp, compiled once, so the watchers' tests
// do not pay for the engine's headers.
#pragma once

#include <memory>

#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
struct Orchestration;
}
namespace qiv::ui {
class ChatHandle;
class Host;
class InteractionEngine;
}  // namespace qiv::ui

namespace qiv::ui::testing {

struct TwoProjects {
  qiv::testing::TempDir dir;
  std::shared_ptr<InteractionEngine> engine;
  std::shared_ptr<Host> host;
  std::shared_ptr<ChatHandle> second_chat;
  std::shared_ptr<orchestrate::Orchestrator> first;
  std::shared_ptr<orchestrate::Orchestrator> second;

  TwoProjects();
  ~TwoProjects();

  void switch_to(const std::shared_ptr<ChatHandle>& chat);
};

// No orchestrator at all, for a watcher that is only fed.
const interact::Orchestration& no_orchestration();

}  // namespace qiv::ui::testing
