/*
 * Composes two service factories: the dispatch services are made first, then wrapped as the
 * schedule tools a test's configuration takes.
 */
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"

#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"

namespace qiv::orchestrate::testing {

std::shared_ptr<const ScheduleToolServices> agent_schedule_tools() {
  return agents_schedule_services(schedule_dispatch_services());
}

}  // namespace qiv::orchestrate::testing
