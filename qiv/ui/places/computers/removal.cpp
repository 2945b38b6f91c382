/*
 * Takes an added computer away again, first over there and then here. The keys sent to it are
 * forgotten through its link, a program set up over ssh is removed by two shell scripts, and then
 * the record, secret, tunnel, link and held chats go from this side. reach_remove_computer runs
 * these in that order and returns at the first failure, so trouble on the other side leaves the
 * record and its token here for another try. With here_only the work on the other side is skipped.
 */
#include "qiv/ui/places/computers/removal.hpp"

#include <chrono>

#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/keys_sent.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/reach/probe.hpp"
#include "qiv/reach/program.hpp"
#include "qiv/reach/ssh.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui {

namespace {

using namespace std::chrono_literals;

constexpr auto kRemoveStep = static_cast<std::uint8_t>(reach::SetupStep::remove);

// The first half: the keys sent there forgotten there.
std::expected<void, UiError> forget_keys_there(Computers& computers, const std::string& name,
                                               std::stop_token stop) {
  // A store that cannot be read is not taken for "no keys were sent": the
  // keys would stay there unseen.
  auto sent = interact::store_read_keys_sent(computers.store(), name);
  if (!sent) return std::unexpected(ui_error(std::move(sent).error()));
  // With no keys sent the link is not needed, so a computer that does not answer gets past this
  // half.
  if (sent->empty()) return {};
  // Checked before the call so that the person gets a sentence naming the way out, which is
  // removing it here only.
  if (computers.links().status(name) != interact::kLinkAnswering) {
    return std::unexpected(ui_refusal(name + " is not answering, so the keys this computer sent there cannot be "
                                             "forgotten there. Remove it here only, and they stay on " + name));
  }
  Json forget = Json::object();
  for (const auto& [provider, digest] : *sent) forget[provider] = digest;
  auto asked = computers.links().forward_call(name, "chat_key", Json{{"forget", std::move(forget)}}, stop);
  if (!asked) return std::unexpected(ui_link_error(std::move(asked).error()));
  return {};
}

// The second half, for a computer set up over ssh.
std::expected<void, std::string> remove_program_there(Computers& computers, const reach::ComputerRecord& record,
                                                      bool delete_store, std::stop_token stop) {
  // What this side must have, from ssh and a valid target to the folder and the program's
  // description, is settled before a script is run on the other computer.
  const auto program = reach::ssh_program_find(computers.options().ssh_config);
  if (!program) return std::unexpected(std::string("this computer has no ssh"));
  auto target = reach::SshTarget::parse(record.target);
  if (!target) return std::unexpected(std::move(target.error()));
  auto folder = computers.subfolder("ssh");
  if (!folder) return std::unexpected(folder.error().full_text());
  auto ssh = reach::ssh_invocation_new(*folder, *program, *target);
  if (!ssh) return std::unexpected(std::move(ssh.error()));
  const auto& described = computers.options().program;
  if (!described) return std::unexpected(std::string("this app does not know its program on other computers"));
  auto removed = reach_remove_remote(*ssh, *described, record.token, delete_store, stop);
  // Stopped before the result is looked at, so the control connection is ended after a failed
  // removal as well.
  reach::ssh_control_stop(*ssh);
  if (!removed) return std::unexpected(std::move(removed.error().message));
  return {};
}

// The third half: nothing of the computer is left here, or nothing of it is
// forgotten. The record's delete and the token's removal are the steps that
// can fail, so they come first; a token that stays has its record put back,
// so the computer is still listed with the token that opens it. Only then
// are its held chats forgotten (while the link stands, unless `here_only`)
// and its tunnel, link and keys dropped.
std::expected<void, UiError> forget_here(Computers& computers, const std::string& name, bool here_only,
                                         const std::function<void()>& forget_held_chats) {
  store::Store& store = computers.store();
  // Read before the delete, because this copy is what gets put back if the token cannot be
  // removed. The inner optional may be empty, and then there is nothing to restore.
  auto saved = store::store_record_get(store, kComputerKind, name);
  if (!saved) return std::unexpected(ui_error(std::move(saved).error()));
  if (auto deleted = store::store_record_delete(store, kComputerKind, name); !deleted) {
    return std::unexpected(ui_error(std::move(deleted).error()));
  }
  if (const auto& secrets = computers.options().secrets) {
    if (auto removed = secrets->remove(computer_secret_key(name)); !removed) {
      if (*saved) {
        if (auto restored = store::store_record_put(store, kComputerKind, name, "", **saved); !restored) {
          log::error(kComputersLog, "a removed computer's record could not be put back beside its kept token",
                     {{"computer", name}, {"error", restored.error().full_text()}});
        }
      }
      // The secret store's error is returned whether or not the record could be put back; a failed
      // restore is only logged.
      return std::unexpected(ui_error(std::move(removed).error()));
    }
  }
  if (!here_only && forget_held_chats) forget_held_chats();
  interact::store_forget_keys_sent(store, name);
  // The mark outlives the record, and adding the computer again clears it. From here on failures
  // are logged and not returned, since the record and the token are already gone and stopping
  // would leave the tunnel and the link behind.
  if (auto marked = store::store_record_put(store, kComputerRemovedKind, name, "", Json{{"name", name}}); !marked) {
    log::warn(kComputersLog, "the removal mark of a computer could not be written",
              {{"computer", name}, {"error", marked.error().full_text()}});
  }
  computers.tunnel_remove(name);
  computers.links().remove(name);
  // Held chats of other places are passed over, and one that cannot be deleted does not keep the
  // rest from being tried.
  for (const interact::HeldChat& held : interact::held_chats_list(store, std::nullopt)) {
    if (held.place != name) continue;
    if (auto dropped = interact::store_delete_held_chat(store, held.session); !dropped) {
      log::warn(kComputersLog, "a removed computer's held chat could not be forgotten",
                {{"computer", name}, {"session", held.session}, {"error", dropped.error().full_text()}});
    }
  }
  // When removing here only, the callback runs after the link has been dropped and the stored held
  // chats have been deleted.
  if (here_only && forget_held_chats) forget_held_chats();
  return {};
}

}  // namespace

