#include "qiv/ui/places/copy/copy_bring.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kFilesChangedHere =
    "files changed here after the transfer was applied; retry Bring to choose";
constexpr std::string_view kInvalidSettlement = "invalid settlement response";

// The Bring's own context: what every step reads.
struct Bring {
  Host& host;  // for the services and routes that take the host itself
  const PlacesCall& slice;
  const Project& project;
  const std::filesystem::path& folder;
  const PlaceLink& place;
  const std::string& key;
  const CopyBringServices& services;
  std::stop_token stop;

  store::Store& store() const { return slice.store; }

  std::expected<Json, UiError> call(std::string_view method, Json extra) const {
    return call_until(method, std::move(extra), stop);
  }
  std::expected<Json, UiError> call_until(std::string_view method, Json extra, std::stop_token until) const {
    Json params = copy_call_params(slice.runtime_id, project);
    for (auto& [name, value] : extra.items()) params[name] = std::move(value);
    return copy_forward(slice, place, method, std::move(params), std::move(until));
  }
  std::string receipt_id(std::string_view stream) const { return key + ":bring:" + std::string(stream); }
  void drop_records(std::string_view stream) const {
    (void)store::store_record_delete(store(), kCopyReceiptKind, receipt_id(stream));
    (void)store::store_record_delete(store(), kCopyBringPendingKind, key);
  }
};

// The paths a Bring settles: those its apply wrote, then those it deleted,
// then the plan's paths it left as they were because they matched here
// already (taken by an earlier Bring whose settlement went stale). Left
// unsettled, such a path would stay changed on both sides whatever the
// person chose for it.
std::vector<std::string> transfer_paths(const Applied& receipt, const Manifest& plan,
                                        const std::vector<std::string>& plan_deleted) {
  std::vector<std::string> paths = receipt.written;
  paths.insert(paths.end(), receipt.deleted.begin(), receipt.deleted.end());
  std::set<std::string> seen(paths.begin(), paths.end());
  for (const auto& refused : receipt.refused) seen.insert(refused.first);
  const auto untouched = [&](const std::string& path) {
    if (seen.insert(path).second) paths.push_back(path);
  };
  for (const auto& entry : plan.entries) untouched(entry.first);
  for (const auto& path : plan_deleted) untouched(path);
  return paths;
}

UiError store_failure(store::StoreError error) { return ui_error(std::move(error)); }

// The stored manifest takes the plan's entries for the transfer's paths;
// then the records go and the project's file views hear of the paths.
std::expected<void, UiError> record_settled(const Bring& b, const Manifest& plan, const std::vector<std::string>& paths,
                                            std::string_view stream) {
  Manifest stored = QIV_TRY(store_get_copy_manifest(b.store(), b.key));
  stored.merge_paths(plan, paths);
  QIV_TRY(store_put_copy_manifest(stored, b.store(), b.key));
  b.drop_records(stream);
  if (b.services.files_changed) b.services.files_changed(b.host, b.project.id, paths);
  return {};
}

Json bring_answer(const Applied& receipt, const std::vector<std::string>& kept_mine,
                  const std::vector<std::string>& waiting) {
  Json answer = receipt.serialize();
  answer["kept_mine"] = kept_mine;
  answer["waiting"] = waiting;
  return answer;
}

