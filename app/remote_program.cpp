/*
 * Builds the command lines run on the other computer, reads back what they print, and supplies the
 * executable to install there. The readers are strict: output that does not have the expected form
 * gives no value rather than a guess. ExecutableBuild keeps the digest after the first successful
 * read, under a mutex.
 */
#include "app/remote_program.hpp"

#include <fmt/format.h>

#include "app/command_line.hpp"
#include "app/home_folder.hpp"
#include "app/token_command.hpp"
#include "qiv/core/text.hpp"

namespace qiv::app {

namespace {

// What `--version` prints before the version.
constexpr std::string_view kVersionPrefix = "qiv-desktop ";
// The first words of every saved access token.
constexpr std::string_view kSavedTokenPrefix = "qiv_";

}  // namespace

std::string ThisProgram::name() const { return std::string(kRemoteProgramName); }

std::vector<std::string> ThisProgram::serve_arguments(std::string_view socket) const {
  return {"--serve", "unix:" + std::string(socket), "--tokens"};
}
std::vector<std::string> ThisProgram::issue_token_arguments(std::string_view token_name) const {
  return {"token", "create", std::string(token_name)};
}
std::vector<std::string> ThisProgram::revoke_arguments(std::string_view token_name) const {
  return {"token", "revoke", std::string(token_name)};
}
std::vector<std::string> ThisProgram::version_arguments() const { return {"--version"}; }
// The token `token create` makes there is this computer's link, as a code
// made for another computer would give; every command of the program
// there carries it, and its children get none of it.
std::vector<std::pair<std::string, std::string>> ThisProgram::environment() const {
  return {{std::string(kTokenForVariable), std::string(kTokenForComputer)}};
}
std::optional<std::string> ThisProgram::store_folder() const {
  return ".local/share/" + std::string(kApplicationId);
}

std::optional<std::string> ThisProgram::read_version(std::string_view output) const {
  const auto text = trim_unicode_whitespace(output);
  // Trimming first keeps the final line break from counting as a second line. It also strips the
  // prefix's own space when no version follows, so "qiv-desktop \n" no longer matches.
  if (!text.starts_with(kVersionPrefix) || text.find('\n') != std::string_view::npos) return std::nullopt;
  const auto version = trim_unicode_whitespace(text.substr(kVersionPrefix.size()));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<std::string> ThisProgram::read_token(std::string_view output) const {
  const auto lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  const auto first = trim_unicode_whitespace(lines.front());
  // The prefix alone is not a token.
  if (!first.starts_with(kSavedTokenPrefix) || first.size() == kSavedTokenPrefix.size()) return std::nullopt;
  for (const char c : first) {
    // Allows printable ASCII without spaces, so "qiv_a b" is refused. The cast makes bytes from
    // 0x80 up compare as 128 to 255 whether or not char is signed.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  return std::string(first);
}

ExecutableBuild::ExecutableBuild(std::filesystem::path executable, std::string version)
    : executable_(std::move(executable)), version_(std::move(version)) {}

std::expected<reach::ProgramBuild, ui::UiError> ExecutableBuild::build_for(const reach::ProbeReport& probe) {
  // Checked before the lock, so a refused platform neither waits nor causes a read of the file.
  if (probe.os != "linux" || probe.arch != "x86_64") {
    return std::unexpected(ui::ui_refusal(fmt::format("there is no QIV build for {} {} here", probe.os, probe.arch)));
  }
  // Held while the file is read, so set-ups running at the same time wait for one digest instead
  // of each computing it.
  std::lock_guard lock(mutex_);
  if (!digest_) {
    auto digest = reach::digest_build(executable_);
    // A failure leaves digest_ empty, so the next call tries the file again.
    if (!digest) return std::unexpected(ui::ui_refusal(std::move(digest.error().message)));
    digest_ = std::move(digest->hex);
  }
  return reach::ProgramBuild{.path = executable_, .digest = *digest_, .version = version_};
}

std::filesystem::path served_program_beside_this_one() {
  std::error_code ec;
  // On Linux this link leads to the running executable, so when it can be read the result does not
  // depend on the working directory.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : self.parent_path()) / kRemoteProgramName;
}

}  // namespace qiv::app
