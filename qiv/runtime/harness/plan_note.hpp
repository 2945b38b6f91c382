// The note a turn in Plan mode emits for a change it did not make, so that
// the person sees it as the model does: event::Note with this kind and, as
// its body, the compact JSON {"action": the tool's name, "input": its input}.
#pragma once

#include <string_view>

namespace qiv::runtime::harness {

inline constexpr std::string_view kPlanHeldBack = "plan_held_back";

}  // namespace qiv::runtime::harness