// A Bring cut off between its apply and its settlement: settled now, the
// answer its receipt's; none when nothing was pending (or what was pending
// is dropped) and a fresh Bring is to run.
std::expected<std::optional<Json>, UiError> finish_interrupted(const Bring& b) {
  auto pending = store::store_record_get(b.store(), kCopyBringPendingKind, b.key);
  if (!pending) return std::unexpected(store_failure(std::move(pending).error()));
  if (!*pending) return std::nullopt;
  const std::string stream = Params(**pending).text("stream");
  auto stored = store::store_record_get(b.store(), kCopyReceiptKind, b.receipt_id(stream));
  if (!stored) return std::unexpected(store_failure(std::move(stored).error()));
  if (!*stored) {
    // Cut off before its apply: nothing here changed, so a fresh Bring
    // plans again.
    (void)store::store_record_delete(b.store(), kCopyBringPendingKind, b.key);
    return std::nullopt;
  }
  const Applied receipt = QIV_TRY(Applied::from_value(**stored));
  auto manifest = Manifest::from_value(Params(**pending).value("manifest"));
  if (!manifest || !Params(**pending).count("epoch")) {
    b.drop_records(stream);
    return std::unexpected(ui_refusal("the interrupted transfer used an obsolete plan; retry Bring"));
  }
  const std::vector<std::string> paths =
      transfer_paths(receipt, *manifest, orchestrate::input_strings(**pending, "deleted"));
  if (!QIV_TRY(copy_files_match(b.folder, *manifest, paths))) {
    b.drop_records(stream);
    return std::unexpected(ui_refusal(std::string(kFilesChangedHere)));
  }
  auto settled = b.call("copy_settle", Json{{"paths", paths}, {"stream", stream}});
  if (!settled) {
    return std::unexpected(
        ui_refusal("the interrupted transfer remains pending until its remote settlement is acknowledged")
            .because(settled.error().full_text()));
  }
  if (Params(*settled).flag("ok")) {
    QIV_TRY(record_settled(b, *manifest, paths, stream));
    return bring_answer(receipt, {}, {});
  }
  if (Params(*settled).flag("stale")) {
    b.drop_records(stream);
    return std::nullopt;
  }
  return std::unexpected(ui_refusal(std::string(kInvalidSettlement)));
}

// Downloads the pack part by part into `file`, never past the `size` the
// place announced: a faulty place would otherwise fill the disk. A few
// parts are asked at once, each where the one before it ends when whole; a
// part shorter than that has the parts asked after it asked again from
// where it ended.
std::expected<void, UiError> download(const Bring& b, const std::string& stream, std::uint64_t size,
                                      const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(ui_refusal(file.string() + ": the pack file cannot be written"));
  std::uint64_t offset = 0;
  std::uint64_t asking = 0;         // where the next part asked starts
  std::vector<std::uint8_t> bytes;  // kept from part to part
  CopyCallWindow parts(b.stop);
  while (true) {
    if (b.stop.stop_requested()) return std::unexpected(call_stopped());
    while (parts.size() < kCopyPartsInFlight && (parts.empty() || asking < size)) {
      parts.launch(asking, false, [&b, &stream, at = asking](std::stop_token ends) {
        return b.call_until("copy_part", Json{{"stream", stream}, {"offset", at}}, std::move(ends));
      });
      asking += kCopyPartBytes;
    }
    auto taken = parts.take();
    if (!taken) return std::unexpected(call_stopped());
    const Json part = QIV_TRY(std::move(taken->answer));
    if (!copy_part_bytes(part, bytes)) {
      return std::unexpected(ui_refusal(b.place.name + " sent a part that is not Base64"));
    }
    if (bytes.size() > size - offset) {
      return std::unexpected(ui_refusal(b.place.name + " sent more than the " + std::to_string(size) +
                                        " bytes of its pack"));
    }
    offset += bytes.size();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected(ui_refusal(file.string() + ": the pack file cannot be written"));
    if (Params(part).flag("done") || bytes.empty()) break;
    if (bytes.size() != kCopyPartBytes) {
      parts.clear();
      asking = offset;
    }
  }
  out.close();
  if (!out) return std::unexpected(ui_refusal(file.string() + ": the pack file cannot be written"));
  return {};
}

UiError not_asked(const Bring& b, std::string_view list, const std::string& path) {
  return ui_refusal(b.place.name + "'s plan names `" + path + "` among its " + std::string(list) +
                    ", which Bring did not ask for; nothing was taken");
}

CopyKeepHook keep_hook(const Bring& b) {
  if (!b.services.keep) return [](const std::string&) { return std::expected<void, std::string>{}; };
  return [&b](const std::string& path) { return b.services.keep(b.store(), b.project, b.folder, path); };
}

