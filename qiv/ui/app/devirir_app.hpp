// The desktop application as one record: what the desktop builder fills and
// what the window shell runs or the headless server serves.
//
//   DevirirApp app(std::move(host_config));
//   app.file("devirir.css", bytes);          // served at "ext/devirir.css"
//   app.script("devirir.js");                // index.html loads "ext/devirir.js" as a module
//   app.method("devirir.state", handler);
//   auto answer = (*app.method_handler("devirir.state"))(context, params);
//
// Page files: the table maps a confined relative path ("a/b.js": no leading
// "/", no empty, "." or ".." component, no backslash or NUL) to its bytes.
// The bytes are not copied: they are the program's stored data and must
// live as long as the program (string literals, embedded arrays). A worker
// or frame file is also listed as "ext/" + path; a path that does not fit
// its kind is a programming error and fatal. Registering a path again
// replaces its bytes; registering a method again replaces its handler and
// keeps the place the name first took in the table's order.
//
// The record is filled on one thread before any window or server starts;
// afterwards it is only read, from any thread. The method handlers may be
// called from several threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/app/host_config.hpp"
#include "qiv/ui/app/launch.hpp"

namespace qiv::runtime {
class Engine;
}
namespace qiv::transcribe {
class DictationService;
}

namespace qiv::ui {

class Host;
class HostEventHub;  // qiv/ui/host/event_hub.hpp

// Page files: relative path -> bytes that live as long as the program.
using PageAssets = std::map<std::string, std::string_view, std::less<>>;

// The content type a page file is served with, by its extension compared
// exactly in lower case; "application/octet-stream" for any other or none.
std::string_view page_content_type(std::string_view path);

// Whether a page path is relative and stays inside its folder (see above).
bool page_path_confined(std::string_view path);

struct StarterCard {
  std::string title;
  std::string prompt;
  friend bool operator==(const StarterCard&, const StarterCard&) = default;
};

// What a desktop method is called with besides its parameters.
struct DevirirCallContext {
  std::string project;                      // the id of the project the call was made in
  std::shared_ptr<runtime::Engine> engine;  // the runtime's engine
  std::shared_ptr<HostEventHub> hub;        // the calling host's event publisher
  std::stop_token stop;
};

// A handler answers a JSON value or the message the page shows unchanged.
using DevirirResult = std::expected<Json, std::string>;
using DevirirHandler = std::function<DevirirResult(const DevirirCallContext& context, const Json& params)>;

// Whom a method is for: the calling window (a host method, the window's
// `ext` call), or a project (a project method, reached through the
// `extension` resource operation, which resolves the project first).
enum class DevirirScope { host, project };

class DevirirApp {
 public:
  // Holds the host configuration; everything else empty: no page files,
  // workers, frames, scripts, styles, starters or methods, no icon, no
  // transcriber and default launch options.
  explicit DevirirApp(HostConfig host_config);

  DevirirApp(DevirirApp&&) noexcept = default;
  DevirirApp& operator=(DevirirApp&&) noexcept = default;
  DevirirApp(const DevirirApp&) = delete;
  DevirirApp& operator=(const DevirirApp&) = delete;

  const HostConfig& host_config() const { return host_config_; }
  HostConfig& host_config() { return host_config_; }

  // Page files.
  void file(std::string path, std::string_view bytes);
  // Fatal "a WASM worker needs a confined relative .js path" otherwise.
  void worker_file(std::string path, std::string_view bytes);
  // Fatal "a frame asset needs a confined relative .html path" otherwise.
  void frame_file(std::string path, std::string_view bytes);
  const PageAssets& page_files() const { return page_files_; }
  // The stored bytes of a page file; none when the table has no such path.
  std::optional<std::string_view> page_file(std::string_view path) const;
  const std::vector<std::string>& workers() const { return workers_; }  // "ext/" + path
  const std::vector<std::string>& frames() const { return frames_; }    // "ext/" + path

  // Look of the page. Scripts and styles are kept as given, in the order
  // added; the page loads each from "ext/" + path. The icon is kept as
  // "ext/" + path.
  void icon(std::string_view path);
  void script(std::string path) { scripts_.push_back(std::move(path)); }
  void style(std::string path) { styles_.push_back(std::move(path)); }
  void empty_state(std::string heading, std::string line);
  void starter(std::string title, std::string prompt);
  void set_version(std::string version) { version_ = std::move(version); }
  void set_theme_color(std::string color) { theme_color_ = std::move(color); }
  const std::optional<std::string>& icon() const { return icon_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  const std::vector<std::string>& styles() const { return styles_; }
  const std::optional<std::string>& empty_heading() const { return empty_heading_; }
  const std::optional<std::string>& empty_line() const { return empty_line_; }
  const std::vector<StarterCard>& starters() const { return starters_; }
  const std::string& version() const { return version_; }
  const std::string& theme_color() const { return theme_color_; }

  // Desktop methods.
  void method(std::string name, DevirirHandler handler, DevirirScope scope = DevirirScope::host);
  // None when the table has no such method.
  std::optional<DevirirScope> method_scope(std::string_view name) const;
  // The names in the table, in the order they were first registered.
  const std::vector<std::string>& method_names() const { return method_order_; }
  // The handler of `name`, to be copied; none when the table has no such
  // method. The host answers a page's call of a method through its copy.
  const DevirirHandler* method_handler(std::string_view name) const;

  // The speech service the host's dictation uses (none: no dictation).
  void set_transcriber(std::shared_ptr<transcribe::DictationService> transcriber) {
    transcriber_ = std::move(transcriber);
  }
  const std::shared_ptr<transcribe::DictationService>& transcriber() const { return transcriber_; }

  void set_launch(LaunchOptions launch) { launch_ = std::move(launch); }
  const LaunchOptions& launch() const { return launch_; }

  // Set by the entry when serving with access tokens.
  void set_access_file(std::filesystem::path path) { access_file_ = std::move(path); }
  void set_entry_url(std::string url) { entry_url_ = std::move(url); }
  void set_hosted_pairing(HostedPairing pairing) { hosted_pairing_ = std::move(pairing); }
  const std::optional<std::filesystem::path>& access_file() const { return access_file_; }
  const std::optional<std::string>& entry_url() const { return entry_url_; }
  const std::optional<HostedPairing>& hosted_pairing() const { return hosted_pairing_; }

 private:
  HostConfig host_config_;
  PageAssets page_files_;
  std::vector<std::string> workers_;
  std::vector<std::string> frames_;
  std::optional<std::string> icon_;
  std::vector<std::string> scripts_;
  std::vector<std::string> styles_;
  std::optional<std::string> empty_heading_;
  std::optional<std::string> empty_line_;
  std::vector<StarterCard> starters_;
  struct Method {
    DevirirHandler handler;
    DevirirScope scope = DevirirScope::host;
  };
  std::map<std::string, Method, std::less<>> methods_;
  std::vector<std::string> method_order_;  // the keys of methods_, first registration first
  std::shared_ptr<transcribe::DictationService> transcriber_;
  LaunchOptions launch_;
  std::string version_;
  std::string theme_color_;
  std::optional<std::filesystem::path> access_file_;
  std::optional<std::string> entry_url_;
  std::optional<HostedPairing> hosted_pairing_;
};

}  // namespace qiv::ui
