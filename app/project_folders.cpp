/*
 * Turns free text into names Windows accepts as well, finds the Documents folder, and moves a
 * folder's entries by renaming them. The name functions build on each other: project_folder_name
 * trims, safe_file_name replaces forbidden characters, then asks windows_name_problem whether a
 * reserved name is left. documents_folder tries the environment, then the user-dirs file, then a
 * default, reading variables through the lookup it is given. The calls share no state.
 */
#include "app/project_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::app {

namespace {

// Takes a decoded code point, not a byte: "É" is stored as C3 89, and the byte 0x89 alone would
// fall in the control range 0x7F to 0x9F.
bool forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Only the part before the first dot counts, in any ASCII case: "com1.txt" gives "COM1" and is
// reserved, while "LPT0" is not, since the digit must be 1 to 9.
bool reserved(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string_view trim_trailing_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "a name is needed";
  bool bad = false;
  utf8::for_each_char(name, [&](const utf8::Char& c) { bad = bad || forbidden(c.cp); });
  if (bad) return std::string(R"(names cannot hold < > : " / \ | ? * or control characters)");
  if (name.ends_with('.') || name.ends_with(' ')) return "names cannot end with a dot or a space";
  if (reserved(name)) return "that name is reserved by Windows";
  return std::nullopt;
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  const std::string_view trimmed = trim_unicode_whitespace(text);
  utf8::for_each_char(trimmed, [&](const utf8::Char& c) {
    if (forbidden(c.cp)) {
      out.push_back('-');
    } else {
      out.append(trimmed.substr(c.offset, c.size));
    }
  });
  // Must come before the check below: a trailing dot would count as a problem there, and a leading
  // "_" would not cure it.
  out = std::string(trim_trailing_dots_and_spaces(out));
  if (out.empty() || out == "." || out == "..") return "untitled";
  if (windows_name_problem(out)) out.insert(out.begin(), '_');
  return out;
}

std::string project_folder_name(std::string_view project_name) {
  std::string_view text = project_name;
  // Removing dots can expose spaces and the other way round, so both repeat until a pass changes
  // nothing: ". . a" becomes " . a", then " a", then "a".
  while (true) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::string_view dots = trimmed;
    while (!dots.empty() && dots.front() == '.') dots.remove_prefix(1);
    while (!dots.empty() && dots.back() == '.') dots.remove_suffix(1);
    if (dots == text) break;
    text = dots;
  }
  std::string name = safe_file_name(text);
  if (name == "untitled" || name == "default") return "My project";
  return name;
}

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> documents_folder(const EnvLookup& env) {
  const auto home = env("HOME");
  auto expand = [&](std::string value) -> std::optional<std::filesystem::path> {
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      value = *home + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
  };
  if (auto given = env("XDG_DOCUMENTS_DIR"); given && !given->empty()) {
    // A value that is not an absolute path after expansion is passed over, and the search goes on
    // with the file.
    if (auto path = expand(*given)) return path;
  }
  std::optional<std::filesystem::path> config;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    config = *xdg;
  } else if (home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  }
  if (config) {
    std::ifstream dirs(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
      constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
      if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
      // The key with its opening quote is 19 characters, so a 30-character line ending in
      // $HOME/Docs" yields the 10 characters between the quotes.
      if (auto path = expand(line.substr(kKey.size(), line.size() - kKey.size() - 1))) return path;
    }
  }
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Documents";
}

std::expected<std::filesystem::path, FileError> move_folder_contents(const std::filesystem::path& old_folder,
                                                                     const std::filesystem::path& new_folder) {
  namespace fs = std::filesystem;
  // Names are collected before anything moves, because renaming entries out of a folder while
  // iterating over it may upset the iteration.
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(old_folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  // The project's files move in: the folders made for them are as private
  // as the home folder, whatever the umask.
  QIV_TRY(make_private_folder(new_folder));
  // Every name is checked before the first rename, since a POSIX rename silently replaces an
  // existing file. symlink_status does not follow links, so a dangling link also counts as taken.
  for (const auto& name : names) {
    std::error_code exists;
    if (fs::symlink_status(new_folder / name, exists).type() != fs::file_type::not_found) return old_folder;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::error_code failed;
    fs::rename(old_folder / names[i], new_folder / names[i], failed);
    if (failed) {
      // Entry i did not move, so only entries 0 to i - 1 go back.
      for (std::size_t back = 0; back < i; ++back) {
        std::error_code ignored;
        fs::rename(new_folder / names[back], old_folder / names[back], ignored);
      }
      return old_folder;
    }
  }
  return new_folder;
}

}  // namespace qiv::app
