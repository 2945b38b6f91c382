// What ssh itself will do with a target: the names of the person's ssh
// configuration (its Host lines, with the files it includes), the settings
// `ssh -G` gives for each, and the check of one target before a set-up.
//
//   auto hosts = ssh_effective_config(store, std::nullopt);  // [{name, user, hostname}], never fails
//   auto settings = ssh_config_query(ssh, stop);             // ssh -G, then `true` over the connection
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/reach/failure.hpp"
#include "qiv/reach/limits.hpp"
#include "qiv/reach/ssh.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::reach {

struct SshSettings {
  std::string alias;  // the written target asked about
  std::string user;
  std::string hostname;
  std::uint16_t port = 0;
  friend bool operator==(const SshSettings&, const SshSettings&) = default;
};

// The names of the Host lines of `file` and what it includes, in order of
// first appearance, each passing SshTarget::parse; patterns and negations
// are left out. Relative includes are taken against `ssh_folder`, "~/"
// against `home` (none: such a word is taken as any other).
std::vector<std::string> ssh_config_hosts(const std::filesystem::path& file, const std::filesystem::path& ssh_folder,
                                          const std::optional<std::filesystem::path>& home);
// The existing regular files an Include path names; "*" and "?" in a part
// match the names of that folder in byte order (hidden names never).
std::vector<std::filesystem::path> ssh_include_expand(const std::filesystem::path& path);
bool ssh_glob_match(std::string_view pattern, std::string_view name);
// The user, hostname and port of an `ssh -G` answer; none without them.
std::optional<SshSettings> ssh_settings_parse(std::string_view output, const SshTarget& target);

// ssh -G for the target (10 s), then `true` over the connection (45 s):
// "ssh could not read its settings for {host}" (class 8) or "Could not reach
// {host}: {explanation}" (class 3), step 0; a failure of the run itself as
// it came.
[[nodiscard]] std::expected<SshSettings, SshFailure> ssh_config_query(const SshInvocation& ssh, std::stop_token stop);

// The hosts of the person's configuration (`config_file`, else ~/.ssh/config)
// that ssh has settings for and that are not saved computers yet, as
// {name, user, hostname} objects in the configuration's order. Never fails:
// no ssh, no home folder or nothing readable give fewer or none.
Json ssh_effective_config(store::Store& store, const std::optional<std::filesystem::path>& config_file,
                          std::stop_token stop);

}  // namespace qiv::reach
