#include "qiv/ui/shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include "qiv/core/digest.hpp"
#include "qiv/core/error.hpp"

namespace qiv::ui::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> built;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->built = (*job->build)();
  } catch (...) {
    job->built.reset();
  }
  return nullptr;
}

// An XDG base folder: the variable when it names an absolute path, else the
// fallback below HOME; nothing when neither is usable.
std::optional<std::filesystem::path> xdg_folder(const ShellEnv& env, std::string_view variable,
                                                std::string_view below_home) {
  if (auto value = env(variable); value && std::filesystem::path(*value).is_absolute()) return *value;
  if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / below_home;
  }
  return std::nullopt;
}

}  // namespace

AppContext build_app_context(AppIdentity identity) {
  AppContext context;
  context.identity = std::move(identity);
  context.windows.push_back(WindowConfig{
      .label = std::string(kMainWindow), .url = "index.html", .private_browsing = false, .data_store_id = {}});
  return context;
}

void adjust_main_windows(AppContext& context, const ShellEnv& env) {
  const bool dev_home = env("QIV_DEVIRIR_DEV_HOME").has_value();
  for (auto& window : context.windows) {
    if (window.label != kMainWindow) continue;
    if (dev_home) {
      window.private_browsing = true;
      window.data_store_id.reset();
    } else {
      window.data_store_id = kWebDataStoreId;
    }
  }
}

AppContext app_context_thread_start(const std::function<AppContext()>& build, const ShellEnv& env) {
  ContextJob job{.build = &build, .built = std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  if (pthread_attr_setstacksize(&attr, kContextStack) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (made != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fputs("qiv-desktop: the generated application context failed while it was created\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  adjust_main_windows(*job.built, env);
  return std::move(*job.built);
}

std::optional<WebDataFolders> web_data_folders(const WindowConfig& window, std::string_view app_id,
                                               const ShellEnv& env) {
  if (window.private_browsing || !window.data_store_id) return std::nullopt;
  const auto data = xdg_folder(env, "XDG_DATA_HOME", ".local/share");
  const auto cache = xdg_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  const std::string name = to_hex(std::span<const std::uint8_t>(*window.data_store_id));
  return WebDataFolders{.data = *data / app_id / "webkit" / name, .cache = *cache / app_id / "webkit" / name};
}

}  // namespace qiv::ui::shell
