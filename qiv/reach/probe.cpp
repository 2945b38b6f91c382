#include "qiv/reach/probe.hpp"

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/reach/scripts.hpp"

namespace qiv::reach {

namespace {

constexpr std::uint8_t kLookStep = static_cast<std::uint8_t>(SetupStep::look);

std::optional<std::string> libc_of(std::string_view value) {
  const std::string lower = ascii_lowered(value);
  if (lower.find("musl") != std::string::npos) return std::string("musl");
  if (lower.find("glibc") != std::string::npos || lower.find("gnu libc") != std::string::npos ||
      lower.starts_with("ldd")) {
    const auto words = split_unicode_whitespace(value);
    if (!words.empty() && !words.back().empty() && words.back()[0] >= '0' && words.back()[0] <= '9') {
      return "glibc " + std::string(words.back());
    }
  }
  return std::nullopt;
}

TriState tri_of(std::string_view value) {
  if (value == "no") return TriState::no;
  if (value == "yes") return TriState::yes;
  return TriState::unknown;
}

}  // namespace

ProbeReport reach_parse_probe(std::string_view output, std::string_view home, const RemoteProgram& program) {
  constexpr std::string_view kMarker = "\nversion-follows\n";
  std::string_view head = output;
  std::optional<std::string_view> tail;
  if (const auto at = output.find(kMarker); at != std::string_view::npos) {
    head = output.substr(0, at);
    tail = output.substr(at + kMarker.size());
  } else if (output.ends_with(kMarker.substr(1))) {
    head = output.substr(0, output.size() - (kMarker.size() - 1));
  }
  ProbeReport report;
  report.home = std::string(home);
  bool sshd_answered = false;
  bool refused = false;
  while (!head.empty()) {
    const auto feed = head.find('\n');
    std::string_view line = head.substr(0, feed);
    head = feed == std::string_view::npos ? std::string_view() : head.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    const auto value = trim_unicode_whitespace(line.substr(eq + 1));
    if (key == "user") {
      report.user = std::string(value);
    } else if (key == "uname") {
      report.uname = std::string(value);
    } else if (key == "libc") {
      report.libc = libc_of(value);
    } else if (key == "disk") {
      report.disk_kib = parse_u64_plus(value);
    } else if (key == "sshd") {
      sshd_answered = true;
      const auto words = split_unicode_whitespace(value);
      const std::string_view first = words.empty() ? std::string_view() : words[0];
      const std::string_view second = words.size() < 2 ? std::string_view() : words[1];
      if ((first == "disableforwarding" && second == "yes") ||
          (first == "allowstreamlocalforwarding" && (second == "no" || second == "remote"))) {
        refused = true;
      }
    } else if (key == "linger" || key == "Linger") {
      report.linger = tri_of(value);
    } else if (key == "systemd") {
      report.systemd = value == "yes";
    } else if (key == "installed") {
      report.installed = value == "yes";
    } else if (key == "sha256") {
      const auto words = split_unicode_whitespace(value);
      if (!words.empty() && words[0].size() == 64) {
        report.sha256 = ascii_lowered(words[0]);
      } else {
        report.sha256.reset();
      }
    }
  }
  report.forwarding = refused ? TriState::no : sshd_answered ? TriState::yes : TriState::unknown;
  if (report.installed && tail) report.version = program.read_version(*tail);
  const auto words = split_unicode_whitespace(report.uname);
  const std::string first = words.empty() ? std::string() : std::string(words[0]);
  const std::string second = words.size() < 2 ? std::string() : std::string(words[1]);
  report.os = first == "Linux" ? "linux" : first == "Darwin" ? "macos" : first;
  report.arch = (second == "x86_64" || second == "amd64")   ? "x86_64"
                : (second == "aarch64" || second == "arm64") ? "aarch64"
                                                             : second;
  const bool known_os = report.os == "linux" || report.os == "macos";
  const bool known_arch = report.arch == "x86_64" || report.arch == "aarch64";
  report.supported = known_os && known_arch && (report.os == "linux" || report.arch == "aarch64");
  return report;
}

std::expected<std::string, SshFailure> remote_home_query(const SshInvocation& ssh, std::uint8_t step,
                                                         std::stop_token stop) {
  return ssh.home->get(stop, [&]() -> std::expected<std::string, SshFailure> {
    auto out = ssh_run(ssh, scripts::kHome, SshInput::none(), std::chrono::seconds(30), step, stop);
    if (!out) return std::unexpected(std::move(out).error());
    std::string_view text = out->stdout_text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (const auto feed = text.rfind('\n'); feed != std::string_view::npos) text.remove_prefix(feed + 1);
    text = trim_unicode_whitespace(text);
    if (out->exit_code != 0 || !text.starts_with('/')) {
      return std::unexpected(ssh_failure(ssh.target.display() + " did not say where its home folder is", step,
                                         SshFailureClass::other));
    }
    return std::string(text);
  });
}

std::expected<SshOutput, SshFailure> run_remote_script(const SshInvocation& ssh, std::string_view script,
                                                       const std::vector<std::string>& arguments,
                                                       const SshInput& input, std::chrono::duration<double> limit,
                                                       std::uint8_t step, std::stop_token stop) {
  std::vector<std::string> words = {"sh", "-c", std::string(script), "sh"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return ssh_run_words(ssh, words, input, limit, step, std::move(stop));
}

std::expected<ProbeReport, SshFailure> reach_probe_script(const SshInvocation& ssh, const RemoteProgram& program,
                                                          std::stop_token stop) {
  const std::string name = QIV_TRY(RemoteProgram::check(program, kLookStep));
  const std::string home = QIV_TRY(remote_home_query(ssh, kLookStep, stop));
  const auto layout = RemoteLayout::from_home(home, name);
  std::vector<std::string> arguments = {layout.program};
  for (auto& word : remote_command_line(program, layout, program.version_arguments())) arguments.push_back(std::move(word));
  const auto out = QIV_TRY(run_remote_script(ssh, scripts::kProbe, arguments, SshInput::none(),
                                             std::chrono::seconds(60), kLookStep, stop));
  ProbeReport report = reach_parse_probe(out.stdout_text, home, program);
  const std::string target = ssh.target.display();
  if (report.uname.empty()) {
    return std::unexpected(ssh_failure(fmt::format("Could not look at {}: {}", target, remote_failure_text(out.stderr_text)),
                                       kLookStep, SshFailureClass::other));
  }
  if (!report.supported) {
    return std::unexpected(ssh_failure(
        fmt::format("{} runs {}; QIV runs on Linux x86_64 and arm64, and macOS arm64", target, report.uname), kLookStep,
        SshFailureClass::platform_unsupported));
  }
  if (report.forwarding == TriState::no) {
    return std::unexpected(ssh_failure(fmt::format("{} does not allow forwarding (sshd_config)", target), kLookStep,
                                       SshFailureClass::forwarding_refused));
  }
  return report;
}

}  // namespace qiv::reach
