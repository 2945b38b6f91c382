// The desktop's own words for its agents: the prompt set every agent turn of
// the desktop runtime uses, and the agent configuration of the orchestrator's
// built-in `coordinator` profile.
//
// A prompt's wording is behaviour: the texts are used word for word.
#pragma once

#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/ui/app/agent_config.hpp"

namespace qiv::app {

// The settings every agent turn starts from (the default markers, evidence
// cards as the environment sets them, the built-in handlers) with the persona
// as the system text, the default plan text unchanged, and the desktop's
// revise and wrap-up texts. A new value each call.
runtime::harness::PromptSet devirir_prompt_set(const model::Environment& env = model::process_environment());

// The agent configuration of the orchestrator's built-in `coordinator`
// profile: the file tool in its tool list, no preloaded actions, and
// devirir_prompt_set(). A new value each call.
ui::AgentConfig devirir_agent_config();

}  // namespace qiv::app
