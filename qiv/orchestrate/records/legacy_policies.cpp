// The one compiled reader and writer of the forms of legacy_policies.hpp.
#include "qiv/orchestrate/records/legacy_policies.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::LegacyPolicies);
