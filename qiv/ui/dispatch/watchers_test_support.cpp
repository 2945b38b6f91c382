/*
 * Sets up a host on the real engine with two projects and one orchestrator for each. The
 * constructor starts the orchestrator watcher from a start hook, takes the first orchestrator from
 * the host's current chat, and then stores a second project and opens a chat on it for the other.
 */
#include "qiv/ui/dispatch/watchers_test_support.hpp"

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/resources/watchers.hpp"

namespace qiv::ui::testing {

TwoProjects::TwoProjects() {
  engine = real_engine(dir.path() / "ws", store_orchestrator_opener());
  HostOptions options;
  options.engine = engine;
  options.start_hooks.push_back([engine = engine](const std::shared_ptr<Host>& h) {
    EXPECT_TRUE(start_orchestrator_watcher(h, engine->orchestration()));
  });
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  host = opened->host;
  {
    // The inner block ends this session lock before the second chat is opened and locked.
    auto lock = host->chats().current()->lock_session({});
    first = lock->session().orchestrator();
  }
  Project other = Project::make("second", "");
  EXPECT_TRUE(store::store_project_put(host->store(), other));
  auto chat = host->open_chat(ChatOpening{std::nullopt, other.id, nullptr, std::nullopt});
  EXPECT_TRUE(chat) << (chat ? std::string() : chat.error().full_text());
  second_chat = *chat;
  auto lock = second_chat->lock_session({});
  second = lock->session().orchestrator();
}

TwoProjects::~TwoProjects() {
  if (host) host->close();
}

void TwoProjects::switch_to(const std::shared_ptr<ChatHandle>& chat) {
  // The chat becomes current first; its view is then refreshed under its session lock.
  host->chats().set_current(chat);
  auto lock = chat->lock_session({});
  host->refresh_chat_view(*chat, lock->session());
}

const interact::Orchestration& no_orchestration() {
  static const interact::Orchestration none{};
  return none;
}

}  // namespace qiv::ui::testing
