// The one compiled reader and writer of the forms of output.hpp.
#include "qiv/orchestrate/records/output.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::Output);
