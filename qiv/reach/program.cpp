#include "qiv/reach/program.hpp"

#include "qiv/reach/ssh.hpp"

namespace qiv::reach {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool fit_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  if (!ascii_letter(name[0]) && !ascii_digit(name[0])) return false;
  for (const char c : name) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool fit_variable(std::string_view name, std::string_view value) {
  if (name.empty() || (name[0] != '_' && !ascii_letter(name[0]))) return false;
  for (const char c : name) {
    if (c != '_' && !ascii_letter(c) && !ascii_digit(c)) return false;
  }
  return value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<std::string, SshFailure> RemoteProgram::check(const RemoteProgram& program, std::uint8_t step) {
  std::string name = program.name();
  if (!fit_name(name)) {
    return std::unexpected(ssh_failure("`" + name + "` cannot be a program's name there", step, SshFailureClass::other));
  }
  for (const auto& [variable, value] : program.environment()) {
    if (!fit_variable(variable, value)) {
      return std::unexpected(
          ssh_failure("`" + variable + "` cannot be set in the program's environment", step, SshFailureClass::other));
    }
  }
  return name;
}

std::expected<std::string, SshFailure> remote_store_check(std::string_view folder, std::uint8_t step) {
  const auto refused = [&] {
    return std::unexpected(
        ssh_failure("`" + std::string(folder) + "` cannot be deleted as the program's store", step, SshFailureClass::other));
  };
  if (folder.empty() || folder.front() == '/') return refused();
  std::string_view rest = folder;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return refused();
  std::string_view walk = rest;
  while (true) {
    const auto slash = walk.find('/');
    const auto piece = walk.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return refused();
    if (slash == std::string_view::npos) break;
    walk.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

RemoteLayout RemoteLayout::from_home(std::string_view home, std::string_view name) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  const std::string h(home);
  const std::string n(name);
  RemoteLayout layout;
  layout.data_dir = h + "/.local/share/" + n;
  layout.program = layout.data_dir + "/" + n;
  layout.state_dir = h + "/.local/state/" + n;
  layout.socket_dir = layout.state_dir + "/sock";
  layout.socket = layout.socket_dir + "/serve.sock";
  layout.pid_file = layout.state_dir + "/serve.pid";
  layout.log_file = layout.state_dir + "/serve.log";
  layout.unit_dir = h + "/.config/systemd/user";
  layout.unit_file = layout.unit_dir + "/" + n + ".service";
  layout.unit_name = n + ".service";
  return layout;
}

std::vector<std::string> remote_command_line(const RemoteProgram& program, const RemoteLayout& layout,
                                             const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  const auto environment = program.environment();
  if (!environment.empty()) {
    words.emplace_back("env");
    for (const auto& [variable, value] : environment) words.push_back(variable + "=" + value);
  }
  words.push_back(layout.program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

SshFailure remote_step_failure(const SshInvocation& ssh, std::string_view what, const SshOutput& output,
                               std::uint8_t step) {
  return ssh_failure(std::string(what) + " " + ssh.target.display() + ": " + remote_failure_text(output.stderr_text),
                     step, SshFailureClass::other);
}

}  // namespace qiv::reach
