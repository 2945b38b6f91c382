// The page's files as the server hands them out.
//
// page_asset_response answers a request path with a file's bytes and content
// type, or nothing. Where a file comes from, first found wins:
//   - below "ext/": the installed release, the assets folder (QIV_UI_ASSETS),
//     then the extension files the app registered;
//   - anything else: the installed release, the web folder (QIV_UI_WEB), then
//     the page built into the program (page/ at build time).
// The root path is `index.html`, its placeholders filled from the page
// settings: the title (as HTML text), the theme, and the app's style sheets
// and module scripts (below "ext/"). A path with a backslash, an empty,
// ".", ".." or NUL component, or a file reached through a link out of its
// folder, finds nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiv/ui/host/page_settings.hpp"

namespace qiv::ui {

struct PageAsset {
  std::string bytes;
  std::string content_type;
};

struct EmbeddedFile {
  std::string_view path;  // relative to page/, "js/app.js"
  std::string_view bytes;
};

// The page files built into the program, in path order.
std::span<const EmbeddedFile> embedded_page_files();

// The bytes of the built-in page file at `path` ("js/app.js"), if there is one.
std::optional<std::string_view> embedded_page_file(std::string_view path);

// The request path with its leading "/" removed ("index.html" for the
// root); nothing when it holds a backslash or a component that is not a
// plain name.
std::optional<std::string> page_relative_path(std::string_view request_path);

std::optional<PageAsset> page_asset_response(const PageSettings& page, std::string_view request_path);

// The built-in index.html with the settings filled in.
std::string page_index_html(const PageSettings& page, std::string_view index_template);

}  // namespace qiv::ui
