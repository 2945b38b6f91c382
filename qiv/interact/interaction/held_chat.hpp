// Chats shown here but held by another runtime: their stored record and the
// reads of it.
//
// A `held_chat` record (id the session, scope the project here) is read
// leniently: every key may be missing (texts read as "", times as none,
// `turns` as 0), unknown keys are skipped, and an array is read by position
// (more than eleven values are refused).
//
//   auto chats = held_chats_list(store, std::nullopt);   // newest updated_at first
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

inline constexpr std::string_view kHeldChatKind = "held_chat";

struct HeldChat {
  std::string session;
  std::string place;           // the link to the computer that holds it
  std::string runtime;         // the runtime that holds it
  std::string project;         // the project here
  std::string remote_project;  // its project on the holding runtime
  std::string title;
  std::string model;
  std::string spec;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::uint32_t turns = 0;
};

// The records that read as a HeldChat, in the given order.
std::vector<HeldChat> held_chat_records_read(const std::vector<Json>& records);

// The held chats (of one project scope, when given), newest `updated_at`
// first, those without one last, ties in store order. A failed listing reads
// as none.
std::vector<HeldChat> held_chats_list(store::Store& store, std::optional<std::string_view> scope);

// The held chat of that session; none for an empty id, a missing record, a
// store failure or a record that does not read.
std::optional<HeldChat> store_get_held_chat(store::Store& store, std::string_view session);

// Why the computer holding the chat cannot be used now, in the person's
// words naming its place first, of the kind of link failure it stands for;
// none while its link answers.
std::optional<RuntimeClientError> held_chat_link_check(const Links& links, const HeldChat& held);

// Forwards a call of a held chat (or a placed agent) to the computer that
// holds it: refused unless that link is answering, the chat's model spec
// added as "model" when the params name none. A refusal of the check keeps
// the kind the link's status stands for (a place not set up here is
// `other`); the call's own failure is Links::forward_call's.
[[nodiscard]] std::expected<Json, RuntimeClientError> held_chat_forward_call(const Links& links,
                                                                             const HeldChat& held,
                                                                             std::string_view method, Json params,
                                                                             std::stop_token stop);

}  // namespace qiv::interact

template <>
struct qiv::rec::Form<qiv::interact::HeldChat> {
  using H = qiv::interact::HeldChat;
  static constexpr std::string_view name = "HeldChat";
  static constexpr auto fields = Table{
      defaulted("session", &H::session, always),
      defaulted("place", &H::place, always),
      defaulted("runtime", &H::runtime, always),
      defaulted("project", &H::project, always),
      defaulted("remote_project", &H::remote_project, always),
      defaulted("title", &H::title, always),
      defaulted("model", &H::model, always),
      defaulted("spec", &H::spec, always),
      defaulted("created_at", &H::created_at, always),
      defaulted("updated_at", &H::updated_at, always),
      defaulted("turns", &H::turns, always)};
};
