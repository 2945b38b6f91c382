/*
 * Builds the settings object that page requests read from, and the version label in it.
 * PageSettings::make moves its arguments in, asks page_version_label for the label and reads the
 * two folder variables from the given environment.
 */
#include "qiv/ui/host/page_settings.hpp"

#include <algorithm>
#include <utility>

namespace qiv::ui {

std::string page_version_label(const std::optional<std::string>& tag) {
  // The ranges are spelled out, so the locale has no say, and bytes from 0x80 up match none of
  // them.
  const auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  // all_of is true for an empty range, so without the empty check "" would give a label ending in
  // a bare "/".
  if (tag && !tag->empty() && std::all_of(tag->begin(), tag->end(), allowed)) {
    return std::string(kVersion) + "/" + *tag;
  }
  return std::string(kVersion);
}

std::shared_ptr<PageSettings> PageSettings::make(std::string title, std::map<std::string, std::string> extension_files,
                                std::vector<std::string> scripts, std::vector<std::string> page_entries,
                                std::vector<std::string> styles, Theme theme,
                                const std::optional<std::string>& page_version_tag, const model::Environment& env) {
  auto s = std::make_shared<PageSettings>();
  s->title = std::move(title);
  s->extension_files = std::move(extension_files);
  s->scripts = std::move(scripts);
  s->page_entries = std::move(page_entries);
  s->styles = std::move(styles);
  s->theme = theme;
  s->version_label = page_version_label(page_version_tag);
  s->web_folder = env.raw("QIV_UI_WEB");
  s->assets_folder = env.raw("QIV_UI_ASSETS");
  return s;
}

}  // namespace qiv::ui
