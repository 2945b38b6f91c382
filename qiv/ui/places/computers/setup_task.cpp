#include "qiv/ui/places/computers/setup_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "qiv/client/runtime_client.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/limits.hpp"
#include "qiv/reach/config.hpp"
#include "qiv/reach/probe.hpp"
#include "qiv/reach/program.hpp"
#include "qiv/reach/setup.hpp"
#include "qiv/reach/ssh.hpp"
#include "qiv/reach/target.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/places/computers/tunnel.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

namespace {

using namespace std::chrono_literals;
using reach::SetupStep;

std::string step_name(SetupStep step) { return std::string(reach::setup_step_name(static_cast<std::uint8_t>(step))); }

// The end of a set-up that failed: what the person reads, and the command
// a Terminal runs for them when ssh needs them.
struct Failed {
  ComputerSetupFailure failure;
  std::optional<std::vector<std::string>> terminal;
};

Failed failed(SetupStep step, std::string words) {
  return Failed{.failure = {.step = step_name(step), .words = std::move(words), .terminal = false}, .terminal = {}};
}

Failed failed_from(const reach::SshFailure& error) {
  return Failed{.failure = setup_failure_from_error(error), .terminal = error.hint};
}

void publish_step(const Computers& computers, const std::string& target, std::string step) {
  computers.publish(ComputerSetupEvent{.target = target, .step = std::move(step)});
}

// Until the runtime there answers through the tunnel, or the wait is over:
// the link stands once ssh has bound the local socket and the runtime took
// the forwarded connection.
std::expected<void, std::string> hello_through(const std::filesystem::path& socket, const std::string& token,
                                               std::stop_token stop) {
  const client::RuntimeClient runtime(tunnel_address(socket), token);
  LimitedStop within(stop, kTunnelHelloWait);
  std::string last = "no answer";
  while (!within.token().stop_requested()) {
    auto hello = runtime.hello(within.token());
    if (hello) return {};
    last = hello.error().message;
    if (hello.error().kind == client::ClientErrorKind::TokenRefused) break;
    if (!sleep_for(500ms, within.token())) break;
  }
  return std::unexpected(std::move(last));
}

// Steps 1 to 15: the computer's name, or what failed.
std::expected<std::string, Failed> run_steps(Computers& computers, const reach::SshTarget& target,
                                             const std::string& target_text, const std::string& token_name,
                                             std::stop_token stop) {
  const ComputersOptions& options = computers.options();
  const auto program = reach::ssh_program_find(options.ssh_config);
  if (!program) return std::unexpected(failed(SetupStep::connect, "This computer has no ssh"));
  if (!options.program || !options.builds) {
    return std::unexpected(failed(SetupStep::connect, "this app does not set computers up over ssh"));
  }
  auto folder = computers.subfolder("ssh");
  if (!folder) return std::unexpected(failed(SetupStep::connect, folder.error().full_text()));
  auto session = reach::ssh_invocation_new(*folder, *program, target);
  if (!session) return std::unexpected(failed(SetupStep::connect, std::move(session.error())));
  publish_step(computers, target_text, step_name(SetupStep::connect));

  if (auto settings = reach::ssh_config_query(*session, stop); !settings) {
    return std::unexpected(failed_from(settings.error()));
  }
  publish_step(computers, target_text, step_name(SetupStep::look));
  auto probe = reach::reach_probe_script(*session, *options.program, stop);
  if (!probe) return std::unexpected(failed_from(probe.error()));
  auto build = options.builds->build_for(*probe);
  if (!build) return std::unexpected(failed(SetupStep::install, build.error().full_text()));

  const reach::SetupProgress progress = [&computers](std::string_view text, std::uint8_t step) {
    publish_step(computers, std::string(text), std::string(reach::setup_step_name(step)));
  };
  auto outcome = reach::reach_setup_remote(*options.program, progress, target_text, *build, token_name, *session, stop);
  // Whatever came of it, the set-up's shared connection ends here: the
  // tunnel starts one of its own.
  reach::ssh_control_stop(*session);
  if (!outcome) return std::unexpected(failed_from(outcome.error()));

  // Reach's set-up gives no name of its own: the computer is its host, as
  // the person knows it, without the user ("box", not "me@box").
  const std::string name = target.host;
  if (!outcome->token) return std::unexpected(failed(SetupStep::pair, "No token came back"));
  const reach::ComputerRecord record{.name = name,
                                     .target = target_text,
                                     .socket = outcome->service.socket,
                                     .linger = outcome->service.linger,
                                     .token = token_name,
                                     .url = std::nullopt};
  if (auto saved = computers.save_set_up(record, *outcome->token); !saved) {
    return std::unexpected(failed(SetupStep::pair, saved.error().full_text()));
  }
  // Lingering stayed off: the person may turn it on with this command.
  if (outcome->service.linger_hint) computers.terminal_keep(target_text, *outcome->service.linger_hint);

  publish_step(computers, target_text, step_name(SetupStep::tunnel));
  if (auto linked = computers.link(record); !linked) {
    return std::unexpected(failed(SetupStep::tunnel, linked.error().full_text()));
  }
  auto tunnels = computers.subfolder("tunnels");
  if (!tunnels) return std::unexpected(failed(SetupStep::tunnel, tunnels.error().full_text()));
  if (auto answered = hello_through(tunnel_socket_path(*tunnels, name), *outcome->token, stop); !answered) {
    return std::unexpected(
        failed(SetupStep::tunnel, fmt::format("{} did not answer through the tunnel: {}", name, answered.error())));
  }
  return name;
}

}  // namespace

