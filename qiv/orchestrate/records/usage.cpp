// The one compiled reader and writer of the forms of usage.hpp.
#include "qiv/orchestrate/records/usage.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::Usage);
