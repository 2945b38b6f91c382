/*
 * Matches a free-text need to a catalogue entry and works out whether its program is installed and
 * how it could be. check_program ties the parts together: the catalogue picks the entry, the shell
 * supplies the environment, and find_program tries the entry's programs and then what each method
 * needs against that environment's PATH. No install is started here; the result only carries the
 * command line.
 */
#include "qiv/proc/catalogue.hpp"

#include <cstdlib>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::proc {

namespace {

// Letters and digits of any script, "-" and "." (node.js, yt-dlp); every
// other character, guillemets and ideographic full stops too, parts words.
bool word_char(const utf8::Char& c) {
  if (c.cp == '-' || c.cp == '.') return true;
  // An invalid character parts words whatever its cp holds.
  return c.valid && runtime::harness::turn_text::is_alnum(c.cp);
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  utf8::for_each_char(query, [&](const utf8::Char& c) {
    if (word_char(c)) {
      current.append(query.substr(c.offset, c.size));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  });
  // The last word has no separator after it: in "install node" the loop pushes only "install".
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// $HOME stays in the text for the shell that runs the command to expand. The package goes in
// unquoted, so it must hold nothing the shell treats specially.
std::string npm_install(std::string_view package) {
  // An exact version: npm checks the package against the integrity the
  // registry records for it.
  return "npm install --global --prefix \"$HOME/.local\" " + std::string(package);
}

}  // namespace

InstallCatalogue InstallCatalogue::builtin() {
  return InstallCatalogue({
      {"pnpm", "pnpm", "install and run the project's JavaScript packages with pnpm", {"pnpm"},
       {{npm_install("pnpm@9.15.0"), "npm"}}},
      {"yarn", "Yarn", "install and run the project's JavaScript packages with Yarn", {"yarn"},
       {{npm_install("yarn@1.22.22"), "npm"}}},
      {"typescript", "TypeScript", "compile and check the project's TypeScript", {"tsc"},
       {{npm_install("typescript@5.7.2"), "npm"}}},
  });
}

const InstallableProgram* InstallCatalogue::find(std::string_view need) const {
  const std::string query = to_lower_full(trim_unicode_whitespace(need));
  const auto words = query_words(query);
  for (const auto& entry : entries_) {
    const std::string label = to_lower_full(entry.label);
    // Comparing the whole query finds a label of several words, such as "QIV Tool", which
    // query_words splits into "qiv" and "tool". Ids and programs are not lower-cased here, so they
    // must be lower case in the catalogue to match.
    if (query == entry.id || query == label) return &entry;
    for (const auto& word : words) {
      if (word == entry.id || word == label) return &entry;
      for (const auto& program : entry.programs) {
        if (word == program) return &entry;
      }
    }
  }
  return nullptr;
}

const InstallableProgram* InstallCatalogue::find_by_program(std::string_view name) const {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (const auto& entry : entries_) {
    for (const auto& program : entry.programs) {
      if (program == last) return &entry;
    }
  }
  return nullptr;
}

std::optional<std::filesystem::path> find_program(std::string_view name, const Environment& environment,
                                                  const std::filesystem::path& base) {
  const std::string* path = nullptr;
  for (const auto& [key, value] : environment) {
    if (key == "PATH") {
      path = &value;
      break;
    }
  }
  // A plain name can only be found through PATH; one with "/" needs just the base.
  if (name.find('/') == std::string_view::npos && path == nullptr) return std::nullopt;
  os::ProgramLookup lookup{.base = base, .executable = false};
  if (path != nullptr) lookup.search_path = *path;
  return os::find_program(name, lookup);
}

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::optional<InstallCheck> check_program(const InstallCatalogue& catalogue, const ShellEnvironment& shell,
                                          std::string_view need, std::stop_token stop) {
  const InstallableProgram* entry = catalogue.find(need);
  if (entry == nullptr) return std::nullopt;
  // A copy, so the result stays valid after the catalogue is gone.
  InstallCheck check{*entry};
  const auto environment = shell.environment(std::move(stop));
  if (!environment) return std::nullopt;
  const auto base = home_folder();
  for (const auto& program : entry->programs) {
    if (find_program(program, *environment, base)) {
      check.installed = true;
      break;
    }
  }
  // Looked for even when the program is installed, so a command does not mean that the program is
  // missing.
  for (const auto& method : entry->methods) {
    if (!method.need || find_program(*method.need, *environment, base)) {
      check.command = method.command;
      break;
    }
  }
  return check;
}

}  // namespace qiv::proc
