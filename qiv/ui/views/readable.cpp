#include "qiv/ui/views/readable.hpp"

#include <mutex>
#include <set>
#include <string>

#include "qiv/core/log.hpp"

namespace qiv::ui {

namespace {

// Enough for every damaged record a store is likely to hold; past it the
// memory starts again, so a record may be logged once more.
constexpr std::size_t kDamagedRemembered = 1024;

}  // namespace

void damaged_record_skipped(std::string_view log_target, std::string_view kind, const Json& value,
                            std::string_view reason, std::optional<std::string_view> project) {
  const auto id_member = value.is_object() ? value.find("id") : value.end();
  const std::string id = id_member != value.end() && id_member->is_string() ? id_member->get<std::string>() : "";
  {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::string key =
        std::string(kind) + '\n' + id + '\n' + std::string(reason) + '\n' + std::string(project.value_or(""));
    std::lock_guard lock(mutex);
    if (logged.contains(key)) return;
    if (logged.size() >= kDamagedRemembered) logged.clear();
    logged.insert(std::move(key));
  }
  const std::string message = "skipping a damaged " + std::string(kind) + " record: " + std::string(reason);
  if (project) {
    log::warn(log_target, message, {{"project", std::string(*project)}});
  } else {
    log::warn(log_target, message, {{"id", id}});
  }
}

}  // namespace qiv::ui
