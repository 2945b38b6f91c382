// The effect a running call of a run has reserved, as the tests of
// delegation store it beside the call.
#pragma once

#include <string>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/effect.hpp"

namespace qiv::orchestrate::testing {

inline Effect running_effect(const std::string& run, const Invocation& call, const std::string& project) {
  Effect effect;
  effect.run = run;
  effect.invocation = call.id;
  effect.project = project;
  effect.action = call.action;
  effect.digest = invocation_effect_digest(call);
  effect.phase = EffectPhase::running;
  return effect;
}

}  // namespace qiv::orchestrate::testing
