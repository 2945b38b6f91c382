// The window application's context: who the program is and which windows it
// opens, settled once before the first window exists.
//
//   auto context = app_context_thread_start([&] { return build_app_context(identity); }, env);
//   // the failed build has already ended the process with exit code 101
//
// The context is built on a thread of its own with an 8 MiB stack, as the
// window framework's generated construction needs; the entry's thread waits
// for it. Then each window labelled "main" is adjusted to the environment:
// with QIV_DEVIRIR_DEV_HOME set (even to an empty text) its web data is
// ephemeral; otherwise it keeps its web data in the persistent store named
// by the fixed 16-byte identifier.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::ui::shell {

inline constexpr std::string_view kMainWindow = "main";

// The store of web data every run of the program shares: the letters QIV and
// a fixed tail.
inline constexpr std::array<std::uint8_t, 16> kWebDataStoreId = {0x51, 0x49, 0x56, 0x00, 0x00, 0x08, 0x00, 0x06,
                                                                 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

struct WindowConfig {
  std::string label;
  std::string url;  // the page's path within the app, "index.html"
  bool private_browsing = false;
  std::optional<std::array<std::uint8_t, 16>> data_store_id;
};

struct AppIdentity {
  std::string id;       // "dev.dulsa.devirir"
  std::string name;     // the program's name
  std::string version;  // "0.21.0"
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
};

// Reads one environment variable: nullopt when it is not set.
using ShellEnv = std::function<std::optional<std::string>(std::string_view name)>;

// The context the program's configuration describes: one window "main" on
// index.html, shared browsing data, no store identifier yet.
AppContext build_app_context(AppIdentity identity);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A build
// that ends abnormally (it throws) writes one line to the error stream and
// ends the process with exit code 101; a thread that cannot be made is
// fatal ("unable to create thread with 8MiB stack"). Then every "main" window
// is adjusted to QIV_DEVIRIR_DEV_HOME.
AppContext app_context_thread_start(const std::function<AppContext()>& build, const ShellEnv& env);

// The adjustment alone: "main" windows only, other labels unchanged.
void adjust_main_windows(AppContext& context, const ShellEnv& env);

// Where a window's web data lives: nothing for private browsing or a window
// without a store identifier; otherwise the data and cache folders named by
// the identifier's hex below the XDG data and cache folders' application
// folder. Nothing when the system gives no such folders.
struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
std::optional<WebDataFolders> web_data_folders(const WindowConfig& window, std::string_view app_id,
                                               const ShellEnv& env);

}  // namespace qiv::ui::shell
