// The one compiled reader and writer of the forms of rules.hpp.
#include "qiv/orchestrate/records/rules.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::RuleScope);
QIV_RECORD_DEFINE(qiv::orchestrate::RuleBinding);
