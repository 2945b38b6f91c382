// The one compiled reader and writer of the forms of agent_spec.hpp.
#include "qiv/orchestrate/records/agent_spec.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::AgentSpec);