ComputerSetupFailure setup_failure_from_error(const reach::SshFailure& error) {
  return ComputerSetupFailure{.step = std::string(reach::setup_step_name(error.step)),
                              .words = error.words(),
                              .terminal = error.hint.has_value()};
}

void computer_setup_run(const std::shared_ptr<Computers>& computers, const reach::SshTarget& target,
                        const std::string& token_name, std::stop_token stop) {
  const std::string target_text = target.display();
  auto outcome = run_steps(*computers, target, target_text, token_name, stop);
  computers->busy_remove(target_text);
  if (outcome) {
    computers->publish(ComputerSetupEvent{.target = target_text, .done = true, .name = *outcome});
    return;
  }
  if (outcome.error().terminal) computers->terminal_keep(target_text, *outcome.error().terminal);
  computers->publish(ComputerSetupEvent{.target = target_text, .failure = std::move(outcome.error().failure)});
}

std::expected<void, UiError> SshSetup::setup_start(const std::shared_ptr<Computers>& computers,
                                                   std::string_view target, std::string token_name) {
  auto parsed = reach::SshTarget::parse(trim_unicode_whitespace(target));
  if (!parsed) return std::unexpected(ui_refusal(std::move(parsed.error())));
  const std::string target_text = parsed->display();
  // The computer is named by its host alone, so a saved computer of that
  // name reached otherwise (another user there, or added by its address)
  // would lose its record and its token to this one.
  if (const auto saved = computers->find(parsed->host); saved && saved->target != target_text) {
    return std::unexpected(
        ui_refusal(fmt::format("{} is saved already for {}: remove it first", parsed->host, saved->target)));
  }
  if (!computers->busy_insert(target_text)) return std::unexpected(ui_refusal(target_text + " is being set up"));
  auto host = host_.lock();
  const bool started =
      host && PlacesCall(*host).tasks.spawn("qiv-setup", [computers, target = *parsed,
                                                          token_name = std::move(token_name)](std::stop_token stop) {
        computer_setup_run(computers, target, token_name, stop);
      });
  if (!started) {
    computers->busy_remove(target_text);
    return std::unexpected(ui_refusal("this runtime is closing"));
  }
  return {};
}

std::expected<std::string, UiError> SshSetup::tunnel_open(Computers& computers, const reach::ComputerRecord& record,
                                                          const reach::SshProgram& ssh, const reach::SshTarget& target,
                                                          const std::filesystem::path& tunnels) {
  // The tunnel's ssh shares its connection with the removal's runs, so it
  // uses the sockets the set-ups use.
  auto folder = computers.subfolder("ssh");
  if (!folder) return std::unexpected(std::move(folder).error());
  auto session = reach::ssh_invocation_new(*folder, ssh, target);
  if (!session) return std::unexpected(ui_refusal(std::move(session).error()));
  const auto local = tunnel_socket_path(tunnels, record.name);
  if (local.native().size() >= os::kMaxUnixSocketPath) {
    return std::unexpected(
        ui_refusal(fmt::format("The folder for tunnels is too long for a socket ({} bytes, at most {}): {}",
                               local.native().size(), os::kMaxUnixSocketPath - 1, local.string())));
  }
  // The tunnels' threads are the list's, not the host's: one host task
  // closes them all (ending each ssh) when the host closes. Without a host
  // they end with the list.
  if (auto host = host_.lock(); host && !closer_started_.exchange(true)) {
    const bool started =
        PlacesCall(*host).tasks.spawn("qiv-tunnels", [list = computers.shared_from_this()](std::stop_token stop) {
          while (sleep_for(std::chrono::hours(24), stop)) {
          }
          list->close();
        });
    if (!started) {
      closer_started_ = false;
      return std::unexpected(ui_refusal("this runtime is closing"));
    }
  }
  auto tunnel = Tunnel::start(std::move(*session), local, record.socket);
  computers.tunnel_put(record.name, tunnel);
  return tunnel_address(local);
}

}  // namespace qiv::ui
