// qiv-desktop-window: the program with its desktop window, which
// qiv-desktop becomes (by exec: the same process, the same arguments) when
// its command line opens a window. It takes every command line qiv-desktop
// takes; only this program loads the window's stack (GTK and WebKit). See
// app/entry.hpp for what the command line selects.
#include <iostream>
#include <string>
#include <vector>

#include "app/cloud/cloud_client.hpp"
#include "app/entry.hpp"
#include "app/home_folder.hpp"
#include "app/seams.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/shell/desktop.hpp"
#include "qiv/ui/shell/window.hpp"

namespace {

// The program's application context, built on a thread of its own.
qiv::ui::shell::AppContext window_context(const qiv::app::EnvLookup& env) {
  namespace shell = qiv::ui::shell;
  const shell::AppIdentity identity{.id = std::string(qiv::app::kApplicationId),
                                    .name = "qiv-desktop",
                                    .version = QIV_VERSION};
  return shell::app_context_thread_start([&] { return shell::build_app_context(identity); }, env);
}

// The window on this computer's runtime: the application context on its own
// thread, then the window on this one.
qiv::app::WindowApp desktop_window(qiv::app::EnvLookup env) {
  return [env](qiv::ui::DevirirApp& app) -> std::expected<int, qiv::app::EntryError> {
    namespace shell = qiv::ui::shell;
    const auto context = window_context(env);
    auto code = shell::run_desktop_window(app, context, qiv::ui::desktop_host_options(app), env, std::cerr);
    if (!code) {
      return std::unexpected(qiv::app::EntryError(qiv::app::EntryErrorKind::window, code.error().full_text()));
    }
    return *code;
  };
}

// The window on another computer's runtime, from --connect or a saved
// connection: no runtime of this computer is built.
qiv::app::RemoteWindowApp remote_window(qiv::app::EnvLookup env) {
  return [env](const std::string& address) -> std::expected<int, qiv::ui::UiError> {
    return qiv::ui::shell::run_remote_visit_window(address, window_context(env), env);
  };
}

}  // namespace

int main(int argc, char** argv) {
  qiv::app::bound_allocator_arenas(qiv::app::process_environment());
  qiv::store::store_memory_uncounted();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto descendants = qiv::app::adopt_descendants(args);
  auto env = qiv::app::process_environment();
  // The cloud runtime opens in this program's main window.
  qiv::app::set_cloud_window_navigator(
      [](const std::string& address, std::string_view shown) -> std::expected<void, std::string> {
        if (auto visited = qiv::ui::shell::devirir_visit_in_main_window(address, shown); !visited) {
          return std::unexpected(visited.error().full_text());
        }
        return {};
      });
  auto seams = qiv::app::program_seams(env);
  seams.run_window = qiv::app::window_seam(desktop_window(env));
  seams.open_remote_window = qiv::app::remote_window_seam(remote_window(env), std::cerr);
  int code = qiv::app::devirir_main(args, env, seams, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