// The first argument is the program's path and the rest is the whole command to run. If the
// program is not there or not executable, nothing can be revoked with it and the script ends with
// 0, so the removal goes on. Otherwise exec makes the command's exit code the script's own.
const std::string_view kRevokeScript = R"sh([ -x "$1" ] || exit 0; shift; exec "$@")sh";

// Takes eight arguments in the order of the first line. The unit is disabled before its file is
// deleted, and systemd reloads afterwards. A pid file may be stale and its number in use by
// another process, so the kill happens only if that process's command line contains the program's
// path, read from /proc or else from ps. rmdir takes only empty folders, so one with other files
// in it stays, and the closing exit 0 keeps that from failing the step. The store is deleted only
// if its argument is not empty.
const std::string_view kRemoveScript = R"sh(u=$1; f=$2; pf=$3; b=$4; s=$5; st=$6; d=$7; store=$8
if command -v systemctl >/dev/null 2>&1 && [ -f "$f" ]; then
  systemctl --user disable --now "$u" >/dev/null 2>&1
  rm -f "$f"
  systemctl --user daemon-reload >/dev/null 2>&1
fi
if [ -f "$pf" ]; then
  o=$(cat "$pf")
  if [ -n "$o" ] && kill -0 "$o" 2>/dev/null && { grep -qaF "$b" "/proc/$o/cmdline" 2>/dev/null || ps -o command= -p "$o" 2>/dev/null | grep -qF "$b"; }; then kill "$o"; fi
