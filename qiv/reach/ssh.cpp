#include "qiv/reach/ssh.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/user.hpp"
#include "qiv/reach/folder.hpp"

namespace qiv::reach {

namespace {

std::string path_text(const std::filesystem::path& path) { return utf8::decode_lossy(path.native()); }

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ssh expands "%" sequences in ControlPath; a literal one is "%%".
std::string control_path_option(const std::filesystem::path& path) {
  std::string out = "ControlPath=";
  for (const char c : path.native()) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string whole_seconds(std::chrono::duration<double> limit) {
  const double s = std::floor(limit.count());
  if (!(s < 1e18)) return fmt::format("{:.0f}", s);
  return std::to_string(static_cast<long long>(s));
}

}  // namespace

std::optional<SshProgram> ssh_program_find(std::optional<std::filesystem::path> config_file) {
  auto program = os::find_program("ssh");
  if (!program) return std::nullopt;
  SshProgram found{.program = std::move(*program), .config_file = std::move(config_file), .key_file = std::nullopt};
  if (auto home = os::home_folder()) found.key_file = *home / ".ssh" / "qiv_ed25519";
  return found;
}

std::expected<SshInvocation, std::string> ssh_invocation_new(const std::filesystem::path& folder,
                                                             const SshProgram& program, const SshTarget& target) {
  // The master socket lives here: a folder someone else made or can enter
  // could hold one of theirs that ssh would hand our sessions to.
  auto made = reach_subfolder(folder, "c");
  if (!made) return std::unexpected(fmt::format("Could not make {}: {}", path_text(folder / "c"), made.error()));
  const auto& sockets = *made;
  std::string named = target.display();
  named += '\0';
  if (program.config_file) named += program.config_file->native();
  named += '\0';
  const std::string name = sha256_hex(named).substr(0, 16);
  auto control_path = sockets / name;
  const auto bytes = control_path.native().size();
  if (bytes > kMaxControlPathBytes) {
    return std::unexpected(fmt::format("The folder for connections is too long for a socket ({} bytes, at most {}): {}",
                                       bytes, kMaxControlPathBytes, path_text(control_path)));
  }
  return SshInvocation{.program = program, .target = target, .control_path = std::move(control_path)};
}

os::Command ssh_command_base(const SshProgram& program) {
  os::Command command;
  command.program = program.program.string();
  if (program.config_file) {
    command.args.push_back("-F");
    command.args.push_back(program.config_file->string());
  }
  if (program.key_file && regular_file(*program.key_file)) {
    command.args.push_back("-i");
    command.args.push_back(program.key_file->string());
  }
  command.stdin_mode = os::Stdio::null;
  return command;
}

os::Command ssh_command_new(const SshInvocation& ssh) { return ssh_command_base(ssh.program); }

std::vector<std::string> ssh_control_args(const SshInvocation& ssh) {
  return {"-o", "ControlMaster=auto", "-o", control_path_option(ssh.control_path), "-o", "ControlPersist=60"};
}

std::vector<std::string> ssh_run_arguments(const SshInvocation& ssh, std::string_view remote_command) {
  std::vector<std::string> args = {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o", "RemoteCommand=none",
                                   "-o", "ClearAllForwardings=yes", "-o", "ServerAliveInterval=15"};
  for (auto& arg : ssh_control_args(ssh)) args.push_back(std::move(arg));
  args.push_back("--");
  args.push_back(ssh.target.display());
  args.emplace_back(remote_command);
  return args;
}

std::vector<std::string> ssh_argument_list(const SshInvocation& ssh, const std::vector<std::string>& texts) {
  std::vector<std::string> out = {path_text(ssh.program.program)};
  if (ssh.program.config_file) {
    out.push_back("-F");
    out.push_back(path_text(*ssh.program.config_file));
  }
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

std::vector<std::string> ssh_terminal_command(const SshInvocation& ssh, const std::vector<std::string>& words) {
  return ssh_argument_list(ssh, {"-t", "--", ssh.target.display(), shell_join(words)});
}

std::vector<std::string> ssh_answer_command(const SshInvocation& ssh) {
  auto texts = ssh_control_args(ssh);
  texts.push_back("--");
  texts.push_back(ssh.target.display());
  texts.push_back("true");
  return ssh_argument_list(ssh, texts);
}

SshFailure ssh_error_classify(const SshInvocation& ssh, std::uint8_t step, std::string_view stderr_text) {
  const std::string explanation = remote_failure_text(stderr_text);
  const std::string text = ascii_lowered(stderr_text);
  const auto has = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  SshFailureClass failure_class = SshFailureClass::unreachable;
  if (has("remote host identification has changed") || (has("host key for") && has("has changed")) ||
      has("offending")) {
    failure_class = SshFailureClass::host_key_changed;
  } else if (has("host key verification failed") || (has("no ") && has("host key is known"))) {
    failure_class = SshFailureClass::host_key_unknown;
  } else if (has("permission denied") || has("too many authentication failures") ||
             has("no supported authentication methods")) {
    failure_class = SshFailureClass::auth_refused;
  }
  SshFailure failure = ssh_failure(explanation.empty() ? fmt::format("Could not reach {}", ssh.target.host)
                                                       : fmt::format("Could not reach {}: {}", ssh.target.host, explanation),
                                   step, failure_class);
  if (failure_class == SshFailureClass::host_key_unknown || failure_class == SshFailureClass::auth_refused) {
    failure.hint = ssh_answer_command(ssh);
  }
  return failure;
}

std::expected<SshOutput, SshFailure> ssh_run(const SshInvocation& ssh, std::string_view remote_command,
                                             const SshInput& input, std::chrono::duration<double> limit,
                                             std::uint8_t step, std::stop_token stop) {
  os::Command command = ssh_command_new(ssh);
  for (auto& arg : ssh_run_arguments(ssh, remote_command)) command.args.push_back(std::move(arg));
  auto run = run_collected(std::move(command), input, limit, std::move(stop));
  if (!run) {
    const RunFault& fault = run.error();
    switch (fault.kind) {
      case RunFaultKind::start:
        return std::unexpected(ssh_failure("Could not start ssh: " + fault.text, step, SshFailureClass::other));
      case RunFaultKind::wait:
        return std::unexpected(ssh_failure("ssh failed: " + fault.text, step, SshFailureClass::other));
      case RunFaultKind::time_limit:
        return std::unexpected(ssh_failure(
            fmt::format("{} did not answer within {} s", ssh.target.host, whole_seconds(limit)), step,
            SshFailureClass::unreachable));
      case RunFaultKind::stopped:
        return std::unexpected(ssh_failure("stopped", step, SshFailureClass::other));
      case RunFaultKind::send:
        return std::unexpected(
            ssh_failure(fmt::format("Could not send {}: {}", input.what(), fault.text), step, SshFailureClass::other));
    }
  }
  SshOutput output{.stdout_text = utf8::decode_lossy(run->out), .stderr_text = utf8::decode_lossy(run->err),
                   .exit_code = run->status.code};
  if (output.exit_code == 255) return std::unexpected(ssh_error_classify(ssh, step, output.stderr_text));
  if (run->send_error) {
    return std::unexpected(ssh_failure(fmt::format("Could not send {}: {}", input.what(), *run->send_error), step,
                                       SshFailureClass::other));
  }
  return output;
}

std::expected<SshOutput, SshFailure> ssh_run_words(const SshInvocation& ssh, const std::vector<std::string>& words,
                                                   const SshInput& input, std::chrono::duration<double> limit,
                                                   std::uint8_t step, std::stop_token stop) {
  return ssh_run(ssh, shell_join(words), input, limit, step, std::move(stop));
}

void ssh_control_stop(const SshInvocation& ssh) {
  os::Command command = ssh_command_new(ssh);
  for (auto& arg : ssh_control_args(ssh)) command.args.push_back(std::move(arg));
  for (const char* arg : {"-O", "exit", "--"}) command.args.emplace_back(arg);
  command.args.push_back(ssh.target.display());
  command.stdout_mode = os::Stdio::null;
  command.stderr_mode = os::Stdio::null;
  (void)run_collected(std::move(command), SshInput::none(), std::chrono::seconds(5), std::stop_token{});
}

}  // namespace qiv::reach
