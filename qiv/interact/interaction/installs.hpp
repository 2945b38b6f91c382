// The install question in front of the approval route: a process.start of a
// catalogue program that is missing asks the person to install it first (and
// then asks about the start as usual); an acquire_capability of a catalogue
// program asks with the install question, or passes without one when there
// is nothing to install. Every other request goes to the wrapped asker.
//
//   auto asker = std::make_shared<InstallApprover>(route, registry);
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "qiv/proc/catalogue.hpp"
#include "qiv/proc/install.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

class InstallApprover final : public runtime::ApprovalAsker {
 public:
  InstallApprover(std::shared_ptr<runtime::ApprovalAsker> inner, std::shared_ptr<proc::ProcessRegistry> registry);

  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token stop) override;

 private:
  // The install question ("Install {label} so QIV can {purpose}. ...") to the
  // wrapped asker; none when it gave no answer.
  std::optional<bool> ask_install(const runtime::ApprovalRequest& request, const proc::InstallCheck& check,
                                  const std::string& command, std::stop_token stop);

  std::shared_ptr<runtime::ApprovalAsker> inner_;
  std::shared_ptr<proc::ProcessRegistry> registry_;
  proc::ProgramInstaller installer_;
};

}  // namespace qiv::interact
