// What the page-asset responder reads on every request for the page, and the
// descriptions of the chat commands the page lists.
//
// The version label is the program's version, or "<version>/<tag>" for a page version tag of
// ASCII letters, digits, "-", "." and "_" (any other tag is dropped). The two
// development folders come from QIV_UI_WEB and QIV_UI_ASSETS, read once, as
// bytes, when the settings are built.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/version.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::ui {

inline constexpr std::string_view kVersion = kProductVersion;

// A page release installed later by the desktop shell.
struct InstalledRelease {
  std::string version;
  std::map<std::string, std::string> files;
};

struct PageSettings {
  std::string title;
  std::map<std::string, std::string> extension_files;  // path -> bytes, served below ext/
  std::vector<std::string> scripts;
  std::vector<std::string> page_entries;
  std::vector<std::string> styles;
  Theme theme = Theme::system;
  std::string version_label;
  std::optional<std::string> web_folder;
  std::optional<std::string> assets_folder;
  std::set<std::string> first_names;
  std::set<std::string> second_names;
  std::set<std::string> frame_names;  // "ext/file-frame.html": pages only the page itself may frame

  static std::shared_ptr<PageSettings> make(std::string title, std::map<std::string, std::string> extension_files,
                           std::vector<std::string> scripts, std::vector<std::string> page_entries,
                           std::vector<std::string> styles, Theme theme,
                           const std::optional<std::string>& page_version_tag,
                           const model::Environment& env = model::process_environment());

  // Replaced by the desktop shell; read on every page request.
  mutable std::shared_mutex release_mutex;
  std::optional<InstalledRelease> installed_release;
};

// "<version>" or "<version>/<tag>".
std::string page_version_label(const std::optional<std::string>& tag);

}  // namespace qiv::ui
