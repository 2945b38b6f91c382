#include "app/git/state.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

#include "app/git/runner.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/os/process.hpp"

namespace qiv::app::git {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnitSeparator = "\x1f";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

bool is_conflict(char x, char y) {
  static constexpr std::string_view kPairs[] = {"AA", "AU", "DD", "DU", "UA", "UD", "UU"};
  const char pair[] = {x, y};
  for (std::string_view p : kPairs) {
    if (p == std::string_view(pair, 2)) return true;
  }
  return false;
}

std::string file_kind(char x, char y, bool& conflicted) {
  if (x == '?') return "untracked";
  if (is_conflict(x, y)) {
    conflicted = true;
    return "conflict";
  }
  if (x == 'R' || y == 'R') return "renamed";
  if (x == 'D' || y == 'D') return "deleted";
  if (x == 'A') return "added";
  return "modified";
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Json forge_of(const std::filesystem::path& root, const Json& status, const GitSettings& settings,
              std::stop_token stop) {
  auto remote_read = git_read(root, {"remote", "get-url", "origin"}, 5s, stop);
  const std::string address = remote_read ? trimmed(*remote_read) : std::string();
  const auto host = remote_host(address);
  const std::string remote = remote_shown(address);
  if (!host || *host != ascii_lowered(settings.github_host)) {
    Json forge = Json::object();
    forge["kind"] = "unsupported";
    forge["remote"] = remote;
    return forge;
  }
  auto signed_in = gh_run(root, {"auth", "status", "--hostname", settings.github_host}, 5s, stop);
  if (!signed_in) {
    Json forge = Json::object();
    forge["kind"] = "github";
    // Signed out, or no program to sign in with: the program is looked for as
    // starting it looks, never read out of the failure's words.
    forge["cli"] = os::find_program("gh").has_value();
    forge["authenticated"] = false;
    forge["remote"] = remote;
    return forge;
  }
  const std::string branch = status.value("branch", "");
  // Two children side by side, each under its own deadline.
  GitAnswer default_read = std::unexpected(std::string());
  {
    std::jthread other([&] {
      default_read =
          gh_run(root, {"repo", "view", "--json", "defaultBranchRef", "--jq", ".defaultBranchRef.name"}, 10s, stop);
    });
    // The branch after "--": a branch may be named like an option ("--web").
    auto pr_read =
        gh_run(root, {"pr", "view", "--json", "number,title,state,url,headRefName,baseRefName,isDraft", "--", branch},
               10s, stop);
    other.join();
    const std::string default_branch = default_read ? trimmed(*default_read) : std::string();
    Json pull_request = nullptr;
    if (pr_read) {
      if (auto parsed = parse_json(*pr_read)) pull_request = std::move(*parsed);
    }
    Json forge = Json::object();
    forge["kind"] = "github";
    forge["cli"] = true;
    forge["authenticated"] = true;
    forge["remote"] = remote;
    forge["default_branch"] = default_branch;
    const bool can_create = !branch.empty() && branch != default_branch && !status.value("upstream", "").empty() &&
                            status.value("ahead", std::uint64_t{0}) == 0 && pull_request.is_null();
    forge["pull_request"] = std::move(pull_request);
    forge["can_create"] = can_create;
    return forge;
  }
}

}  // namespace

std::uint64_t count_after(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = text.substr(at + label.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  if (digits == 0 || ec != std::errc() || end != rest.data() + digits) return 0;
  return value;
}

std::optional<Json> parse_commit_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parts = split(line, kUnitSeparator[0]);
  if (parts.size() != 5) return std::nullopt;
  Json commit = Json::object();
  commit["id"] = std::string(parts[0]);
  commit["short"] = std::string(parts[1]);
  commit["subject"] = std::string(parts[2]);
  commit["author"] = std::string(parts[3]);
  commit["time"] = std::string(parts[4]);
  return commit;
}

Json parse_status(std::string_view output) {
  const auto items = split(output, '\0');
  const std::string_view header_item = items.front();
  const std::string_view header =
      header_item.size() >= 3 && header_item.starts_with("## ") ? header_item.substr(3) : std::string_view();
  const auto dots = header.find("...");
  std::string_view branch_part = header.substr(0, dots);
  const std::string_view upstream_part = dots == std::string_view::npos ? std::string_view() : header.substr(dots + 3);
  const bool detached = branch_part.starts_with("HEAD");
  if (branch_part.starts_with("No commits yet on ")) branch_part.remove_prefix(18);
  const auto upstream_words = split_unicode_whitespace(upstream_part);

  Json files = Json::array();
  bool conflicted = false;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    if (item.size() <= 2) continue;
    const char x = item[0];
    const char y = item[1];
    Json file = Json::object();
    file["path"] = std::string(item.size() > 3 ? item.substr(3) : std::string_view());
    file["index"] = std::string(1, x);
    file["worktree"] = std::string(1, y);
    file["kind"] = file_kind(x, y, conflicted);
    file["staged"] = x != '?' && x != ' ';
    files.push_back(std::move(file));
    // The original path of a copy or rename comes next; it is not listed.
    if (x == 'C' || x == 'R' || y == 'C' || y == 'R') ++i;
  }
  Json state = Json::object();
  state["branch"] = trimmed(branch_part);
  state["detached"] = detached;
  state["upstream"] = upstream_words.empty() ? std::string() : std::string(upstream_words.front());
  state["ahead"] = count_after(upstream_part, "ahead ");
  state["behind"] = count_after(upstream_part, "behind ");
  state["clean"] = files.empty();
  state["conflicted"] = conflicted;
  state["files"] = std::move(files);
  return state;
}

