#include "qiv/ui/chat/attention.hpp"

#include "qiv/ui/turns/services.hpp"
#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

std::size_t clear_chat_attention(store::Store& store, const std::vector<Json>& items, std::string_view session,
                                 std::uint64_t now_ms) {
  std::size_t cleared = 0;
  for (const auto& value : items) {
    auto item = rec::read<interact::Item>(value);
    if (!item || item->kind == interact::Kind::question || item->chat != session) continue;
    Json mark = Json::object();
    mark["id"] = item->id;
    mark["at_ms"] = now_ms;
    mark["by"] = nullptr;
    if (auto put = store::store_record_put(store, kAttentionClearedKind, item->id, item->project, mark); !put) {
      log::warn("qiv_ui::host", "could not clear an attention item", {{"error", put.error().message}});
      continue;
    }
    ++cleared;
  }
  return cleared;
}

std::size_t clear_session_attention(Host& host, std::string_view session) {
  return clear_chat_attention(host.store(), host.pending_attention(), session, turn_services_of(host).clock->unix_ms());
}

}  // namespace qiv::ui
