/*
 * Turns a request path into the bytes and content type of a page file. page_asset_response first
 * reduces the path to a relative one, then tries its sources in turn, and index.html passes
 * through page_index_html on the way out, whichever source held it. Folder reads go through
 * read_confined, which judges the resolved path, since a plain name can still be a link.
 */
#include "qiv/ui/serve/page_assets.hpp"

#include "qiv/core/text_replace.hpp"
#include "qiv/ui/app/devirir_app.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qiv::ui {
namespace fs = std::filesystem;
namespace {

// Works in one pass over the input, so the "&" of an entity it writes is not escaped again. Both
// kinds of quote are covered because the result also goes inside attribute values.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string html_escaped(std::string_view text) {
  std::string out;
  append_html_escaped(out, text);
  return out;
}

std::string_view theme_name(Theme theme) {
  switch (theme) {
    case Theme::light: return "light";
    case Theme::dark: return "dark";
    case Theme::system: return "system";
  }
  // Reached only by a value outside the enumerators, where the function would otherwise run off
  // its end.
  return "system";
}

// The file below the folder, when it is a regular file whose real path stays
// inside the folder's real path.
std::optional<std::string> read_confined(const fs::path& folder, std::string_view relative) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Resolves every link and fails on a missing file, so the check below sees where the file really
  // lies.
  const fs::path file = fs::canonical(root / fs::path(std::string(relative)), ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Compares whole path components: with the root /a/web, the file /a/web2/x differs at "web2",
  // where a plain string prefix would match.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file sets the fail state of `bytes` here, yet the result is still an empty string,
  // not nullopt.
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::optional<std::string> embedded(std::string_view path) {
  const auto bytes = embedded_page_file(path);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

}  // namespace

std::optional<std::string_view> embedded_page_file(std::string_view path) {
  const auto files = embedded_page_files();
  const auto it = std::ranges::lower_bound(files, path, {}, &EmbeddedFile::path);
  // The search gives the first entry not less than `path`, which may be a different file, so
  // equality is checked too.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

std::optional<std::string> page_relative_path(std::string_view request_path) {
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty()) return std::string("index.html");
  if (!page_path_confined(request_path)) return std::nullopt;
  return std::string(request_path);
}

std::string page_index_html(const PageSettings& page, std::string_view index_template) {
  std::string html(index_template);
  std::string styles;
  for (const auto& style : page.styles) styles += "<link rel=\"stylesheet\" href=\"ext/" + html_escaped(style) + "\">\n";
  std::string scripts;
  for (const auto& script : page.scripts) {
    scripts += "<script type=\"module\" src=\"ext/" + html_escaped(script) + "\"></script>\n";
  }
  html = replace_all(html, "{{QIV_TITLE}}", html_escaped(page.title));
  html = replace_all(html, "{{QIV_THEME}}", theme_name(page.theme));
  // The marker is matched with its newline, so a page without styles keeps no blank line.
  html = replace_all(html, "<!--QIV_STYLES-->\n", styles);
  html = replace_all(html, "<!--QIV_SCRIPTS-->\n", scripts);
  return html;
}

std::optional<PageAsset> page_asset_response(const PageSettings& page, std::string_view request_path) {
  const auto relative = page_relative_path(request_path);
  if (!relative) return std::nullopt;
  auto found = [&]() -> std::optional<std::string> {
    {
      // Held just for this block: the match is copied out under the lock, and the folders are read
      // after it is released.
      std::shared_lock lock(page.release_mutex);
      if (page.installed_release) {
        if (auto it = page.installed_release->files.find(*relative); it != page.installed_release->files.end()) {
          return it->second;
        }
      }
    }
    if (relative->starts_with("ext/")) {
      const std::string inner = relative->substr(4);
      if (page.assets_folder) {
        if (auto bytes = read_confined(*page.assets_folder, inner)) return bytes;
      }
      if (auto it = page.extension_files.find(inner); it != page.extension_files.end()) return it->second;
      // A missing "ext/" file ends here and does not fall through to the web folder or the
      // built-in page.
      return std::nullopt;
    }
    if (page.web_folder) {
      if (auto bytes = read_confined(*page.web_folder, *relative)) return bytes;
    }
    return embedded(*relative);
  }();
  if (!found) return std::nullopt;
  if (*relative == "index.html") *found = page_index_html(page, *found);
  return PageAsset{std::move(*found), std::string(page_content_type(*relative))};
}

}  // namespace qiv::ui
