// What the ui tests build hosts on: the real interaction engine over a
// store in a temporary folder. The bodies are in host_test_support.cpp,
// compiled once.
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

// The session record the fixture stores for the project, and a mock model
// client that answers nothing in particular.
SessionRecord fake_session_record(const Project& project);
model::SharedClient fake_session_model();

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
