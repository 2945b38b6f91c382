// The one compiled reader and writer of the forms of budget.hpp.
#include "qiv/orchestrate/records/budget.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::Budget);
