// The sequence, class, state and ER grammars of the diagram checker.
#include "qiv/tools/diagram/grammars.hpp"

#include <fmt/format.h>

#include <array>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/tools/diagram/checker.hpp"
#include "qiv/tools/diagram/text.hpp"

namespace qiv::tools::diagram_grammar {
namespace {

// Matches the whole word, case included, so `Loop` is not `loop`.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (const auto w : words) {
    if (w == word) return true;
  }
  return false;
}

// The first of the operators, in their order, that occurs in the text.
template <std::size_t N>
std::optional<std::string_view> first_operator(std::string_view text, const std::array<std::string_view, N>& ops) {
  // The order of the list decides, not the position in the text, so an operator that contains
  // another must be listed before it.
  for (const auto op : ops) {
    if (text.find(op) != std::string_view::npos) return op;
  }
  return std::nullopt;
}

// Without the mark, find gives npos and the whole text comes back, so callers that require the
// mark test for it separately.
std::string_view before(std::string_view text, std::string_view mark) {
  return text.substr(0, text.find(mark));
}

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Pops the innermost block whatever its keyword; `what` serves the message alone. The doubled
// braces in the format string print as one.
Problem close_brace(Stack& blocks, std::string_view what) {
  if (blocks.empty()) return fmt::format("`}}` without an open {}", what);
  blocks.pop_back();
  return std::nullopt;
}

Problem sequence_note(std::string_view text) {
  // The caller has matched the first word as `note` in some letter case, so the text has at least
  // the four bytes skipped here. Lower-casing lets `Note Left of` pass as well.
  const std::string from = ascii_lowered(diagram_text::trim_start(text.substr(4)));
  if (!from.starts_with("left of") && !from.starts_with("right of") && !from.starts_with("over")) {
    return "a note is `Note left of|right of|over <participant>: text`";
  }
  if (!contains(text, ':')) return "a note needs `: text`";
  return std::nullopt;
}

// Splits the statement into sender, arrow, receiver and text. The checks run from the least
// recognisable line to the nearly right one, so `A hello` is told what a statement looks like,
// while `A->>B hello` is told just about the missing text.
Problem sequence_message(std::string_view text) {
  // Longer arrows come before those they contain. In `B-->>A` the entry `-->>` is found at 1 and
  // leaves `B` and `A`; were `->>` tried first, the sender would read `B-`.
  constexpr std::array<std::string_view, 10> arrows = {"<<-->>", "<<->>", "-->>", "->>", "-->",
                                                       "->",     "--x",   "-x",   "--)", "-)"};
  // The arrow is sought before the first colon, so one inside the message text does not count: `A:
  // x->>B` leaves the head `A` and is no message.
  const std::string_view head = before(text, ":");
  const auto arrow = first_operator(head, arrows);
  if (!arrow) return fmt::format("expected a message (`A->>B: text`), a participant or a block, found `{}`", text);
  if (!contains(text, ':')) return "a message needs `: text` after the receiver";
  const auto at = head.find(*arrow);
  const std::string_view sender = trim_unicode_whitespace(head.substr(0, at));
  // The receiver may carry activation signs, as in `A->>+B`. They are taken off before the
  // emptiness test, so that a bare `+` does not pass as a name.
  std::string_view receiver = trim_unicode_whitespace(head.substr(at + arrow->size()));
  while (!receiver.empty() && (receiver.front() == '+' || receiver.front() == '-')) receiver.remove_prefix(1);
  receiver = trim_unicode_whitespace(receiver);
  if (sender.empty() || receiver.empty()) return "a message needs a sender and a receiver";
  return std::nullopt;
}

Problem class_relationship_or_member(std::string_view text) {
  // `--` and `..` stand last because the other operators contain one of them. For `<|-- Duck`,
  // trying `--` first would leave `<|` on the left and take it for a class.
  constexpr std::array<std::string_view, 14> ops = {"<|--", "--|>", "*--", "--*", "o--", "--o", "<--",
                                                    "-->",  "..|>", "<|..", "..>", "<..", "--",  ".."};
  // The label starts at a colon with a blank on both sides, and operators within it are ignored. A
  // text such as `Animal: +isMammal()` has no such colon and is searched whole.
  const std::string_view head = before(text, " : ");
  if (const auto op = first_operator(head, ops)) {
    const auto at = head.find(*op);
    // Quoted multiplicities are set aside before the test, so `"1" *-- B` has nothing on its left
    // side.
    if (strip_quoted(head.substr(0, at)).empty() || strip_quoted(head.substr(at + op->size())).empty()) {
      return "a relationship needs a class on each side";
    }
    return std::nullopt;
  }
  // With no operator in the head, the text before the first colon must be a single identifier:
  // `Animal : +int age` passes, `an animal : x` does not.
  if (contains(text, ':') && is_diagram_id(trim_unicode_whitespace(before(text, ":")))) return std::nullopt;
  return fmt::format("expected a class, a member (`Name : member`) or a relationship, found `{}`", text);
}

}  // namespace

