#include "qiv/ui/resources/usage_arm.hpp"

#include "qiv/interact/commands/views.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/current_view.hpp"

namespace qiv::ui {

CallResult run_usage_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto chat = find_chat(arm, cx.ref.location.session, "", false, arm.stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  if ((*chat)->is_turn_running()) return std::unexpected(std::string("usage updates when this turn finishes"));
  interact::UsageView usage;
  // The chat in front of the person is read from the host's snapshot, which
  // its turns refresh before they end, so a call that holds that chat does
  // not hold up the page.
  const std::shared_ptr<const CurrentChatView> kept = arm.chats.view();
  if (kept && kept->builtins && arm.chats.current() == *chat) {
    usage = *kept->builtins;
  } else {
    auto lock = (*chat)->lock_session(arm.stop);
    if (!lock) return std::unexpected(call_stopped());
    usage = lock->session().usage();
  }
  auto written = rec::try_write_value(usage);
  if (!written) return std::unexpected(std::move(written).error());
  return Json{{"usage", std::move(*written)}, {"running", false}};
}

}  // namespace qiv::ui
