// A project Terminal of the desktop program, opened under a route as a paired
// device opens one: when its shell exits the route ends with it, because the
// program's own host starts the watcher of exiting Terminals when it opens.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;

TEST(DesktopTerminal, AShellThatExitsEndsTheRouteItWasOpenedUnder) {
  qiv::testing::TempDir dir;
  const model::cli::ScopedEnv env{{"QIV_MOCK_SCRIPT", dir.write("script.json", R"([{"content":"hello"}])").string()},
                                   {"SHELL", "/bin/sh"}};
  auto app = devirir_build(dir / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                           .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  const std::shared_ptr<ui::Host> host = opened->host;
  auto chat = host->chats().current();
  ASSERT_TRUE(chat);

  auto terminal = host->call("project_terminal_open", Json{{"project", chat->view().project}}, {}, {});
  ASSERT_TRUE(terminal) << terminal.error().full_text();
  const std::string route = (*terminal)["ref"]["authority"]["route"].get<std::string>();
  const std::string id = (*terminal)["ref"]["id"].get<std::string>();
  auto& services = ui::resource_services(*host);
  ASSERT_TRUE(services.routes.lock()->contains(route)) << terminal->dump();

  ASSERT_TRUE(services.terminals.write(id, "exit\r", {}));
  EXPECT_TRUE(qiv::testing::eventually([&] { return !services.routes.lock()->contains(route); }, 20s))
      << "the route of a Terminal whose shell exited is still open";
  host->close();
}

}  // namespace
}  // namespace qiv::app
