// Mail: one message waiting for an agent, an element of its agent record's
// `inbox` (oldest first).
//
// Written: from, text, task (null when none) and at_ms always; context only
// when not empty, thread only when present, result only when true. Read from
// an object (from, text and at_ms required) or an array of 5 to 7 elements.
// An inbox is read with qiv::rec::read<std::vector<Mail>>: the first element
// that does not read fails the whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct Mail {
  std::string from;  // the sender's name, "user" for the person, "?" for mail handed back by a turn
  std::string text;
  std::string context;  // data attached to the message, shown apart from it
  std::optional<std::string> task;
  std::uint64_t at_ms = 0;
  std::optional<std::string> thread;  // none: no particular conversation
  bool result = false;                // the report of a handed-off task that ended

  friend bool operator==(const Mail&, const Mail&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Mail> {
  using T = qiv::orchestrate::Mail;
  static constexpr std::string_view name = "Mail";
  static constexpr auto fields = Table{required("from", &T::from),
                                       required("text", &T::text),
                                       defaulted("context", &T::context, omit_empty),
                                       defaulted("task", &T::task, always),
                                       required("at_ms", &T::at_ms),
                                       defaulted("thread", &T::thread, omit_none),
                                       defaulted("result", &T::result, omit_false)};
};
