#include "qiv/ui/resources/usage_arm.hpp"

#include "qiv/interact/commands/views.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"

namespace qiv::ui {

CallResult run_usage_arm(Host& host, const ResourceContext& cx, std::stop_token stop) {
  auto chat = find_chat(host, cx.ref.location.session, "", false, stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  if ((*chat)->is_turn_running()) return std::unexpected(std::string("usage updates when this turn finishes"));
  interact::UsageView usage;
  {
    auto lock = (*chat)->lock_session(std::move(stop));
    if (!lock) return std::unexpected(call_stopped());
    usage = lock->session().usage();
  }
  auto written = rec::try_write_value(usage);
  if (!written) return std::unexpected(written.error().message);
  return Json{{"usage", std::move(*written)}, {"running", false}};
}

}  // namespace qiv::ui
