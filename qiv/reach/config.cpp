/*
 * Finds the hosts a person has set up for ssh and asks ssh itself what it would do with them.
 * `ConfigReader` walks the configuration and its includes only for names; user, hostname and port
 * come from the output of `ssh -G`, run by `settings_run` and read by `ssh_settings_parse`.
 * `ssh_effective_config` does this for every name and leaves out those that fail, while
 * `ssh_config_query` takes one target, reports failures and then tries the connection.
 */
#include "qiv/reach/config.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/user.hpp"
#include "qiv/reach/target.hpp"

namespace qiv::reach {

namespace {

// The length in bytes of the character at `at` when it is Unicode white
// space, else 0.
std::size_t white_at(std::string_view text, std::size_t at) {
  // `at` must lie inside the text, as the byte is read without a check. The lead byte gives the
  // length, for example 2 for 0xC2, the start of a no-break space; the cut to what is left keeps a
  // broken last character within the text.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  const auto one = text.substr(at, std::min(n, text.size() - at));
  return trim_unicode_whitespace(one).empty() ? one.size() : 0;
}

std::string_view skip_white(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto n = white_at(text, at);
    if (n == 0) break;
    at += n;
  }
  return text.substr(at);
}

// The words of an argument text: white space separates, double quotes
// group (and are dropped), a "#" where a word would start ends the line.
std::vector<std::string> config_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    while (at < text.size()) {
      const auto n = white_at(text, at);
      if (n == 0) break;
      at += n;
    }
    if (at >= text.size() || text[at] == '#') break;
    std::string word;
    // Quotes switch grouping on and off anywhere in a word, so `a"b c"d` is the one word `ab cd`,
    // and `""` is an empty word that callers must expect. A quote left open takes the rest of the
    // text. "#" is looked at only before a word, so `in#side` stays whole.
    bool quoted = false;
    while (at < text.size()) {
      if (text[at] == '"') {
        quoted = !quoted;
        ++at;
        continue;
      }
      if (!quoted) {
        if (white_at(text, at) != 0) break;
      }
      word += text[at];
      ++at;
    }
    words.push_back(std::move(word));
  }
  return words;
}


// One invalid byte drops the whole file, not just its line. An empty file is still read as empty
// text: only the state of `in` is checked, not that of `buffer`, which fails when nothing is
// copied into it.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buffer).str();
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Holds references only, so it must not outlive the arguments of the call that made it. `hosts` is
// shared by all levels of the recursion, which puts included names where the Include line stands.
struct ConfigReader {
  const std::filesystem::path& ssh_folder;
  const std::optional<std::filesystem::path>& home;
  std::vector<std::string>& hosts;

  void read(const std::filesystem::path& file, int depth) {
    // Nothing records which files were already read, so this limit is what ends a file that
    // includes itself.
    if (depth > kMaxIncludeDepth) return;
    const auto text = read_utf8_file(file);
    if (!text) return;
    for (std::string_view raw : split_lines(*text)) {
      const auto line = trim_unicode_whitespace(raw);
      if (line.empty() || line.front() == '#') continue;
      std::size_t end = 0;
      while (end < line.size() && line[end] != '=' && white_at(line, end) == 0) ++end;
      // The keyword ends at white space or "=", and one "=" is skipped after it, so `Host a`,
      // `host=a` and `Host = a` all give the same words.
      const auto keyword = line.substr(0, end);
      auto rest = skip_white(line.substr(end));
      if (rest.starts_with('=')) rest = skip_white(rest.substr(1));
      const auto words = config_words(rest);
      // No account is taken of the Host or Match block an Include stands in; it is followed in any
      // case.
      if (ascii_iequals(keyword, "include")) {
        for (const auto& word : words) {
          std::filesystem::path path;
          if (word.starts_with("~/") && home) {
            path = *home / word.substr(2);
          } else if (word.starts_with('/')) {
            path = word;
          } else {
            path = ssh_folder / word;
          }
          for (const auto& included : ssh_include_expand(path)) read(included, depth + 1);
        }
      } else if (ascii_iequals(keyword, "host")) {
        for (const auto& word : words) {
          if (word.find_first_of("*?!") != std::string::npos) continue;
          // Drops words that cannot be a target, such as an empty quoted word or one that begins
          // with "-".
          if (!SshTarget::parse(word)) continue;
          if (std::find(hosts.begin(), hosts.end(), word) != hosts.end()) continue;
          hosts.push_back(word);
        }
      }
    }
  }
};

// Decodes the next character of valid-or-replaced UTF-8 text.
std::vector<std::string_view> characters(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. Splitting by character lets "?"
  // stand for one "ä" rather than one of its two bytes.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    n = std::min(n, text.size() - at);
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

// An `ssh -G` run of the invocation's program for `target`: its stdout, or
// none when it could not start, took too long or did not exit with 0.
std::optional<std::string> settings_run(const SshProgram& program, const SshTarget& target, std::stop_token stop) {
  os::Command command = ssh_command_base(program);
  command.args.push_back("-G");
  // Ends the options, so that what follows is read as a host and not as a flag.
  command.args.push_back("--");
  command.args.push_back(target.display());
  command.stderr_mode = os::Stdio::null;
  auto run = run_collected(std::move(command), SshInput::none(), kSettingsLimit, std::move(stop));
  if (!run || run->status.code != 0) return std::nullopt;
  return utf8::decode_lossy(run->out);
}

}  // namespace

std::vector<std::string> ssh_config_hosts(const std::filesystem::path& file, const std::filesystem::path& ssh_folder,
                                          const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> hosts;
  ConfigReader{ssh_folder, home, hosts}.read(file, 0);
  return hosts;
}

