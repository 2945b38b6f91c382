// What agents of a project said to one another, as the host answers the page:
//
//   exchange_lines  an array of Line, one per turn of a chat whose task
//                   exchanged messages with other agents
//   exchange_talk   one Talk: the two agents and the messages between them
//
// These records exist only in call results: each has a writer and no reader.
// Members are written in declaration order; `look` is left out when empty,
// a participant's and a message's `failed` and a message's `pending` when
// false, a message's `work` when absent. A line always carries `failed`.
//
//   {"agent":"scout","name":"Scout","look":"amber","failed":true}
//   {"turn":"t1","with":[...],"count":2,"last_ms":9,"failed":false,
//    "label":"2 messages with Scout","parts":[{"text":"2 messages with "},{"with":0}]}
//   {"author":"scout","text":"done","at_ms":9,"work":"t2"}
//   {"with":[{"agent":"a","name":"A"},{"agent":"b","name":"B"}],"messages":[]}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::orchestrate {

// One agent as the page shows it.
struct Who {
  std::string agent;  // the agent key
  std::string name;   // its title trimmed, or the key when that is blank
  std::string look;   // which face and name styling; empty for none
  // In a line: a message with this agent did not arrive. A talk's
  // participants never carry it.
  bool failed = false;

  Json write_json() const;
};

// One piece of a line's words: plain text, or the position of an agent in
// the line's `with`.
struct LinePart {
  std::variant<std::string, std::uint64_t> piece;

  static LinePart text(std::string words) { return LinePart{std::move(words)}; }
  static LinePart with(std::uint64_t index) { return LinePart{index}; }
  Json write_json() const;
};

// What one turn's task exchanged with other agents.
struct Line {
  std::string turn;       // the task behind the turn (the page's key is "task:" + turn)
  std::vector<Who> with;  // each once, in the order of their first message
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
  bool failed = false;
  std::string label;  // the whole line as plain words
  std::vector<LinePart> parts;

  Json write_json() const;
};

// One message between two agents.
struct Message {
  std::string author;
  std::string text;  // empty for a message that did not arrive
  std::uint64_t at_ms = 0;
  std::optional<std::string> work;  // the task a brief, its reply or its failure belongs to
  bool failed = false;              // did not arrive
  bool pending = false;             // a brief whose reply may still come

  Json write_json() const;
};

// The exchange between two agents: first `a`, then `b`, and their messages,
// oldest first.
struct Talk {
  Who a;
  Who b;
  std::vector<Message> messages;

  Json write_json() const;
};

// The answer of exchange_lines: the lines as an array, in order.
Json write_lines_json(std::span<const Line> lines);

}  // namespace qiv::orchestrate
