// The one compiled reader and writer of the forms of turn_records.hpp.
#include "qiv/runtime/events/turn_records.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::model::Usage);
QIV_RECORD_DEFINE(qiv::runtime::RuleRef);
QIV_RECORD_DEFINE(qiv::runtime::ContextReport);