fi
rm -rf "$s"
rm -f "$pf" "$st/serve.log" "$b" "$b.previous"
rmdir "$st" "$d" 2>/dev/null
if [ -n "$store" ]; then rm -rf -- "$store"; fi
exit 0)sh";

// The order matters: the token is revoked by the program on the other computer, so that has to
// happen before the second script deletes the program. The home folder is asked for first because
// the layout's paths are built from it.
std::expected<void, reach::SshFailure> reach_remove_remote(const reach::SshInvocation& ssh,
                                                           const reach::RemoteProgram& program,
                                                           const std::optional<std::string>& token_name,
                                                           bool delete_store, std::stop_token stop) {
  auto name = reach::RemoteProgram::check(program, kRemoveStep);
  if (!name) return std::unexpected(std::move(name.error()));
  auto home = reach::remote_home_query(ssh, kRemoveStep, stop);
  if (!home) return std::unexpected(std::move(home.error()));
  const reach::RemoteLayout layout = reach::RemoteLayout::from_home(*home, *name);
  if (token_name) {
    // The program's path goes in front of the command line as an extra word: the script tests it
    // and shifts it off before running the rest.
    std::vector<std::string> words{layout.program};
    for (std::string& word : reach::remote_command_line(program, layout, program.revoke_arguments(*token_name))) {
      words.push_back(std::move(word));
    }
    auto revoked = reach::run_remote_script(ssh, kRevokeScript, words, reach::SshInput::none(), kRemovalRemoteLimit,
                                            kRemoveStep, stop);
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    // The script ran but the command failed, which is told apart from ssh not getting that far.
    // Returning here leaves the program in place, so revoking can be tried again.
    if (revoked->exit_code != 0) {
      return std::unexpected(reach::remote_step_failure(ssh, "Could not revoke the token on", *revoked, kRemoveStep));
    }
  }
  // Stays empty unless deletion was asked for and the program names a store folder. The script
  // takes the empty argument as leaving the store alone.
  std::string store;
  if (const auto folder = program.store_folder(); delete_store && folder) {
    // This path ends up in an rm -rf, so the folder is checked before it is joined to the home
    // folder. With home /home/me and a checked folder of data, the script gets /home/me/data.
    auto checked = reach::remote_store_check(*folder, kRemoveStep);
    if (!checked) return std::unexpected(std::move(checked.error()));
    store = *home + "/" + *checked;
  }
  // These words are positional and must stay in the order in which kRemoveScript assigns u, f, pf,
  // b, s, st, d and store.
  auto removed = reach::run_remote_script(ssh, kRemoveScript,
                                          {layout.unit_name, layout.unit_file, layout.pid_file, layout.program,
                                           layout.socket_dir, layout.state_dir, layout.data_dir, store},
                                          reach::SshInput::none(), kRemovalRemoteLimit, kRemoveStep, stop);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (removed->exit_code != 0) {
    return std::unexpected(reach::remote_step_failure(ssh, "Could not remove from", *removed, kRemoveStep));
  }
  return {};
}

std::expected<void, UiError> reach_remove_computer(Computers& computers, const std::string& name,
                                                   RemovalChoice choice, const std::function<void()>& forget_held_chats,
                                                   std::stop_token stop) {
  const auto record = computers.find(name);
  if (!record) return std::unexpected(ui_not_found(name + " is not added here"));
  if (!choice.here_only) {
    if (auto forgotten = forget_keys_there(computers, name, stop); !forgotten) return forgotten;
    // A record with a url was added by address, so there is no program set up over ssh to take
    // down.
    if (!record->url) {
      if (auto removed = remove_program_there(computers, *record, choice.delete_store, stop); !removed) {
        return std::unexpected(ui_refusal(std::move(removed).error()));
      }
    }
  }
  // The stop token is not passed on, so a stop cannot break off the local half between deleting
  // the record and dropping the link.
  return forget_here(computers, name, choice.here_only, forget_held_chats);
}

}  // namespace qiv::ui
