// What the ui tests build hosts on: the real interaction engine over a
// store in a temporary folder, and a chat session double made of plain
// parts for the tests that look at one session's views. The bodies are in
// host_test_support.cpp, compiled once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::sdk {
class QivBuilder;
}
namespace qiv::interact {
struct InteractionConfig;
}

namespace qiv::ui::testing {

// The project "Personal" in /home/p/notes, and a mock model client that
// answers nothing in particular: what a session of the double has unless told.
Project fake_session_project();
SessionRecord fake_session_record(const Project& project);
model::SharedClient fake_session_model();

struct SessionParts {
  Project project = fake_session_project();
  SessionRecord record = fake_session_record(project);
  model::SharedClient first = fake_session_model();
  model::SharedClient second = first;
  std::vector<std::string> grants;
  std::optional<std::string> tagline;
  std::shared_ptr<ComputerUse> computer_use;
};

// A chat session double over a store, made of its parts: what the session
// doubles of the tests build on.
class PartsSession : public ChatSession {
 public:
  PartsSession(std::shared_ptr<store::Store> store, SessionParts parts);
  std::shared_ptr<store::Store> store() const override;
  const SessionRecord& record() const override;
  const Project& project() const override;
  std::string display_name() const override;
  std::optional<std::string> tagline() const override;
  model::SharedClient first_model() const override;
  model::SharedClient second_model() const override;
  std::vector<std::string> grants() const override;
  bool detail() const override;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override;
  std::shared_ptr<ComputerUse> computer_use() const override;
  void set_key_hints(std::vector<KeyHint> hints) override;

  std::vector<KeyHint> key_hints;

 protected:
  std::shared_ptr<store::Store> store_;
  SessionParts parts_;
};

// The real engine over a store in a temporary folder that holds the project
// `project` ("Personal", its folder `notes` in the folder) and the stored
// session `session` the host's first chat opens; its model is a mock
// without delay that answers nothing.
struct HostFixture {
  HostFixture();

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  Project project;
  SessionRecord session;
  std::shared_ptr<InteractionEngine> engine;  // the one next_engine made last

  // A new engine on the fixture's runtime: each opens one host's first chat;
  // `adjust` may add to its configuration.
  std::shared_ptr<InteractionEngine> next_engine(const std::function<void(interact::InteractionConfig&)>& adjust = {});
  // Builds the engine again on a runtime `adjust` changed (its model, its
  // Computer state), its first chat the stored session `first` (one the
  // store lacks fails the host's opening); `store` becomes the new runtime's.
  void rebuild_engine(const std::function<void(sdk::QivBuilder&)>& adjust, std::optional<std::string> first = {});

 private:
  std::function<std::shared_ptr<InteractionEngine>(const std::function<void(interact::InteractionConfig&)>&)>
      make_engine_;
};

}  // namespace qiv::ui::testing
