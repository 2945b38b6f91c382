/*
 * Stands in front of another approval asker and turns requests that need a missing catalogue
 * program into a question about installing it. A capability request is settled by that one
 * question, while a process start can lead to two: first the install, then the start itself.
 * Whatever does not concern an installable catalogue program goes to the inner asker unchanged.
 */
#include "qiv/interact/interaction/installs.hpp"

#include "qiv/proc/text.hpp"

namespace qiv::interact {

namespace {

using runtime::ApprovalDecision;

// Yields an empty string for a non-object input, a missing key or a value that is not a string, so
// callers need no checks of their own.
std::string member_text(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The pointer is copied into `registry_` and then moved into `installer_`. Members initialize in
// declaration order, so `registry_` has to be declared first or it would copy an emptied pointer.
InstallApprover::InstallApprover(std::shared_ptr<runtime::ApprovalAsker> inner,
                                 std::shared_ptr<proc::ProcessRegistry> registry)
    : inner_(std::move(inner)), registry_(registry), installer_(std::move(registry)) {}

// Three outcomes: none when the inner asker gave no decision, false for a denial, true for any
// other decision.
std::optional<bool> InstallApprover::ask_install(const runtime::ApprovalRequest& request,
                                                 const proc::InstallCheck& check, const std::string& command,
                                                 std::stop_token stop) {
  runtime::ApprovalRequest install = request;
  install.summary = "Install " + check.entry.label + " so QIV can " + check.entry.purpose +
                    ". It runs this on your computer, and you can watch it in Processes:\n  " + command;
  install.preview = "Install " + check.entry.label;
  const auto decided = inner_->ask_person(install, std::move(stop));
  if (!decided) return std::nullopt;
  return *decided != ApprovalDecision::deny;
}

std::optional<ApprovalDecision> InstallApprover::ask_person(const runtime::ApprovalRequest& request,
                                                            std::stop_token stop) {
  const auto& catalogue = registry_->catalogue();
  if (request.action == "acquire_capability") {
    const std::string need = member_text(request.input, "need");
    const auto check = proc::check_program(catalogue, registry_->shell(), need, stop);
    if (!check) return inner_->ask_person(request, std::move(stop));
    if (!check->installed && check->command) {
      const auto allowed = ask_install(request, *check, *check->command, std::move(stop));
      if (!allowed) return std::nullopt;
      // A yes is narrowed to `allow_once`, whatever wider approval the person picked.
      return *allowed ? ApprovalDecision::allow_once : ApprovalDecision::deny;
    }
    return ApprovalDecision::allow_once;  // nothing to install; the acquire says so
  }
  if (request.action == "process.start") {
    const auto program = proc::program_word(member_text(request.input, "command"));
    // A command word with a slash names a particular file rather than a program to look up, so it
    // gets the ordinary question.
    if (!program || program->find('/') != std::string::npos) return inner_->ask_person(request, std::move(stop));
    const auto* entry = catalogue.find_by_program(*program);
    if (entry == nullptr) return inner_->ask_person(request, std::move(stop));
    const auto check = proc::check_program(catalogue, registry_->shell(), entry->id, stop);
    if (!check || check->installed || !check->command) return inner_->ask_person(request, std::move(stop));
    // The install question is put as a capability request naming the entry, so the asker sees an
    // install and not the start; the original request stays intact for the later question.
    runtime::ApprovalRequest install = request;
    install.action = "acquire_capability";
    install.input = Json::object({{"need", entry->id}});
    // `stop` is copied here, not moved, because the install and the final question still need it.
    const auto allowed = ask_install(install, *check, *check->command, stop);
    if (!allowed) return std::nullopt;
    // Refusing the install also refuses the start, without a second question.
    if (!*allowed) return ApprovalDecision::deny;
    (void)installer_.acquire(entry->id, true, stop);
    // Installed or not, the start itself is the person's to allow: a program
    // that appeared meanwhile must not run unasked.
    return inner_->ask_person(request, std::move(stop));
  }
  return inner_->ask_person(request, std::move(stop));
}

}  // namespace qiv::interact
