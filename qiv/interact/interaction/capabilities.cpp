#include "qiv/interact/interaction/capabilities.hpp"

#include <fmt/format.h>

#include "qiv/core/log.hpp"

namespace qiv::interact {

namespace {
constexpr std::string_view kLogTarget = "qiv_interact::capabilities";
}  // namespace

void connection_finish_task(connect::PendingConnection pending, const std::string& label, std::stop_token stop) {
  auto account = std::move(pending).finish(connect::kSignInTimeout, std::move(stop));
  if (account) {
    log::info(kLogTarget, fmt::format("{} connected as {}", label, account->name));
  } else {
    log::warn(kLogTarget, fmt::format("{} not connected: {}", label, account.error().message));
  }
}

}  // namespace qiv::interact
