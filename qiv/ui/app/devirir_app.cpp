/*
 * Fills and answers the tables of the application record: page files by path, desktop methods by
 * name, and the settings for the page's look. Worker and frame files pass a path check first, are
 * listed under the "ext/" prefix, and then go into the same page file table, under the bare path,
 * as any other file. Methods live in a map for lookup beside a list of names that keeps the order
 * of registration.
 */
#include "qiv/ui/app/devirir_app.hpp"

#include <array>

#include "qiv/core/error.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kExt = "ext/";

// Cuts the folders off first, so a dot in a folder name does not count: "folder.js/file" has no
// extension. The result is a view into `path`.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Asks for at least one character of file name before the suffix: "a/w.js" passes, while ".js"
// fails on the size and "a/.js" on the slash before it.
bool ends_with_name(std::string_view path, std::string_view suffix) {
  return path.size() > suffix.size() && path.ends_with(suffix) && path[path.size() - suffix.size() - 1] != '/';
}

}  // namespace

std::string_view page_content_type(std::string_view path) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Row, 12> rows{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
  }};
  const std::string_view extension = extension_of(path);
  for (const auto& row : rows) {
    if (row.extension == extension) return row.type;
  }
  return "application/octet-stream";
}

bool page_path_confined(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    // For "a/b.js" the parts are "a" and "b.js"; "a/" leaves an empty last part and is refused by
    // the test below.
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

DevirirApp::DevirirApp(HostConfig host_config) : host_config_(std::move(host_config)) {}

void DevirirApp::file(std::string path, std::string_view bytes) {
  page_files_.insert_or_assign(std::move(path), bytes);
}

void DevirirApp::worker_file(std::string path, std::string_view bytes) {
  if (!page_path_confined(path) || !ends_with_name(path, ".js")) fatal("a WASM worker needs a confined relative .js path");
  // The path is copied here before the next statement moves it away, so these two cannot change
  // places.
  workers_.push_back(std::string(kExt) + path);
  file(std::move(path), bytes);
}

void DevirirApp::frame_file(std::string path, std::string_view bytes) {
  if (!page_path_confined(path) || !ends_with_name(path, ".html")) {
    fatal("a frame asset needs a confined relative .html path");
  }
  frames_.push_back(std::string(kExt) + path);
  file(std::move(path), bytes);
}

// A registered file with no bytes gives an empty view, which callers can tell from the nullopt of
// an unknown path.
std::optional<std::string_view> DevirirApp::page_file(std::string_view path) const {
  auto found = page_files_.find(path);
  if (found == page_files_.end()) return std::nullopt;
  return found->second;
}

void DevirirApp::icon(std::string_view path) { icon_ = std::string(kExt) + std::string(path); }

void DevirirApp::empty_state(std::string heading, std::string line) {
  empty_heading_ = std::move(heading);
  empty_line_ = std::move(line);
}

void DevirirApp::starter(std::string title, std::string prompt) {
  starters_.push_back(StarterCard{std::move(title), std::move(prompt)});
}

void DevirirApp::method(std::string name, DevirirHandler handler, DevirirScope scope) {
  // The map copies `name`, which leaves it intact for the move below; `second` is true only for a
  // new key, so a repeat adds no second entry to the order.
  if (methods_.insert_or_assign(name, Method{std::move(handler), scope}).second) {
    method_order_.push_back(std::move(name));
  }
}

std::optional<DevirirScope> DevirirApp::method_scope(std::string_view name) const {
  auto found = methods_.find(name);
  if (found == methods_.end()) return std::nullopt;
  return found->second.scope;
}

// Points into the map, whose entries stay put when others are added. A name registered with an
// empty handler also gives null, though method_scope still finds it.
const DevirirHandler* DevirirApp::method_handler(std::string_view name) const {
  auto found = methods_.find(name);
  return found == methods_.end() || !found->second.handler ? nullptr : &found->second.handler;
}

}  // namespace qiv::ui
