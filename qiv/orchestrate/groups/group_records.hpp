// Agent groups as the store keeps them: the group, its members and the
// messages posted in it, and the store operations every user of a group goes
// through.
//
//   group      kind "group", id the group's id, scope "#groups":
//              {"id":"g-…","name":"Writers","members":[{"project":"p1","agent":"ana"}],
//               "threads":{"p1/ana":"s-1"},"cursors":{},"created_ms":5,"updated_ms":5}
//              all seven keys written every time, the two maps in byte order
//              of their keys; read with `threads` and `cursors` defaulting to
//              empty (null refused).
//   message    kind "group_msg", id "m-" + milliseconds (13 digits at least)
//              + "-" + a 6-digit counter, scope the group's id:
//              {"id":"m-…","group":"g-…","from":null,"text":"hi","at_ms":5}
//              `from` null for the person; `failed` written only when true.
//
// A member key is "<project>/<agent>"; it keys `threads` (the member's
// conversation for the group) and `cursors` (the newest message it read).
//
// Every change of a stored group (group_update) reads the record again inside
// its own guarded transaction and changes only the fields it is about, so a
// member's thread, a member's cursor, the stamp of a post and a change of the
// members never write over one another.
//
//   auto group = QIV_TRY(store_get_group(store, id));          // "there is no group `<id>`"
//   QIV_TRY(group_set_thread(store, id, member.key(), conversation));
//   auto posted = QIV_TRY(group_post_message(store, id, member, "done", false, now));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

inline constexpr std::string_view kGroupKind = "group";
inline constexpr std::string_view kGroupScope = "#groups";
inline constexpr std::string_view kGroupMessageKind = "group_msg";

struct Member {
  std::string project;
  std::string agent;

  // "<project>/<agent>".
  std::string key() const;
  friend bool operator==(const Member&, const Member&) = default;
};

struct Group {
  std::string id;
  std::string name;
  std::vector<Member> members;
  std::map<std::string, std::string> threads;  // member key -> conversation id
  std::map<std::string, std::string> cursors;  // member key -> message id
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  Json write_json() const;
  [[nodiscard]] static std::expected<Group, rec::ReadError> read_value(const Json& value);
};

struct GroupMessage {
  std::string id;
  std::string group;
  std::optional<Member> from;  // none for the person
  std::string text;
  std::uint64_t at_ms = 0;
  bool failed = false;

  Json write_json() const;
  [[nodiscard]] static std::expected<GroupMessage, rec::ReadError> read_value(const Json& value);
};

// The prefix, the time in decimal padded to 13 digits, "-" and a 6-digit
// counter shared by the whole process (its value before the increment,
// modulo 1,000,000), so ids made one after another sort in making order.
// The time is the larger of `now_ms` and the time of the last id made, so a
// clock stepped back keeps the ids rising.
std::string new_record_id(std::string_view prefix, std::uint64_t now_ms);
// The id's text: the prefix, `ms` padded to 13 digits, "-", `count` modulo
// 1,000,000 padded to 6.
std::string record_id_text(std::string_view prefix, std::uint64_t ms, std::uint64_t count);

// "g-" and the first 20 hex digits of the BLAKE3 of the project id, a line
// feed and the name fully lower-cased: the name's letter case never matters.
std::string group_id_for_name(std::string_view project, std::string_view name);

// "there is no group `<id>`" when none is stored; a record that does not read
// is a Json error.
[[nodiscard]] std::expected<Group, OrchError> store_get_group(store::Store& store, std::string_view id);
// None when no group of that id is stored.
[[nodiscard]] std::expected<std::optional<Group>, OrchError> store_find_group(store::Store& store,
                                                                            std::string_view id);
// Writes the group whole, replacing its earlier record.
[[nodiscard]] std::expected<void, OrchError> store_put_group(store::Store& store, const Group& group);
// Every stored group that reads, in the store's order (oldest write first).
[[nodiscard]] std::expected<std::vector<Group>, OrchError> store_list_groups(store::Store& store);
// The group's messages that read, by id (byte order); a group without a
// record has none.
[[nodiscard]] std::expected<std::vector<GroupMessage>, OrchError> store_list_group_messages(store::Store& store,
                                                                                          std::string_view group);

// Reads the stored group inside one guarded transaction, applies `change` to
// it and, when the change answers true, writes it back in the same
// transaction; a missing group is "there is no group `<id>`" and writes
// nothing. Answers the group as the store now holds it.
[[nodiscard]] std::expected<Group, OrchError> group_update(store::Store& store, std::string_view id,
                                                          const std::function<bool(Group&)>& change);

// The member's conversation for the group.
[[nodiscard]] std::expected<void, OrchError> group_set_thread(store::Store& store, std::string_view group,
                                                             std::string_view member_key,
                                                             std::string_view conversation);
// The member's cursor: `seen` when given, else `message`.
[[nodiscard]] std::expected<void, OrchError> group_set_cursor(store::Store& store, std::string_view group,
                                                             std::string_view member_key, std::string_view message,
                                                             const std::optional<std::string>& seen);

// Stores a new message of the group (which must exist) posted at `now_ms`
// and stamps the group's updated_ms with that time. A failed stamp fails the
// call; the message stays stored.
[[nodiscard]] std::expected<GroupMessage, OrchError> group_post_message(store::Store& store, std::string_view group,
                                                                       std::optional<Member> from, std::string text,
                                                                       bool failed, std::uint64_t now_ms);

// Inside a guarded transaction: deletes every row of that kind and scope,
// whatever it holds; answers how many.
[[nodiscard]] std::expected<std::uint64_t, store::StoreError> store_tx_delete_kind_scope(store::StoreTxn& tx,
                                                                                       std::string_view kind,
                                                                                       std::string_view scope);

// Deletes, in one guarded transaction, every row of the group by kind and
// scope: its messages (kind "group_msg", scope the id), every version of its
// rule set (kind "ruleset", scope "group-<id>") and the group itself, rows
// that do not read included, so nothing of a deleted group outlives it.
// Answers whether the group's own row was there.
[[nodiscard]] std::expected<bool, OrchError> store_delete_group(store::Store& store, std::string_view id);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Member> {
  using T = qiv::orchestrate::Member;
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = Table{required("project", &T::project), required("agent", &T::agent)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Group> {
  using T = qiv::orchestrate::Group;
  static constexpr std::string_view name = "Group";
  static constexpr auto fields =
      Table{required("id", &T::id),           required("name", &T::name),
            required("members", &T::members), defaulted("threads", &T::threads, always),
            defaulted("cursors", &T::cursors, always), required("created_ms", &T::created_ms),
            required("updated_ms", &T::updated_ms)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::GroupMessage> {
  using T = qiv::orchestrate::GroupMessage;
  static constexpr std::string_view name = "GroupMessage";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("group", &T::group),
                                       defaulted("from", &T::from, always),
                                       required("text", &T::text),
                                       required("at_ms", &T::at_ms),
                                       defaulted("failed", &T::failed, omit_false)};
};
