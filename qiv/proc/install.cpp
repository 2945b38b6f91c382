/*
 * Turns a catalogue check into the words an agent reads and, in acquire, runs the install. find,
 * propose and asks_first only check; acquire starts the command through the registry, waits until
 * the process ends, the deadline passes or a stop is requested, then checks again after the
 * shell's environment is forgotten. That second check alone decides whether the install succeeded,
 * and a failure is stored in the registry under the entry's id.
 */
#include "qiv/proc/install.hpp"

namespace qiv::proc {

namespace {


std::string no_entry(std::string_view need) {
  return "no program QIV installs matches `" + std::string(need) + "`.";
}

runtime::AcquireOutcome outcome(std::string text, bool ok) { return {std::move(text), {}, ok}; }

}  // namespace

std::string ProgramInstaller::find(std::string_view need, std::stop_token stop) {
  const auto check = check_program(registry_->catalogue(), registry_->shell(), need, std::move(stop));
  if (!check) return no_entry(need);
  const auto& label = check->entry.label;
  if (check->installed) return label + " is installed. Run it with process.start.";
  if (check->command) {
    return label + " is not installed. acquire_capability with need \"" + check->entry.id +
           "\" asks the person to install it (`" + *check->command + "`).";
  }
  return label + " is not installed, and this computer has no way QIV knows to install it.";
}

std::string ProgramInstaller::propose(std::string_view need, std::stop_token stop) {
  const auto check = check_program(registry_->catalogue(), registry_->shell(), need, std::move(stop));
  if (!check) return no_entry(need);
  if (!check->command) return "QIV has no way to install " + check->entry.label + " here.";
  return "Installing " + check->entry.label + " runs `" + *check->command +
         "` on this computer, as the person, after they allow it. They can watch it in Processes.";
}

bool ProgramInstaller::asks_first(std::string_view need) const {
  const auto check = check_program(registry_->catalogue(), registry_->shell(), need, {});
  // False for an unknown need too: acquire then starts nothing, so there is nothing to ask.
  return check && !check->installed && check->command;
}

runtime::AcquireOutcome ProgramInstaller::acquire(std::string_view need, bool allowed, std::stop_token stop) {
  const auto check = check_program(registry_->catalogue(), registry_->shell(), need, stop);
  if (!check) return outcome(no_entry(need), false);
  const auto& label = check->entry.label;
  const auto& id = check->entry.id;
  // Comes before the test of allowed: a program already there counts as acquired even when the
  // call was not allowed, since nothing needs to run.
  if (check->installed) return outcome(label + " is installed. Start the process again.", true);
  if (!allowed) {
    return outcome("The person did not install " + label + ". Do what you can without it and say what is missing.",
                   false);
  }
  if (!check->command) {
    return outcome("QIV has no way to install " + label +
                       " on this computer (it needs Homebrew or curl). Tell the person what is missing.",
                   false);
  }
  registry_->clear_install_failure(id);
  auto started = registry_->start(home_folder(), "", *check->command, std::nullopt, std::nullopt, stop);
  if (!started) return outcome(label + " was not installed: " + started.error().text(), false);

  const auto entry = registry_->find(started->info.id);
  if (entry) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    while (true) {
      // Read before the process is tested: a change that comes between the test and the wait moves
      // the generation past seen, so the wait does not miss it.
      const std::uint64_t seen = entry->wake().generation();
      if (!entry->is_live() || std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) break;
      entry->wake().wait_past(seen, deadline, stop);
    }
  }
  // Abandoned: the install goes on as a listed process.
  if (stop.stop_requested()) return outcome(label + " was not installed: the wait was stopped.", false);
  // The environment may be one captured before the install, so it is dropped for the next check to
  // capture again.
  registry_->shell().forget();
  const auto again = check_program(registry_->catalogue(), registry_->shell(), id, stop);
  // The exit code is not asked: a script that ends with exit 3 but leaves the program in PATH has
  // succeeded, and one that ends with 0 without it is reported as "it ended with exit 0".
  if (again && again->installed) {
    registry_->clear_install_failure(id);
    return outcome(label + " is installed. Start the process again.", true);
  }
  const auto info = entry ? std::optional(entry->info()) : std::nullopt;
  // Stays as it is when the process still runs at the deadline.
  std::string reason = "it did not finish in time";
  if (info && info->state == State::exited) {
    reason = "it ended with exit " + std::to_string(info->code.value_or(-1));
  } else if (info && info->state == State::stopped) {
    reason = "it was stopped";
  }
  const std::string tail = registry_->output_tail(started->info.id, kFailureTail).value_or("");
  registry_->record_install_failure(id, reason + ". The end of its output:\n" + tail);
  return outcome(label + " was not installed: " + reason + ". The end of its output:\n" + tail, false);
}

}  // namespace qiv::proc
