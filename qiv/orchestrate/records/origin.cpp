// The one compiled reader and writer of the forms of origin.hpp.
#include "qiv/orchestrate/records/origin.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::AgentOrigin);
QIV_RECORD_DEFINE(qiv::orchestrate::Origin);