// Dispatches on the first word, so the statement must have at least one. Keywords are tried before
// messages, and what no keyword claims must be a message.
Problem sequence(const Statement& s, Stack& blocks) {
  const std::string_view word = s.words.front();
  if (word == "participant" || word == "actor") {
    const std::string_view rest = trim_unicode_whitespace(s.text.substr(word.size()));
    // The name ends at ` as `, so `A as Alice` gives `A`; without an alias the whole rest is the
    // name.
    if (trim_unicode_whitespace(before(rest, " as ")).empty()) return fmt::format("`{}` needs a name", word);
    return std::nullopt;
  }
  constexpr std::array<std::string_view, 8> openers = {"loop",     "alt",   "opt",  "par",
                                                       "critical", "break", "rect", "box"};
  if (one_of(word, openers)) {
    // The block keeps its opening line and keyword for the report made if it is still open at the
    // end of the source.
    blocks.push_back({s.line, std::string(word)});
    return std::nullopt;
  }
  // These divide a block without opening or closing one, so the stack stays as it is. The test is
  // that some block is open, not which.
  constexpr std::array<std::string_view, 3> inside = {"else", "and", "option"};
  if (one_of(word, inside)) {
    if (blocks.empty()) return fmt::format("`{}` outside a block", word);
    return std::nullopt;
  }
  if (word == "end") {
    if (blocks.empty()) return "`end` without a block";
    blocks.pop_back();
    return std::nullopt;
  }
  constexpr std::array<std::string_view, 4> lifelines = {"activate", "deactivate", "create", "destroy"};
  if (one_of(word, lifelines)) {
    if (s.words.size() < 2) return fmt::format("`{}` needs a participant", word);
    return std::nullopt;
  }
  // The colon belongs to the two accessibility words because words are split at blanks alone.
  constexpr std::array<std::string_view, 4> accepted = {"title", "autonumber", "accTitle:", "accDescr:"};
  if (one_of(word, accepted)) return std::nullopt;
  // `note` is the one keyword here matched in any letter case; `Participant A` falls through to
  // the message check and is refused there.
  if (ascii_lowered(word) == "note") return sequence_note(s.text);
  return sequence_message(s.text);
}

Problem class_diagram(const Statement& s, Stack& blocks) {
  // Must precede the body test below, which would take the closing brace for a member and leave
  // the block open.
  if (s.text == "}") return close_brace(blocks, "class");
  // Inside a body every line is a member.
  if (!blocks.empty()) return std::nullopt;
  const std::string_view word = s.words.front();
  if (word == "class") {
    // The name is checked before the block is pushed, so `class {` yields this one problem at its
    // own line and no block that is never closed.
    if (s.words.size() < 2 || s.words[1] == "{") return "`class` needs a name";
    if (s.text.ends_with('{')) blocks.push_back({s.line, "class"});
    return std::nullopt;
  }
  if (word == "namespace") {
    if (s.text.ends_with('{')) blocks.push_back({s.line, "namespace"});
    return std::nullopt;
  }
  constexpr std::array<std::string_view, 6> accepted = {"note", "style", "title", "classDef", "cssClass", "direction"};
  if (one_of(word, accepted) || s.text.starts_with("<<")) return std::nullopt;
  return class_relationship_or_member(s.text);
}

// Unlike a class body, the body of a composite state gets no early return: its lines are
// statements again, so transitions and nested states inside it go through the same checks.
Problem state(const Statement& s, Stack& blocks) {
  if (s.text == "}") return close_brace(blocks, "state");
  const std::string_view word = s.words.front();
  if (word == "state") {
    if (s.text.ends_with('{')) blocks.push_back({s.line, "state"});
    if (s.words.size() < 2) return "`state` needs a name";
    return std::nullopt;
  }
  // `--` separates concurrent regions and `end` closes no block here, since state blocks end with
  // `}`; both leave the stack alone.
  constexpr std::array<std::string_view, 7> accepted = {"--", "end", "note", "class", "title", "classDef", "direction"};
  if (one_of(word, accepted)) return std::nullopt;
  // Cutting at the first colon keeps an arrow in a description from counting as a transition, and
  // a label from standing in for a state: `A --> : x` has no right side.
  const std::string_view head = before(s.text, ":");
  if (const auto arrow = head.find("-->"); arrow != std::string_view::npos) {
    if (trim_unicode_whitespace(head.substr(0, arrow)).empty() ||
        trim_unicode_whitespace(head.substr(arrow + 3)).empty()) {
      return "a transition needs a state on each side";
    }
    return std::nullopt;
  }
  // What remains is a state alone or with a description, `Still` or `Still : described`; `A B`
  // fails because the head must be one identifier.
  if (is_diagram_id(trim_unicode_whitespace(head))) return std::nullopt;
  return fmt::format("expected a transition (`A --> B`), a state or a block, found `{}`", s.text);
}

Problem er(const Statement& s, Stack& blocks) {
  if (s.text == "}") return close_brace(blocks, "entity");
  // Inside an entity a line needs a type and a name; further words, such as a key mark or a quoted
  // comment, are not looked at.
  if (!blocks.empty()) {
    if (s.words.size() < 2) return "an attribute is `type name`";
    return std::nullopt;
  }
  if (s.text.ends_with('{')) {
    blocks.push_back({s.line, "entity"});
    return std::nullopt;
  }
  constexpr std::array<std::string_view, 4> accepted = {"title", "style", "classDef", "direction"};
  if (one_of(s.words.front(), accepted)) return std::nullopt;
  // Dropping the label first keeps its words out of the count below. `CUSTOMER ||--o{ ORDER :
  // places` gives three words with the relationship in the middle, while `CUSTOMER ORDER` gives
  // two and falls through to the entity check.
  const std::string_view head = trim_unicode_whitespace(before(s.text, ":"));
  const auto words = split_unicode_whitespace(head);
  if (words.size() >= 3) {
    if (!er_relationship_token(words[1])) {
      return fmt::format("`{}` is not a relationship (for example `||--o{{` or `}}|..|{{`)", words[1]);
    }
    if (!contains(s.text, ':')) return "a relationship needs `: label`";
    return std::nullopt;
  }
  if (is_diagram_id(head)) return std::nullopt;
  return fmt::format("expected an entity or a relationship, found `{}`", s.text);
}

}  // namespace qiv::tools::diagram_grammar