// Walks both texts once and remembers only the latest star. On a mismatch that star takes one
// character more and matching resumes after it: with `a*c` and `abbc`, the star takes "b", then
// "bb", and then "c" fits. Brackets have no special meaning and match themselves.
bool ssh_glob_match(std::string_view pattern, std::string_view name) {
  if (name.starts_with('.')) return false;
  const auto p = characters(pattern);
  const auto n = characters(name);
  std::size_t pi = 0;
  std::size_t ni = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == "?" || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == "*") {
      star = pi;
      star_name = ni;
      ++pi;
    } else if (star) {
      pi = *star + 1;
      ni = ++star_name;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

std::vector<std::filesystem::path> ssh_include_expand(const std::filesystem::path& path) {
  // Starts from one empty path and grows part by part. A plain part is appended without a look at
  // the disk; a part with a wildcard replaces each candidate by its matching entries, which may be
  // none.
  std::vector<std::filesystem::path> candidates = {std::filesystem::path()};
  for (const auto& part : path) {
    const std::string text = utf8::decode_lossy(part.native());
    if (text.find_first_of("*?") == std::string::npos) {
      for (auto& candidate : candidates) candidate /= part;
      continue;
    }
    std::vector<std::filesystem::path> next;
    for (const auto& candidate : candidates) {
      // A folder that is missing or cannot be read adds no names and raises nothing.
      std::error_code ec;
      std::vector<std::string> names;
      for (std::filesystem::directory_iterator it(candidate.empty() ? "." : candidate, ec), end; !ec && it != end;
           it.increment(ec)) {
        names.push_back(it->path().filename().native());
      }
      // Directory order is unspecified; sorting makes the order of the included files, and so of
      // the hosts, the same each time.
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        if (ssh_glob_match(text, utf8::decode_lossy(name))) next.push_back(candidate / name);
      }
    }
    candidates = std::move(next);
  }
  std::vector<std::filesystem::path> files;
  for (auto& candidate : candidates) {
    std::error_code ec;
    // Existence is checked only here. Folders matched by the last part are dropped too.
    if (std::filesystem::is_regular_file(candidate, ec)) files.push_back(std::move(candidate));
  }
  return files;
}

// Keys must be in lower case, as `ssh -G` prints them. The last line of a key wins, even a bad
// one: `port 22` followed by `port x` leaves no port and so no settings.
std::optional<SshSettings> ssh_settings_parse(std::string_view output, const SshTarget& target) {
  std::optional<std::string> user;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  bool port_seen = false;
  for (std::string_view line : split_lines(output)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto key = line.substr(0, space);
    const auto value = trim_unicode_whitespace(line.substr(space + 1));
    if (key == "hostname") {
      hostname = std::string(value);
    } else if (key == "user") {
      user = std::string(value);
    } else if (key == "port") {
      port_seen = true;
      const auto number = parse_u64_plus(value);
      port = number && *number <= 65535 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*number))
                                        : std::nullopt;
    }
  }
  if (!user || !hostname || !port_seen || !port) return std::nullopt;
  return SshSettings{.alias = target.display(), .user = *user, .hostname = *hostname, .port = *port};
}

std::expected<SshSettings, SshFailure> ssh_config_query(const SshInvocation& ssh, std::stop_token stop) {
  constexpr std::uint8_t kStep = static_cast<std::uint8_t>(SetupStep::connect);
  const auto output = settings_run(ssh.program, ssh.target, stop);
  // A run that failed and an answer that lacks a value end in the same error.
  const auto settings = output ? ssh_settings_parse(*output, ssh.target) : std::nullopt;
  if (!settings) {
    return std::unexpected(
        ssh_failure("ssh could not read its settings for " + ssh.target.host, kStep, SshFailureClass::other));
  }
  // A trial command over the connection: the settings alone do not say
  // that the computer answers and takes the login.
  const auto trial = QIV_TRY(ssh_run(ssh, "true", SshInput::none(), std::chrono::seconds(45), kStep, stop));
  // `true` itself exits with 0. Another code therefore mostly comes from ssh, which uses 255 for
  // its own errors, and its stderr holds the reason.
  if (trial.exit_code != 0) {
    return std::unexpected(ssh_failure(
        fmt::format("Could not reach {}: {}", ssh.target.host, remote_failure_text(trial.stderr_text)), kStep,
        SshFailureClass::unreachable));
  }
  return *settings;
}

Json ssh_effective_config(store::Store& store, const std::optional<std::filesystem::path>& config_file,
                          std::stop_token stop) {
  Json answer = Json::array();
  std::vector<std::string> saved;
  for (auto& computer : reach_load_computers(store)) saved.push_back(std::move(computer.target));
  const auto program = ssh_program_find(config_file);
  if (!program) return answer;
  const auto home = os::home_folder();
  if (!home) return answer;
  const auto ssh_folder = *home / ".ssh";
  const auto file = program->config_file ? *program->config_file : ssh_folder / "config";
  for (const auto& name : ssh_config_hosts(file, ssh_folder, home)) {
    // A stop keeps the hosts gathered so far. The runs follow one another, so without it a long
    // configuration with slow answers adds up.
    if (stop.stop_requested()) break;
    const auto target = SshTarget::parse(name);
    if (!target) continue;
    const auto output = settings_run(*program, *target, stop);
    if (!output) continue;
    const auto settings = ssh_settings_parse(*output, *target);
    if (!settings) continue;
    // Compared as written text: a saved `me@box` does not hide a host listed as `box`.
    if (std::find(saved.begin(), saved.end(), settings->alias) != saved.end()) continue;
    answer.push_back(Json{{"name", settings->alias}, {"user", settings->user}, {"hostname", settings->hostname}});
  }
  return answer;
}

}  // namespace qiv::reach
