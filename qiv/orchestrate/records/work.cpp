/*
 * Derives the id of a work resolution and compiles, in this one place, the record forms that
 * work.hpp declares out of line.
 */
#include "qiv/orchestrate/records/work.hpp"

#include "qiv/core/digest.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

std::string work_resolution_key(std::string_view user, std::string_view item, const WorkRunRef& run) {
  // Hashing a JSON array keeps the parts apart: user "a" with item "bc" gives another text than
  // user "ab" with item "c".
  return prefixed_digest("wf-", Json::array({user, item, rec::write_value(run)}));
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::GeneralTarget);
QIV_RECORD_DEFINE(qiv::orchestrate::AgentTarget);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkTarget);
QIV_RECORD_DEFINE(qiv::orchestrate::AutomationRunRef);
QIV_RECORD_DEFINE(qiv::orchestrate::TaskRunRef);
QIV_RECORD_DEFINE(qiv::orchestrate::GeneralRunRef);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkRunRef);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkReceipt);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkFailure);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkResolution);