// Takes the place's files and deletions: packed there, downloaded, applied
// here, receipted, checked and settled. The receipt of what was applied.
std::expected<Applied, UiError> take_changes(const Bring& b, const std::vector<std::string>& files,
                                             const std::vector<std::string>& deletions) {
  const Json plan = QIV_TRY(b.call("copy_pack", Json{{"files", files}, {"deleted", deletions}}));
  const std::string stream = Params(plan).text("stream");
  const Params p(plan);
  if (!p.count("epoch")) return std::unexpected(ui_refusal("the remote transfer plan has no replica epoch"));
  const Manifest manifest = QIV_TRY(Manifest::from_value(p.value("manifest")));
  // The place packs what it was asked for and nothing else, each file as its
  // plan's manifest gives it; a plan that names another path, or a pack that
  // holds other bytes than its manifest, is not taken at all. Taken, such
  // bytes would fail the check after the apply, which blames this computer.
  const CopyPackScope scope{{files.begin(), files.end()}, {deletions.begin(), deletions.end()}, &manifest};
  for (const auto& [path, entry] : manifest.entries) {
    if (!scope.files.contains(path)) return std::unexpected(not_asked(b, "files", path));
  }
  for (const auto& path : orchestrate::input_strings(plan, "deleted")) {
    if (!scope.deleted.contains(path)) return std::unexpected(not_asked(b, "deletions", path));
  }
  Json pending = Json{{"stream", stream}, {"epoch", *p.count("epoch")}, {"manifest", manifest.serialize()},
                      {"deleted", p.value("deleted")}};
  if (auto put = store::store_record_put(b.store(), kCopyBringPendingKind, b.key, b.key, pending); !put) {
    return std::unexpected(store_failure(std::move(put).error()));
  }
  const std::filesystem::path file = QIV_TRY(copy_stream_path(b.store().root(), stream));
  auto stored = store::store_record_get(b.store(), kCopyReceiptKind, b.receipt_id(stream));
  if (!stored) return std::unexpected(store_failure(std::move(stored).error()));
  Applied receipt;
  if (*stored) {
    // Applied already by a Bring cut off before it could settle.
    receipt = QIV_TRY(Applied::from_value(**stored));
  } else {
    std::error_code ignored;
    auto fetched = download(b, stream, p.count("size").value_or(0), file);
    if (!fetched) {
      std::filesystem::remove(file, ignored);
      return std::unexpected(std::move(fetched).error());
    }
    auto applied = apply_copy_pack(b.folder, file, false, keep_hook(b), &scope);
    std::filesystem::remove(file, ignored);
    receipt = QIV_TRY(std::move(applied));
    if (auto put = store::store_record_put(b.store(), kCopyReceiptKind, b.receipt_id(stream), b.key,
                                           receipt.serialize());
        !put) {
      return std::unexpected(store_failure(std::move(put).error()));
    }
  }
  const std::vector<std::string> paths = transfer_paths(receipt, manifest, orchestrate::input_strings(plan, "deleted"));
  if (!QIV_TRY(copy_files_match(b.folder, manifest, paths))) {
    b.drop_records(stream);
    return std::unexpected(ui_refusal(std::string(kFilesChangedHere)));
  }
  const Json settled = QIV_TRY(b.call("copy_settle", Json{{"paths", paths}, {"stream", stream}}));
  if (Params(settled).flag("stale")) {
    b.drop_records(stream);
    return std::unexpected(ui_refusal("the remote replica changed before settlement; retry Bring"));
  }
  if (!Params(settled).flag("ok")) return std::unexpected(ui_refusal(std::string(kInvalidSettlement)));
  QIV_TRY(record_settled(b, manifest, paths, stream));
  return receipt;
}

