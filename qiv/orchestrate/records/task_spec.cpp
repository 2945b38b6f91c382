// The one compiled reader and writer of the forms of task_spec.hpp.
#include "qiv/orchestrate/records/task_spec.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::TaskSpec);
