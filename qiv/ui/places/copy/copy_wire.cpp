/*
 * Holds the shared pieces of a project copy: its keys and call parameters, locks and answer
 * counters, the encoding of parts, spare buffers and the path of a stream's file. `copy_locks`
 * creates the one `CopyLocks` of a slot on first use, and its map keeps a destination's mutex and
 * its `CopyTurns` in the same entry. A waiter reads `seen` first and hands that count to
 * `wait_past`, which wakes once `answered` has raised it.
 */
#include "qiv/ui/places/copy/copy_wire.hpp"

#include <system_error>

#include "qiv/core/base64.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

std::expected<Project, UiError> copy_chat_project(store::Store& store, const interact::HeldChat& held) {
  auto project = store::store_project_get(store, held.project);
  if (!project) return std::unexpected(ui_error(std::move(project.error())));
  if (!*project) return std::unexpected(ui_not_found("this chat's project is gone"));
  return std::move(**project);
}

Json copy_call_params(std::string_view self_id, const Project& project) {
  Json params = Json::object();
  params["origin"] = self_id;
  params["origin_project"] = project.id;
  params["name"] = project.name;
  return params;
}

// A place without an address is refused, since otherwise all such places would share one key.
// Project `p1` at address `a` gives `p1:a`.
std::expected<std::string, UiError> copy_key(const Project& project, const PlaceLink& place) {
  if (!place.address || place.address->empty()) {
    return std::unexpected(ui_refusal(interact::cannot_hold_chats(place.name)));
  }
  return project.id + ":" + *place.address;
}

// An answer that comes between this read and `wait_past` is not lost: the count is then already
// past the value read, and the wait ends at once.
std::uint64_t CopyTurns::seen() const {
  const std::lock_guard lock(mutex_);
  return answered_;
}

void CopyTurns::answered() {
  {
    const std::lock_guard lock(mutex_);
    ++answered_;
  }
  changed_.notify_all();
}

// False means only that too many callers wait already. True also follows a stop or a passed
// deadline, so it does not prove that an answer came.
bool CopyTurns::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (waiting_ >= kCopyPartsWaiting) return false;
  ++waiting_;
  changed_.wait_until(lock, stop, deadline, [&] { return answered_ > seen; });
  --waiting_;
  return true;
}

std::shared_ptr<CancellableMutex> CopyLocks::lock(CopyLockKind kind, std::string_view key) {
  // The prefix keeps an origin and a destination with the same key apart.
  std::string name = kind == CopyLockKind::origin ? "origin:" : "destination:";
  name += key;
  auto locks = locks_.lock();
  auto [at, made] = locks->try_emplace(std::move(name));
  if (made) at->second.lock = std::make_shared<CancellableMutex>();
  return at->second.lock;
}

std::shared_ptr<CopyTurns> CopyLocks::turns(std::string_view key) {
  std::string name = "destination:";
  name += key;
  auto locks = locks_.lock();
  auto [at, made] = locks->try_emplace(std::move(name));
  // `lock` makes the mutex only for an entry it adds itself, so an entry added here without one
  // would make it return null later.
  if (made) at->second.lock = std::make_shared<CancellableMutex>();
  // Checked apart from `made`, because `lock` may have added the entry without a counter.
  if (!at->second.turns) at->second.turns = std::make_shared<CopyTurns>();
  return at->second.turns;
}

CopyLocks& copy_locks(const PlacesCall& call) {
  auto slot = call.copy_locks.lock();
  if (!*slot) *slot = std::make_shared<CopyLocks>();
  return **slot;
}

CopyListBounds copy_list_bounds(std::stop_token stop) {
  return {std::move(stop), std::chrono::steady_clock::now() + interact::kLinkCopyLimit};
}

bool copy_part_bytes(const Json& part, std::vector<std::uint8_t>& out) {
  out.clear();
  // Read where it lies: a part's text is a megabyte and more.
  const Json* data = Params(part).find("data");
  const bool text = data != nullptr && data->is_string();
  return base64_decode_append(text ? std::string_view(data->get_ref<const std::string&>()) : std::string_view(), out);
}

std::string copy_raw_part_query(const Json& params, std::uint64_t length, std::string_view sha256) {
  const Params p(params);
  std::string query;
  for (const auto key : kCopyRawPartTexts) {
    query += std::string(key) + "=" + path_segment_encode(p.text(key)) + "&";
  }
  query += "offset=" + std::to_string(p.count("offset").value_or(0));
  // A missing epoch is left out rather than sent as 0, unlike a missing offset.
  if (const auto epoch = p.count("epoch")) query += "&epoch=" + std::to_string(*epoch);
  query += std::string("&first=") + (p.flag("first") ? "1" : "0");
  query += "&length=" + std::to_string(length) + "&sha256=" + std::string(sha256);
  return query;
}

std::string CopyPartBuffers::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string bytes = std::move(spare_.back());
  spare_.pop_back();
  return bytes;
}

void CopyPartBuffers::give(std::string bytes) {
  // Clearing drops the text but in practice keeps the memory, which is what the next `take`
  // reuses.
  bytes.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(bytes));
}

bool copy_stream_id_valid(std::string_view stream) {
  if (stream.size() < 8 || stream.size() > 64) return false;
  for (const char c : stream) {
    // Neither `/` nor `.` passes, so an id cannot lead out of the uploads folder in
    // `copy_stream_path`.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, UiError> copy_stream_path(const std::filesystem::path& base,
                                                               std::string_view stream) {
  if (!copy_stream_id_valid(stream)) return std::unexpected(ui_refusal(std::string(kCopyStreamIdRule)));
  const auto uploads = base / "uploads";
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls work.
  std::filesystem::create_directories(uploads, ec);
  if (ec) return std::unexpected(ui_error(store::io_error(ec, uploads.string())));
  return uploads / ("copy-" + std::string(stream) + ".tar");
}

}  // namespace qiv::ui
