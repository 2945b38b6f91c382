// The person's browser view through the resource executor: the twelve
// browser operations of a `browser` resource, each on the page of the
// owner "person:" + the reference's session, so every browser resource of
// one chat names the same page. A host without the browser service answers
// "Chromium is not available on that computer", whatever the input.
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_browser_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
