// The work-item arms that reach admission: work_admit hands the person's
// request (origin "manual") to the orchestrator's admission, which checks it
// and writes the submission with its task or General turn in one guarded
// transaction, and answers the WorkReceipt.
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

CallResult run_work_arm(Host& host, const ResourceContext& cx, std::stop_token stop);

}  // namespace qiv::ui
