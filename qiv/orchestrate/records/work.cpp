#include "qiv/orchestrate/records/work.hpp"

#include "qiv/core/digest.hpp"

namespace qiv::orchestrate {

std::string work_resolution_key(std::string_view user, std::string_view item, const WorkRunRef& run) {
  return prefixed_digest("wf-", Json::array({user, item, rec::write_value(run)}));
}

}  // namespace qiv::orchestrate
