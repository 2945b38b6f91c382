// The four reviewed skill packages the program offers, in the order the
// person sees them: content operations, marketing and sales, business
// operations, software delivery.
#pragma once

#include <vector>

#include "qiv/runtime/skills/packages/package.hpp"

namespace qiv::app {

std::vector<runtime::skills::SkillPackage> application_skill_packages();

}  // namespace qiv::app