std::optional<std::string> remote_host(std::string_view remote) {
  remote = trim_unicode_whitespace(remote);
  std::string_view authority;
  if (const auto scheme = remote.find("://"); scheme != std::string_view::npos) {
    authority = remote.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
  } else {
    // scp-like: a colon before any slash ("user@host:path").
    const auto colon = remote.find(':');
    const auto slash = remote.find('/');
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return std::nullopt;
    authority = remote.substr(0, colon + 1);
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lowered(host);
}

std::string remote_shown(std::string_view remote) {
  const auto scheme = remote.find("://");
  if (scheme == std::string_view::npos) return std::string(remote);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(remote.find_first_of("/?#", start), remote.size());
  const auto at = remote.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(remote);
  return std::string(remote.substr(0, start)) + std::string(remote.substr(start + at + 1));
}

std::expected<Json, std::string> git_state(const std::filesystem::path& folder, const GitSettings& settings,
                                           std::stop_token stop) {
  auto top = git_read(folder, {"rev-parse", "--show-toplevel"}, 5s, stop);
  if (!top) return Json{{"available", false}};
  const std::string root = trimmed(*top);
  // A submodule's own working tree is left unread: its settings would run
  // there, and a commit here takes only the commit it is at.
  auto listing = git_read(
      root, {"status", "--porcelain=v1", "--branch", "-z", "--untracked-files=all", "--ignore-submodules=dirty"}, 10s,
      stop);
  if (!listing) return std::unexpected(std::move(listing).error());
  Json status = parse_status(*listing);

  Json commits = Json::array();
  if (auto log = git_read(root, {"log", "-n", "12", "--format=%H%x1f%h%x1f%s%x1f%an%x1f%aI"}, 10s, stop)) {
    for (std::string_view line : split(*log, '\n')) {
      if (auto commit = parse_commit_line(line)) commits.push_back(std::move(*commit));
    }
  }
  Json forge = forge_of(root, status, settings, stop);

  Json state = Json::object();
  state["available"] = true;
  state["root"] = root;
  for (const char* key : {"branch", "detached", "upstream", "ahead", "behind", "clean", "conflicted", "files"}) {
    state[key] = std::move(status[key]);
  }
  state["commits"] = std::move(commits);
  state["forge"] = std::move(forge);
  return state;
}

}  // namespace qiv::app::git
