// Attention items: what waits for the person (a question to answer, work
// that failed, work that finished with a result), made by this runtime from
// its pending work or received from a linked computer.
//
// Item, keys in this order when written: runtime? id kind project chat? task?
// agent? title place line at_ms choices? (? left out when none or empty).
// Reading requires id, kind, project, title, place, line and at_ms; the
// others may be missing; unknown keys are skipped.
// Choice, one answer a question offers: label decision hint?.
//
//   auto item = rec::read<Item>(value);   // std::expected<Item, rec::ReadError>
//   Json out = rec::write_value(*item);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

enum class Kind : std::uint8_t {
  question,  // a question waits for the person's answer
  failed,    // work failed
  finished,  // work finished; its result waits to be seen
};

struct Choice {
  std::string label;
  runtime::ApprovalDecision decision = runtime::ApprovalDecision::deny;
  std::optional<std::string> hint;
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct Item {
  std::optional<std::string> runtime;  // the linked computer holding it; none for this runtime's own
  std::string id;                      // on the runtime that holds it
  Kind kind = Kind::question;
  std::string project;
  std::optional<std::string> chat;
  std::optional<std::string> task;
  std::optional<std::string> agent;
  std::string title;
  std::string place;  // for a linked item: the link's name, " · " and the place given there
  std::string line;
  std::uint64_t at_ms = 0;  // when it arose, ms since the Unix epoch
  std::vector<Choice> choices;
  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace qiv::interact

template <>
struct qiv::rec::EnumForm<qiv::interact::Kind> {
  static constexpr std::string_view names[] = {"question", "failed", "finished"};
};

template <>
struct qiv::rec::Form<qiv::interact::Choice> {
  using T = qiv::interact::Choice;
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields = Table{required("label", &T::label), required("decision", &T::decision),
                                       optional("hint", &T::hint, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::interact::Item> {
  using T = qiv::interact::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = Table{
      defaulted("runtime", &T::runtime, omit_none), required("id", &T::id),
      required("kind", &T::kind),                   required("project", &T::project),
      defaulted("chat", &T::chat, omit_none),       defaulted("task", &T::task, omit_none),
      defaulted("agent", &T::agent, omit_none),     required("title", &T::title),
      required("place", &T::place),                 required("line", &T::line),
      required("at_ms", &T::at_ms),                 defaulted("choices", &T::choices, omit_empty)};
};
