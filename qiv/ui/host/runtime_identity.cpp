/*
 * Looks for a usable id in the store first, and otherwise makes one and writes it over whatever
 * the record held.
 */
#include "qiv/ui/host/runtime_identity.hpp"

#include "qiv/core/log.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

std::string host_runtime_self_id(store::Store& store) {
  // A failed read and a missing record take the same path: both fall through to a new id.
  if (auto record = store::store_record_get(store, "runtime", "self"); record && *record) {
    const Json& value = **record;
    if (value.is_object()) {
      if (const auto id = value.find("id"); id != value.end() && id->is_string()) return id->get<std::string>();
    }
  }
  std::string id = new_uuid_v4();
  if (auto put = store::store_record_put(store, "runtime", "self", "", Json{{"id", id}}); !put) {
    log::warn("qiv_ui::host", "could not store this runtime's identity; it lasts for this run only",
              {{"error", put.error().full_text()}});
  }
  return id;
}

}  // namespace qiv::ui