// Sends the files the person kept here to the place; one that is gone here
// travels as a deletion.
std::expected<void, UiError> send_kept(const Bring& b, const std::vector<std::string>& kept,
                                       const CopyOriginHooks& hooks) {
  std::vector<std::string> present;
  std::vector<std::string> missing;
  for (const auto& path : kept) {
    struct stat st {};
    (::lstat((b.folder / path).c_str(), &st) == 0 ? present : missing).push_back(path);
  }
  const std::filesystem::path pack = QIV_TRY(copy_stream_path(b.store().root(), new_uuid_v4()));
  std::error_code ignored;
  auto built = build_copy_pack(b.folder, present, missing, false, pack);
  if (!built) {
    std::filesystem::remove(pack, ignored);
    return std::unexpected(std::move(built).error());
  }
  if (hooks.packed) hooks.packed();
  if (!copy_pack_sources_unchanged(b.folder, *built)) {
    std::filesystem::remove(pack, ignored);
    return std::unexpected(ui_refusal("the project changed while its transfer was packed; retry Bring"));
  }
  const Manifest& manifest = built->manifest;
  auto state = b.call("copy_state", Json::object());
  if (!state) {
    std::filesystem::remove(pack, ignored);
    return std::unexpected(std::move(state).error());
  }
  const std::uint64_t epoch = Params(*state).count("epoch").value_or(0);
  QIV_TRY(copy_stream_parts(b.slice, b.place, b.project, pack, built->sha256, epoch, manifest, false, b.stop));
  Manifest stored = QIV_TRY(store_get_copy_manifest(b.store(), b.key));
  stored.merge_paths(manifest, kept);
  QIV_TRY(store_put_copy_manifest(stored, b.store(), b.key));
  return {};
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> copy_choices(const Json& value) {
  if (value.is_null()) return {};
  // Choices that do not read are refused: taken as none, the paths they
  // settle would stay waiting behind an answer of success.
  auto choices = rec::read<std::map<std::string, std::string>>(value);
  if (!choices) return std::unexpected(std::move(choices).error().message);
  return std::move(*choices);
}

std::expected<Json, UiError> copy_bring(Host& host, const interact::HeldChat& held,
                                        const std::map<std::string, std::string>& choices, bool big,
                                        const CopyBringServices& services, std::stop_token stop,
                                        const CopyOriginHooks& hooks) {
  const PlacesCall call(host);
  const Project project = QIV_TRY(copy_chat_project(call.store, held));
  const std::filesystem::path folder = QIV_TRY(copy_project_folder(call, project));
  const PlaceLink place = copy_place(call, held.place);
  const std::string key = QIV_TRY(copy_key(project, place));
  const auto lock = copy_locks(call).lock(CopyLockKind::origin, key);
  const auto locked = lock->acquire(stop);
  if (!locked) return std::unexpected(call_stopped());
  const Bring b{host, call, project, folder, place, key, services, stop};

  if (auto finished = QIV_TRY(finish_interrupted(b))) return std::move(*finished);

  const Json state = QIV_TRY(copy_query_state(call, held, stop));
  if (Params(state).flag("too_big") && !big) {
    const Json changes = state.value("changes", Json());
    return Json{{"ask",
                 {{"bytes", changes.is_object() ? changes.value("bytes", Json()) : Json()},
                  {"files", state.value("count", Json())}}}};
  }
  const Changes changes = QIV_TRY(Changes::from_value(state.value("changes", Json())));
  const std::vector<std::string> both = orchestrate::input_strings(state, "both");
  const auto choice_of = [&](const std::string& path) -> const std::string* {
    const auto it = choices.find(path);
    return it == choices.end() ? nullptr : &it->second;
  };
  const auto held_back = [&](const std::string& path) {
    if (std::find(both.begin(), both.end(), path) == both.end()) return false;
    const std::string* choice = choice_of(path);
    return choice == nullptr || *choice != "theirs";
  };
  std::vector<std::string> files;
  for (const auto* list : {&changes.changed, &changes.added, &changes.modes}) {
    for (const auto& path : *list) {
      if (!held_back(path)) files.push_back(path);
    }
  }
  std::vector<std::string> deletions;
  for (const auto& path : changes.deleted) {
    if (!held_back(path)) deletions.push_back(path);
  }
  std::vector<std::string> waiting;
  std::vector<std::string> kept_mine;
  for (const auto& path : both) {
    const std::string* choice = choice_of(path);
    if (choice == nullptr) {
      waiting.push_back(path);
    } else if (*choice == "mine") {
      kept_mine.push_back(path);
    }
  }

  Applied receipt;
  if (!files.empty() || !deletions.empty()) receipt = QIV_TRY(take_changes(b, files, deletions));
  if (!kept_mine.empty()) QIV_TRY(send_kept(b, kept_mine, hooks));
  if (const auto& count = call.callbacks.routes().held_chat_changes) count(host, held.session, waiting.size());
  return bring_answer(receipt, kept_mine, waiting);
}

}  // namespace qiv::ui
