// What the chat calls' tests build hosts on: the real interaction engine on
// a runtime over a store in a temporary folder, so the calls' writes can be
// read back from the store, and a model at the model edge for the tests
// whose turns must do something. The bodies are in chat_test_support.cpp,
// compiled once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::sdk {
class AgentRuntime;
class QivBuilder;
}  // namespace qiv::sdk
namespace qiv::interact {
struct InteractionConfig;
}

namespace qiv::ui::testing {

// A model the provider factory refuses to build, as a person may name it:
// a provider that needs a model, named without one; and the refusal.
inline constexpr std::string_view kUnbuildableModel = "opencode-go:";
inline constexpr std::string_view kUnbuildableRefusal = "opencode-go error: choose an OpenCode Go model";

// A model at the model edge that does what the person's message says in the
// simplest way: the first ask of a turn, when `writes`, streams "Writing the
// note." and asks to write note.md holding the turn's task text; every other
// ask answers "done". It keeps the task and the pictures each turn's first
// ask was given, and takes pictures.
class NoteModel final : public model::ModelClient {
 public:
  struct Seen {
    std::string task;
    std::vector<std::string> pictures;  // the bytes of each
  };

  explicit NoteModel(bool writes) : writes_(writes) {}

  std::vector<Seen> seen() const;

  [[nodiscard]] model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                                       std::stop_token stop) const override;
  [[nodiscard]] model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                                const model::TextSink& sink, std::stop_token stop) const override;
  bool accepts_pictures() const override { return true; }
  std::string label() const override { return "note"; }
  std::string spec() const override { return "note:m"; }

 private:
  const bool writes_;
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
};

// What the fixture gives every host it opens.
struct ChatHostSettings {
  std::function<void(const Project&)> project_changed;
  std::function<std::vector<Json>(Host&)> pending_attention;
  // The window's visit of a linked runtime (none: a host without a window).
  std::function<std::expected<void, UiError>(Host&, const std::string& runtime, const std::string& id)> visit_runtime;
  std::shared_ptr<connect::ApiKeyStore> api_keys;  // none: the host keeps no keys
  std::shared_ptr<connect::ModelAccountStore> model_accounts;  // none: it cannot save accounts
  // Builds the host's computers list (none: the host adds no computers).
  std::function<std::shared_ptr<Computers>(const std::shared_ptr<Host>&)> computers;

  // The options of a host on `engine` with the settings above, the routes
  // and the dispatcher of `services`.
  HostOptions host_options(std::shared_ptr<InteractionEngine> engine, CallRoutes routes,
                           ChatCallServices services) const;
};

// A host over a store holding project "Personal" and the stored sessions
// "first" (the current chat) and "other", on the real engine; its model a
// mock that answers nothing in particular unless `rebuild_runtime` says.
struct ChatFixture : ChatHostSettings {
  ChatFixture();
  ~ChatFixture();

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  Project project;
  // The engine of the last host opened; next_engine makes the next one.
  std::shared_ptr<InteractionEngine> engine;
  std::atomic<int> opens{0};  // the chats every host of the fixture opened
  // Runs once, inside the next chat opening, while the opening holds its
  // lock (none: nothing runs).
  std::function<void()> on_open;
  // Added to the configuration of every engine made after it is set (the
  // links' watcher and runtime client, ...).
  std::function<void(interact::InteractionConfig&)> configure;

  void put_session(const std::string& id, ExecutionMode mode = ExecutionMode::manual);
  SessionRecord stored(const std::string& id);

  // Builds the runtime again as `adjust` says (its model, its Computer
  // state); `store` becomes the new runtime's, over the same folder.
  void rebuild_runtime(const std::function<void(sdk::QivBuilder&)>& adjust);
  // A new engine on the fixture's runtime whose first chat is "first".
  std::shared_ptr<InteractionEngine> next_engine();


  // Opens a host on a new engine; each chat's questions reach its pending
  // approvals.
  std::shared_ptr<Host> open_host(CallRoutes routes = {}, ChatCallServices services = {});

 private:
  std::shared_ptr<sdk::AgentRuntime> runtime_;
};

}  // namespace qiv::ui::testing
