/*
 * Keeps groups and their messages as records in the store and makes their ids. Groups share one
 * scope, while a group's messages use the group's id as theirs, so listing or deleting by scope
 * reaches exactly one group's messages. Changes to a stored group go through group_update, which
 * reads, changes and writes in one guarded transaction. Message ids sort by time as text, and both
 * the listing order and the members' cursors depend on that.
 */
#include "qiv/orchestrate/groups/group_records.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/groups/group_rules.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Shared by all prefixes and threads of the process; it tells apart ids made in the same
// millisecond.
std::atomic<std::uint64_t> record_id_counter{0};
// The time part of the last id made: a clock stepped back must not make a
// new message sort before older ones, or the members' cursors would hide it.
std::atomic<std::uint64_t> record_id_last_ms{0};

OrchError no_group_error(std::string_view id) { return orch_refusal("there is no group `" + std::string(id) + "`"); }

}  // namespace

// Works inside the caller's transaction, so the deletion stands or falls with the caller's other
// steps.
std::expected<std::uint64_t, store::StoreError> store_tx_delete_kind_scope(store::StoreTxn& tx, std::string_view kind,
                                                                          std::string_view scope) {
  auto st = QIV_TRY(tx.connection().prepare("DELETE FROM records WHERE kind=?1 AND scope=?2"));
  st.bind(1, kind).bind(2, scope);
  QIV_TRY(st.run());
  // The connection reports on its latest statement, so nothing may run between the deletion and
  // this line.
  return static_cast<std::uint64_t>(tx.connection().changes());
}

std::string Member::key() const { return project + "/" + agent; }

Json Group::write_json() const { return rec::write_value(*this); }
std::expected<Group, rec::ReadError> Group::read_value(const Json& value) { return rec::read<Group>(value); }
Json GroupMessage::write_json() const { return rec::write_value(*this); }
std::expected<GroupMessage, rec::ReadError> GroupMessage::read_value(const Json& value) {
  return rec::read<GroupMessage>(value);
}

// The time used never goes back within the process: if the last id was made at 2000 and the clock
// now says 1500, the new id still carries 2000 and a higher count.
std::string new_record_id(std::string_view prefix, std::uint64_t now_ms) {
  std::uint64_t last = record_id_last_ms.load();
  // A failed exchange reloads last, so the loop ends once this time is stored or another thread
  // has stored one at least as late.
  while (last < now_ms && !record_id_last_ms.compare_exchange_weak(last, now_ms)) {
  }
  // After a successful exchange last still holds the older value, hence the maximum.
  const std::uint64_t ms = std::max(last, now_ms);
  return record_id_text(prefix, ms, record_id_counter.fetch_add(1));
}

std::string record_id_text(std::string_view prefix, std::uint64_t ms, std::uint64_t count) {
  // The zero padding makes text order equal number order: "m-", 5 and 12 give
  // "m-0000000000005-000012". The count wraps at a million to keep its six digits, so 1000000 is
  // written as 000000.
  return fmt::format("{}{:013}-{:06}", prefix, ms, count % 1'000'000);
}

// The id follows from project and name alone, so names that differ only in letter case get the
// same id within a project.
std::string group_id_for_name(std::string_view project, std::string_view name) {
  std::string text(project);
  // Keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would hash alike.
  text += '\n';
  text += to_lower_full(name);
  return "g-" + blake3_hex(text).substr(0, 20);
}

std::expected<std::optional<Group>, OrchError> store_find_group(store::Store& store, std::string_view id) {
  auto value = QIV_TRY(orch_store(store::store_record_get(store, kGroupKind, id)));
  // Absence is an empty optional, not an error; a record that is there but cannot be read is an
  // error.
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(Group::read_value(*value)));
}

std::expected<Group, OrchError> store_get_group(store::Store& store, std::string_view id) {
  auto found = QIV_TRY(store_find_group(store, id));
  if (!found) return std::unexpected(no_group_error(id));
  return std::move(*found);
}

std::expected<void, OrchError> store_put_group(store::Store& store, const Group& group) {
  // Writes the group whole without looking at the stored one. A change that must build on the
  // stored state belongs in group_update.
  return orch_store(store::store_record_put(store, kGroupKind, group.id, kGroupScope, group.write_json()));
}

