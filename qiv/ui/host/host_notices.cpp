/*
 * Holds what the host tells the person of itself, and two background checks that add to it. Each
 * check runs as a host task, turns what it cannot read into `interact::Item`s and passes them to
 * tell_once, which stores them through HostNotices::add and signals only when one was new. An
 * item's id decides whether it was already told, so a repeated finding stays silent. The tasks
 * hold the host weakly while they read and lock it only to report.
 */
#include "qiv/ui/host/host_notices.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "qiv/connect/secrets/kept_secrets.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

// The record's kind in the person's words; another kind as it is stored.
std::string kind_words(std::string_view kind) {
  if (kind == orchestrate::kScheduleKind) return "schedule";
  if (kind == orchestrate::kRunKind) return "automation run";
  if (kind == orchestrate::kTaskRecordKind) return "task";
  if (kind == interact::kProjectWorkKind) return "work of the project";
  if (kind == kStoredObjectKind) return "file";
  return std::string(kind);
}

}  // namespace

// The search and the insertion share one lock, so two tasks adding the same id cannot both get
// true. On a duplicate the kept item stays as it was, even if the new one has other text.
bool HostNotices::add(interact::Item item) {
  auto items = items_.lock();
  if (std::ranges::any_of(*items, [&](const interact::Item& kept) { return kept.id == item.id; })) return false;
  items->push_back(std::move(item));
  return true;
}

// Returns a copy made under the lock, so the caller can walk it while tasks go on adding.
std::vector<interact::Item> HostNotices::items() const { return *items_.lock(); }

interact::Item unreadable_record_notice(const interact::UnreadableRecord& record, std::size_t ordinal,
                                        std::uint64_t at_ms) {
  const std::string named = record.id.empty() ? "A stored " + kind_words(record.kind) + " without an id"
                                              : "The stored " + kind_words(record.kind) + " `" + record.id + "`";
  interact::Item item;
  // Built from the stored kind, not its wording for the person. Kind `k` with id `a1` gives
  // `unreadable/k/a1`; without an id, at ordinal 2, it gives `unreadable/k/#2`. The ordinal keeps
  // two records without ids from counting as one in `add`, so it must differ among those of one
  // kind.
  item.id = "unreadable/" + record.kind + "/" + (record.id.empty() ? "#" + std::to_string(ordinal) : record.id);
  item.kind = interact::Kind::failed;
  item.title = "A stored record could not be read";
  item.place = std::string(kThisComputer);
  item.line = named + " does not read (" + record.reason + "), so it was left as it is and not taken up.";
  item.at_ms = at_ms;
  return item;
}

namespace {

// Adds the items the person has not been told yet; when there was one, the
// pages and the paired devices hear that what waits changed.
void tell_once(const ChatCall& call, HostNotices& notices, std::vector<interact::Item> items) {
  bool added = false;
  // `add` stands left of `||` so that it runs for every item; the other way round, the first
  // success would skip the rest.
  for (interact::Item& item : items) added = notices.add(std::move(item)) || added;
  if (!added) return;
  call.hub->publish(page_event(AttentionEvent{}));
  call.callbacks.push_kick();
}

}  // namespace

void tell_secrets_unopenable(const ChatCall& call, HostNotices& notices, std::string why) {
  interact::Item item;
  // One fixed id: a later failure with another reason is dropped while the first notice is kept.
  item.id = std::string(kSecretsNoticeId);
  item.kind = interact::Kind::failed;
  item.title = "The saved secrets cannot be opened";
  item.place = std::string(kThisComputer);
  item.line = std::move(why) + ". Until they open, saved keys, account tokens and webhook credentials cannot be "
                               "read, and webhook deliveries are refused.";
  item.at_ms = call.turn_services.clock->unix_ms();
  std::vector<interact::Item> items;
  items.push_back(std::move(item));
  tell_once(call, notices, std::move(items));
}

void start_objects_check(const std::shared_ptr<Host>& host) {
  host->spawn_task("qiv-objects-check",
                   [weak = std::weak_ptr<Host>(host), store = host->store_handle()](std::stop_token stop) {
                     auto damaged = store::store_damaged_blobs(*store, stop);
                     // A failed scan is not reported, and findings are dropped once a stop is
                     // requested.
                     if (!damaged || damaged->empty() || stop.stop_requested()) return;
                     auto held = weak.lock();
                     if (!held) return;
                     // Made from the host and valid to the end of the task body, as is `held`,
                     // which keeps the host alive meanwhile.
                     const ChatCall& call = *held;
                     const std::uint64_t now_ms = call.turn_services.clock->unix_ms();
                     std::vector<interact::Item> items;
                     for (std::size_t i = 0; i < damaged->size(); ++i) {
                       const store::DamagedBlob& blob = (*damaged)[i];
                       items.push_back(unreadable_record_notice(
                           interact::UnreadableRecord{std::string(kStoredObjectKind), blob.address, blob.reason}, i,
                           now_ms));
                     }
                     tell_once(call, held->notices(), std::move(items));
                   });
}

void start_secrets_check(const std::shared_ptr<Host>& host, connect::SharedSecrets secrets) {
  if (!secrets || !connect::SecretStore::present(host->store().root())) return;
  host->spawn_task("qiv-secrets-check", [weak = std::weak_ptr<Host>(host), secrets](std::stop_token) {
    // Only the error matters: a successful answer ends the check, whatever it holds.
    auto looked = secrets->get(connect::kSecretsProbeName);
    if (looked) return;
    if (auto held = weak.lock()) tell_secrets_unopenable(*held, held->notices(), looked.error().full_text());
  });
}

}  // namespace qiv::ui
