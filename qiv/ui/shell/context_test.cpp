#include "qiv/ui/shell/context.hpp"

#include <pthread.h>

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qiv::ui::shell {
namespace {

ShellEnv env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

AppContext two_windows() {
  AppContext context = build_app_context(AppIdentity{.id = "dev.dulsa.devirir", .name = "qiv-desktop", .version = "0"});
  context.windows.push_back(WindowConfig{.label = "other", .url = "other.html", .private_browsing = false,
                                         .data_store_id = std::nullopt});
  return context;
}

TEST(AppContext, TheMainWindowFollowsTheDevHomeVariableAndNoOtherWindowDoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    bool private_browsing;
    bool store_id;
  };
  const Case cases[] = {
      {"unset", {}, false, true},
      {"set but empty", {{"QIV_DEVIRIR_DEV_HOME", ""}}, true, false},
      {"set", {{"QIV_DEVIRIR_DEV_HOME", "/tmp/dev"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppContext context = two_windows();
    context.windows[0].data_store_id = kWebDataStoreId;  // a dev home clears what the context had
    adjust_main_windows(context, env_of(c.env));
    ASSERT_EQ(context.windows.size(), 2u);
    EXPECT_EQ(context.windows[0].label, "main");
    EXPECT_EQ(context.windows[0].url, "index.html");
    EXPECT_EQ(context.windows[0].private_browsing, c.private_browsing);
    EXPECT_EQ(context.windows[0].data_store_id.has_value(), c.store_id);
    if (c.store_id) {
      EXPECT_EQ(*context.windows[0].data_store_id, kWebDataStoreId);
    }
    EXPECT_FALSE(context.windows[1].private_browsing);
    EXPECT_FALSE(context.windows[1].data_store_id);
  }
}

TEST(AppContext, WebDataLivesInFoldersNamedByTheStoreIdentifier) {
  WindowConfig window{.label = "main", .url = "index.html", .private_browsing = false,
                      .data_store_id = kWebDataStoreId};
  const std::string hex = "51495600000800068000000000000001";
  auto xdg = web_data_folders(window, "app.id", env_of({{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->data, std::filesystem::path("/x/data/app.id/webkit") / hex);
  EXPECT_EQ(xdg->cache, std::filesystem::path("/x/cache/app.id/webkit") / hex);
  // Relative XDG folders are not valid and fall back to HOME's.
  auto home = web_data_folders(window, "app.id", env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->data, std::filesystem::path("/h/.local/share/app.id/webkit") / hex);
  EXPECT_EQ(home->cache, std::filesystem::path("/h/.cache/app.id/webkit") / hex);
  EXPECT_FALSE(web_data_folders(window, "app.id", env_of({})));

  WindowConfig ephemeral = window;
  ephemeral.private_browsing = true;
  EXPECT_FALSE(web_data_folders(ephemeral, "app.id", env_of({{"HOME", "/h"}})));
  WindowConfig unnamed = window;
  unnamed.data_store_id.reset();
  EXPECT_FALSE(web_data_folders(unnamed, "app.id", env_of({{"HOME", "/h"}})));
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto context = app_context_thread_start(
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(pthread_self(), caller);
        return two_windows();
      },
      env_of({}));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_EQ(context.windows.size(), 2u);
  EXPECT_EQ(context.windows[0].data_store_id, kWebDataStoreId);
}

TEST(AppContextDeathTest, AFailedBuildEndsTheProcessWithCode101) {
  EXPECT_EXIT(app_context_thread_start([]() -> AppContext { throw std::runtime_error("broken asset table"); },
                                       env_of({})),
              ::testing::ExitedWithCode(101), "the generated application context failed while it was created");
}

}  // namespace
}  // namespace qiv::ui::shell