std::expected<std::vector<Group>, OrchError> store_list_groups(store::Store& store) {
  auto values = QIV_TRY(orch_store(store::store_record_list(store, kGroupKind, kGroupScope)));
  std::vector<Group> out;
  for (const auto& value : values) {
    // An unreadable record is passed over, so that it does not hide the other groups;
    // store_find_group reports it instead.
    if (auto group = Group::read_value(value)) out.push_back(std::move(*group));
  }
  return out;
}

std::expected<std::vector<GroupMessage>, OrchError> store_list_group_messages(store::Store& store,
                                                                            std::string_view group) {
  auto values = QIV_TRY(orch_store(store::store_record_list(store, kGroupMessageKind, group)));
  std::vector<GroupMessage> out;
  for (const auto& value : values) {
    if (auto message = GroupMessage::read_value(value)) out.push_back(std::move(*message));
  }
  // Ids begin with their padded time, so this puts the messages in the order they were made.
  std::ranges::stable_sort(out, {}, &GroupMessage::id);
  return out;
}

// Reading and writing share one transaction, so two updates cannot each start from the same old
// group and lose the other's change. The callback edits the group in place; when it returns false
// nothing is written, and the caller gets the group as the callback left it.
std::expected<Group, OrchError> group_update(store::Store& store, std::string_view id,
                                             const std::function<bool(Group&)>& change) {
  return store::store_guarded_txn(
      store, std::string(kGroupScope), [&](store::StoreTxn& tx) -> std::expected<Group, OrchError> {
        auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kGroupKind, id)));
        if (!value) return std::unexpected(no_group_error(id));
        auto group = QIV_TRY(orch_read(Group::read_value(*value)));
        if (!change(group)) return group;
        QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kGroupKind, group.id, group.write_json())));
        return group;
      });
}

std::expected<void, OrchError> group_set_thread(store::Store& store, std::string_view group,
                                                std::string_view member_key, std::string_view conversation) {
  QIV_TRY(group_update(store, group,
                       [&](Group& g) {
                         // A member has one conversation per group; a new one replaces the old.
                         g.threads.insert_or_assign(std::string(member_key), std::string(conversation));
                         return true;
                       }));
  return {};
}

std::expected<void, OrchError> group_set_cursor(store::Store& store, std::string_view group,
                                                std::string_view member_key, std::string_view message,
                                                const std::optional<std::string>& seen) {
  QIV_TRY(group_update(store, group, [&](Group& g) {
    // An id in seen takes precedence over message. The cursor is set as given, without comparing
    // it with the earlier one.
    g.cursors.insert_or_assign(std::string(member_key), seen ? *seen : std::string(message));
    return true;
  }));
  return {};
}

std::expected<GroupMessage, OrchError> group_post_message(store::Store& store, std::string_view group,
                                                          std::optional<Member> from, std::string text, bool failed,
                                                          std::uint64_t now_ms) {
  // Refuses an unknown group before a message is written under its id.
  QIV_TRY(store_get_group(store, group));
  GroupMessage message{.id = new_record_id("m-", now_ms),
                       .group = std::string(group),
                       .from = std::move(from),
                       .text = std::move(text),
                       .at_ms = now_ms,
                       .failed = failed};
  QIV_TRY(orch_store(store::store_record_put(store, kGroupMessageKind, message.id, group, message.write_json())));
  QIV_TRY(group_update(store, group, [&](Group& g) {
    // Takes the caller's time as it is, which can be earlier than the one in the message's id if
    // the clock was stepped back.
    g.updated_ms = now_ms;
    return true;
  }));
  return message;
}

// Messages, rule set and group go in one transaction, so a failure part-way leaves all of them in
// place.
std::expected<bool, OrchError> store_delete_group(store::Store& store, std::string_view id) {
  return orch_store(store::store_guarded_txn(
      store, std::string(kGroupScope), [&](store::StoreTxn& tx) -> std::expected<bool, store::StoreError> {
        QIV_TRY(store_tx_delete_kind_scope(tx, kGroupMessageKind, id));
        QIV_TRY(store_tx_delete_kind_scope(tx, kRuleSetKind, group_rule_set_name(id)));
        auto st = QIV_TRY(tx.connection().prepare("DELETE FROM records WHERE kind=?1 AND id=?2 AND scope=?3"));
        st.bind(1, kGroupKind).bind(2, id).bind(3, kGroupScope);
        QIV_TRY(st.run());
        // Speaks of the group's own record, deleted last: false means there was no such group,
        // whatever the two deletions before it removed.
        return tx.connection().changes() > 0;
      }));
}

}  // namespace qiv::orchestrate
