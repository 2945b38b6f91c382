// The one compiled reader and writer of the forms of approval.hpp.
#include "qiv/orchestrate/records/approval.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::Question);
QIV_RECORD_DEFINE(qiv::orchestrate::Decision);
