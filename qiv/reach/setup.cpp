#include "qiv/reach/setup.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/reach/limits.hpp"
#include "qiv/reach/scripts.hpp"

namespace qiv::reach {

namespace {

constexpr auto kInstallStep = static_cast<std::uint8_t>(SetupStep::install);
constexpr auto kStartStep = static_cast<std::uint8_t>(SetupStep::start);
constexpr auto kPairStep = static_cast<std::uint8_t>(SetupStep::pair);
constexpr std::size_t kBuildPiece = 65536;

// A code point below 32, or from 127 to 159 (C1 controls as UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_line(std::string_view text, std::string_view wanted) {
  for (std::string_view line : split_lines(text)) {
    if (trim_unicode_whitespace(line) == wanted) return true;
  }
  return false;
}

std::string last_line(std::string_view text) {
  const auto lines = split_lines(text);
  return lines.empty() ? std::string() : std::string(trim_unicode_whitespace(lines.back()));
}

}  // namespace

std::expected<BuildDigest, SshFailure> digest_build(const std::filesystem::path& path) {
  const auto refused = [&](int error) {
    return std::unexpected(ssh_failure(
        fmt::format("Could not read the build {}: {}", utf8::decode_lossy(path.native()), std::strerror(error)),
        kInstallStep, SshFailureClass::other));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return refused(errno != 0 ? errno : ENOENT);
  Sha256 sha;
  BuildDigest digest;
  std::string piece(kBuildPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    sha.update(std::string_view(piece.data(), got));
    digest.bytes += got;
  }
  if (in.bad()) return refused(errno != 0 ? errno : EIO);
  digest.hex = sha.finish_hex();
  return digest;
}

std::expected<std::string, SshFailure> unit_quote(std::string_view word, UnitWord where, std::uint8_t step) {
  if (has_control_character(word)) {
    return std::unexpected(ssh_failure("The service's unit cannot hold a control character: " + escape_controls(word),
                                       step, SshFailureClass::other));
  }
  std::string out = "\"";
  for (const char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += where == UnitWord::exec ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, SshFailure> user_unit_text(const RemoteProgram& program, const RemoteLayout& layout,
                                                      std::uint8_t step) {
  const std::string name = program.name();
  std::string text = "# Written by the app that set this computer up. Removing the app's computer removes it.\n";
  text += "[Unit]\nDescription=" + name + " on a Unix socket\n\n[Service]\nExecStart=";
  text += QIV_TRY(unit_quote(layout.program, UnitWord::exec, step));
  for (const auto& argument : program.serve_arguments(layout.socket)) {
    text += ' ';
    text += QIV_TRY(unit_quote(argument, UnitWord::exec, step));
  }
  text += '\n';
  for (const auto& [variable, value] : program.environment()) {
    text += "Environment=" + QIV_TRY(unit_quote(variable + "=" + value, UnitWord::environment, step)) + "\n";
  }
  text += "Restart=on-failure\nRestartSec=2\n\n[Install]\nWantedBy=default.target\n";
  return text;
}

std::vector<std::string> remote_service_logs(const SshInvocation& ssh, const RemoteLayout& layout, bool systemd,
                                             std::stop_token stop) {
  auto out = run_remote_script(ssh, systemd ? scripts::kJournalLogs : scripts::kFileLogs,
                               {systemd ? layout.unit_name : layout.log_file}, SshInput::none(),
                               std::chrono::seconds(30), kStartStep, std::move(stop));
  std::vector<std::string> lines;
  if (!out) return lines;
  for (std::string_view line : split_lines(out->stdout_text)) lines.emplace_back(line);
  return lines;
}

std::expected<bool, SshFailure> reach_install(const SshInvocation& ssh, const RemoteProgram& program,
                                              const ProbeReport& probe, const ProgramBuild& build,
                                              std::stop_token stop) {
  const std::string name = QIV_TRY(RemoteProgram::check(program, kInstallStep));
  const auto digest = QIV_TRY(digest_build(build.path));
  if (digest.hex != ascii_lowered(trim_unicode_whitespace(build.digest))) {
    return std::unexpected(
        ssh_failure("The build did not match; nothing was installed", kInstallStep, SshFailureClass::copy_mismatch));
  }
  const bool has_it = probe.sha256 ? *probe.sha256 == digest.hex
                                   : probe.installed && probe.version && *probe.version == build.version;
  if (has_it) return false;
  const std::string target = ssh.target.display();
  const auto layout = RemoteLayout::from_home(probe.home, name);
  const auto installed = QIV_TRY(run_remote_script(ssh, scripts::kInstall,
                                                   {layout.data_dir, name, digest.hex, std::to_string(digest.bytes)},
                                                   SshInput::from_file(build.path), std::chrono::seconds(600),
                                                   kInstallStep, stop));
  if (installed.exit_code == 3) {
    return std::unexpected(ssh_failure(fmt::format("The copy that reached {} did not match; nothing was installed", target),
                                       kInstallStep, SshFailureClass::copy_mismatch));
  }
  if (installed.exit_code != 0) {
    return std::unexpected(ssh_failure(
        fmt::format("Could not install on {}: {}", target, remote_failure_text(installed.stderr_text)), kInstallStep,
        SshFailureClass::other));
  }
  const auto version_run = QIV_TRY(ssh_run_words(ssh, remote_command_line(program, layout, program.version_arguments()),
                                                 SshInput::none(), std::chrono::seconds(30), kInstallStep, stop));
  const auto version = program.read_version(version_run.stdout_text);
  if (!version || (!build.version.empty() && *version != build.version)) {
    return std::unexpected(ssh_failure(fmt::format("The program on {} says it is {}, not {}", target,
                                                   version ? *version : std::string("no version"), build.version),
                                       kInstallStep, SshFailureClass::other));
  }
  return true;
}

std::expected<ServiceOutcome, SshFailure> reach_service(const SshInvocation& ssh, const RemoteProgram& program,
                                                        const ProbeReport& probe, bool fresh_copy,
                                                        std::stop_token stop) {
  const std::string name = QIV_TRY(RemoteProgram::check(program, kStartStep));
  const auto layout = RemoteLayout::from_home(probe.home, name);
  const std::string target = ssh.target.display();
  if (layout.socket.size() > kMaxSocketBytes || layout.socket.find(':') != std::string::npos) {
    return std::unexpected(ssh_failure(fmt::format("The home folder on {} is too long for a socket: {}", target,
                                                   layout.socket),
                                       kStartStep, SshFailureClass::other));
  }
  const auto seconds = [](int n) { return std::chrono::seconds(n); };
  const auto made = QIV_TRY(run_remote_script(ssh, scripts::kMakeStateFolders, {layout.state_dir, layout.socket_dir},
                                              SshInput::none(), seconds(30), kStartStep, stop));
  if (made.exit_code != 0) return std::unexpected(remote_step_failure(ssh, "Could not start on", made, kStartStep));
  const std::string r = fresh_copy ? "1" : "0";
  ServiceOutcome outcome;
  outcome.socket = layout.socket;
  outcome.systemd = probe.systemd;
  const auto service_down = [&](std::string message) {
    SshFailure failure = ssh_failure(std::move(message), kStartStep, SshFailureClass::service_down);
    failure.log_lines = remote_service_logs(ssh, layout, probe.systemd, stop);
    return std::unexpected(std::move(failure));
  };
  std::optional<SshOutput> started;
  if (probe.systemd) {
    const std::string unit = QIV_TRY(user_unit_text(program, layout, kStartStep));
    started = QIV_TRY(run_remote_script(ssh, scripts::kUnit, {layout.unit_dir, layout.unit_file, layout.unit_name, r},
                                        SshInput::text(unit), seconds(60), kStartStep, stop));
  } else {
    std::vector<std::string> arguments = {layout.pid_file, layout.log_file, r, layout.program};
    for (auto& word : remote_command_line(program, layout, program.serve_arguments(layout.socket))) {
      arguments.push_back(std::move(word));
    }
    started = QIV_TRY(run_remote_script(ssh, scripts::kStart, arguments, SshInput::none(), seconds(30), kStartStep, stop));
  }
  if (started->exit_code != 0) {
    return service_down(remote_step_failure(ssh, "Could not start on", *started, kStartStep).message);
  }
  outcome.restarted = has_line(started->stdout_text, "restarted");
  const auto waited = QIV_TRY(
      run_remote_script(ssh, scripts::kSocketWait, {layout.socket}, SshInput::none(), seconds(60), kStartStep, stop));
  const std::string last = last_line(waited.stdout_text);
  if (!last.starts_with("up") || last.size() < 2) {
    return service_down(fmt::format("The service on {} did not start", target));
  }
  const auto mode = trim_unicode_whitespace(std::string_view(last).substr(2));
  if (!mode.empty() && mode != "600") {
    return std::unexpected(ssh_failure(fmt::format("The service on {} left its socket open to others (mode {})", target, mode),
                                       kStartStep, SshFailureClass::other));
  }
  if (probe.systemd) {
    if (probe.linger == TriState::yes) {
      outcome.linger = true;
    } else {
      const auto lingered = QIV_TRY(
          run_remote_script(ssh, scripts::kLinger, {probe.user}, SshInput::none(), seconds(30), kStartStep, stop));
      outcome.linger = has_line(lingered.stdout_text, "Linger=yes");
    }
    if (!outcome.linger) outcome.linger_hint = ssh_terminal_command(ssh, {"sudo", "loginctl", "enable-linger", probe.user});
  } else {
    outcome.linger = probe.linger == TriState::yes;
  }
  return outcome;
}

std::expected<std::string, SshFailure> reach_issue_token(const SshInvocation& ssh, const RemoteProgram& program,
                                                         std::string_view token_name, std::stop_token stop) {
  if (trim_unicode_whitespace(token_name).empty() || has_control_character(token_name)) {
    return std::unexpected(ssh_failure("A token needs a name without line breaks", kPairStep, SshFailureClass::other));
  }
  const std::string name = QIV_TRY(RemoteProgram::check(program, kPairStep));
  const std::string home = QIV_TRY(remote_home_query(ssh, kPairStep, stop));
  const auto layout = RemoteLayout::from_home(home, name);
  const std::string target = ssh.target.display();
  // An earlier token of that name goes first; only a failed run counts.
  (void)QIV_TRY(ssh_run_words(ssh, remote_command_line(program, layout, program.revoke_arguments(token_name)),
                              SshInput::none(), std::chrono::seconds(30), kPairStep, stop));
  const auto issued = QIV_TRY(ssh_run_words(ssh, remote_command_line(program, layout, program.issue_token_arguments(token_name)),
                                            SshInput::none(), std::chrono::seconds(30), kPairStep, stop));
  if (issued.exit_code != 0) {
    return std::unexpected(ssh_failure(fmt::format("Could not pair with {}: {}", target, remote_failure_text(issued.stderr_text)),
                                       kPairStep, SshFailureClass::other));
  }
  auto token = program.read_token(issued.stdout_text);
  if (!token || token->empty()) {
    return std::unexpected(ssh_failure(fmt::format("{} did not answer with a token", target), kPairStep,
                                       SshFailureClass::other));
  }
  return std::move(*token);
}

std::expected<SetupOutcome, SshFailure> reach_setup_remote(const RemoteProgram& program, const SetupProgress& progress,
                                                           std::string_view target_text, const ProgramBuild& build,
                                                           const std::optional<std::string>& token_name,
                                                           const SshInvocation& ssh, std::stop_token stop) {
  const auto report = [&](SetupStep step) {
    if (progress) progress(target_text, static_cast<std::uint8_t>(step));
  };
  SetupOutcome outcome;
  report(SetupStep::connect);
  outcome.settings = QIV_TRY(ssh_config_query(ssh, stop));
  report(SetupStep::look);
  outcome.probe = QIV_TRY(reach_probe_script(ssh, program, stop));
  report(SetupStep::install);
  outcome.fresh_copy = QIV_TRY(reach_install(ssh, program, outcome.probe, build, stop));
  report(SetupStep::start);
  outcome.service = QIV_TRY(reach_service(ssh, program, outcome.probe, outcome.fresh_copy, stop));
  if (token_name) {
    report(SetupStep::pair);
    outcome.token = QIV_TRY(reach_issue_token(ssh, program, *token_name, stop));
  }
  return outcome;
}

}  // namespace qiv::reach
