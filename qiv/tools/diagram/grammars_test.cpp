// The sequence, class, state and ER grammars, one table each.
#include <gtest/gtest.h>

#include "qiv/tools/diagram/checker.hpp"
#include "qiv/tools/diagram/checker_test_cases.hpp"

namespace qiv::tools {
namespace {

using testing::CheckCase;
using testing::expect_cases;

CheckCase seq(std::string body, std::vector<std::string> problems) {
  return {DiagramKind::sequence, "sequenceDiagram\n" + std::move(body), std::move(problems)};
}
CheckCase cls(std::string body, std::vector<std::string> problems) {
  return {DiagramKind::class_, "classDiagram\n" + std::move(body), std::move(problems)};
}
CheckCase st(std::string body, std::vector<std::string> problems) {
  return {DiagramKind::state, "stateDiagram-v2\n" + std::move(body), std::move(problems)};
}
CheckCase erd(std::string body, std::vector<std::string> problems) {
  return {DiagramKind::er, "erDiagram\n" + std::move(body), std::move(problems)};
}

// Runs whole sources through diagram_validate, so the table also covers what happens around the
// grammar: the bracket scan before it and the report of unclosed blocks after it.
TEST(DiagramGrammars, Sequence) {
  const CheckCase cases[] = {
      seq("  participant A as Alice\n"
          "  actor B\n"
          "  autonumber\n"
          "  title Login\n"
          "  A->>B: hello\n"
          "  B-->>A: back\n"
          "  A<<->>B: both\n"
          "  A-)B: async\n"
          "  A--)B: async (dotted)\n"
          "  A-xB: lost\n"
          "  A->>+B: activate\n"
          "  B-->>-A: done\n"
          "  Note left of A: thinking\n"
          "  note over A,B: both\n"
          "  NOTE right of B: x\n"
          "  loop every minute\n"
          "    A->>B: ping\n"
          "  end\n"
          "  alt ok\n"
          "    A->>B: a\n"
          "  else fails\n"
          "    A->>B: b\n"
          "  end\n"
          "  par one\n"
          "  and two\n"
          "  end\n"
          "  critical x\n"
          "  option y\n"
          "  end\n"
          "  rect rgb(0, 0, 0)\n"
          "  end\n"
          "  box Aqua group\n"
          "  end\n"
          "  break when\n"
          "  end\n"
          "  opt maybe\n"
          "  end\n"
          "  activate A\n"
          "  deactivate A\n"
          "  create participant C\n"
          "  destroy C\n"
          "  accTitle: t\n"
          "  accDescr: d\n",
          {}),
      // The arrows' own `)` is no bracket; one in the text is.
      seq("  A->>B: see (x", {"line 2: `(` is not closed"}),
      seq("  A->>B: x -) y", {"line 2: unexpected `)`"}),
      seq("  A-)B: x)", {"line 2: unexpected `)`"}),
      seq("  A->>B hello", {"line 2: a message needs `: text` after the receiver"}),
      seq("  A->>+: x", {"line 2: a message needs a sender and a receiver"}),
      seq("  A->> -+ : x", {"line 2: a message needs a sender and a receiver"}),
      seq("  ->>B: x", {"line 2: a message needs a sender and a receiver"}),
      // An arrow after the colon is message text.
      seq("  A: x->>B", {"line 2: expected a message (`A->>B: text`), a participant or a block, found `A: x->>B`"}),
      seq("  Participant A", {"line 2: expected a message (`A->>B: text`), a participant or a block, found `Participant A`"}),
      seq("  else", {"line 2: `else` outside a block"}),
      seq("  and more", {"line 2: `and` outside a block"}),
      seq("  option", {"line 2: `option` outside a block"}),
      seq("  A->>B: x\n  end", {"line 3: `end` without a block"}),
      seq("  actor", {"line 2: `actor` needs a name"}),
      seq("  participant  as Alias", {}),
      seq("  participant \u3000", {"line 2: `participant` needs a name"}),
      seq("  activate", {"line 2: `activate` needs a participant"}),
      seq("  destroy", {"line 2: `destroy` needs a participant"}),
      seq("  Note A: x", {"line 2: a note is `Note left of|right of|over <participant>: text`"}),
      seq("  note over A", {"line 2: a note needs `: text`"}),
      seq("  loop x\n  alt y\n  end\n  A->>B: x",
          {"line 2: `loop` is never closed"}),
      seq("  loop x\n  rect y\n  A->>B: x", {"line 2: `loop` is never closed", "line 3: `rect` is never closed"}),
  };
  expect_cases(cases);
}

// Covers the operators in both directions, members with and without a blank before the colon, and
// the body rule under which lines between the braces go unchecked.
TEST(DiagramGrammars, Class) {
  const CheckCase cases[] = {
      cls("  class Animal {\n"
          "    +String name\n"
          "    +eat() void\n"
          "  }\n"
          "  class Duck\n"
          "  Animal <|-- Duck : inherits\n"
          "  Animal \"1\" *-- \"many\" Leg : has\n"
          "  Duck ..> Water\n"
          "  Water <.. Rain\n"
          "  A --|> B\n"
          "  A --* B\n"
          "  A o-- B\n"
          "  A --o B\n"
          "  A <-- B\n"
          "  A --> B\n"
          "  A ..|> B\n"
          "  A <|.. B\n"
          "  A -- B\n"
          "  A .. B\n"
          "  Animal : +int age\n"
          "  Animal: +isMammal()\n"
          "  <<interface>> Animal\n"
          "  namespace Zoo {\n"
          "    class Cage\n"
          "  }\n"
          "  note \"a note\"\n"
          "  style Duck fill:#f9f\n"
          "  cssClass \"Duck\" warm\n"
          "  direction RL\n"
          "  classDef warm fill:#f96\n"
          "  title x\n",
          {}),
      cls("  }", {"line 2: `}` without an open class"}),
      cls("  class", {"line 2: `class` needs a name"}),
      cls("  class {", {"line 2: `class` needs a name"}),
      cls("  \"1\" *-- B", {"line 2: a relationship needs a class on each side"}),
      cls("  A <|--", {"line 2: a relationship needs a class on each side"}),
      cls("  Animal +int age",
          {"line 2: expected a class, a member (`Name : member`) or a relationship, found `Animal +int age`"}),
      cls("  an animal : x",
          {"line 2: expected a class, a member (`Name : member`) or a relationship, found `an animal : x`"}),
      // A class body inside a namespace opens no block of its own.
      cls("  namespace Zoo {\n    class Duck {\n      +swim()\n    }\n  }", {"line 6: `}` without an open class"}),
      cls("  class A {\n    +x", {"line 2: `class` is never closed"}),
  };
  // Problems are compared as whole lists, so an extra problem fails a row just as a missing one
  // does.
  expect_cases(cases);
}

// State bodies are checked like the top level, which the accepted row shows with transitions and a
// region separator inside `state Moving {`.
TEST(DiagramGrammars, State) {
  // `end` passes here without a block, whereas the sequence grammar refuses it. The three
  // transition rows cover an empty left side, an empty right side, and a right side holding
  // nothing but a label: in `A --> : x` the text is cut at the colon, so `x` cannot serve as the
  // state.
  const CheckCase cases[] = {
      st("  [*] --> Still\n"
         "  Still --> [*]\n"
         "  Still --> Moving : push\n"
         "  state Moving {\n"
         "    [*] --> Slow\n"
         "    --\n"
         "    [*] --> Fast\n"
         "  }\n"
         "  state \"Long name\" as Long\n"
         "  state fork_state <<fork>>\n"
         "  note right of Still : a note\n"
         "  Still\n"
         "  Still : described\n"
         "  end\n"
         "  class Still warm\n"
         "  classDef warm fill:#f00\n"
         "  direction LR\n"
         "  title t\n",
         {}),
      st("  --> B", {"line 2: a transition needs a state on each side"}),
      st("  A -->", {"line 2: a transition needs a state on each side"}),
      st("  A --> : x", {"line 2: a transition needs a state on each side"}),
      st("  A B", {"line 2: expected a transition (`A --> B`), a state or a block, found `A B`"}),
      st("  state", {"line 2: `state` needs a name"}),
      st("  state {\n  A", {"line 2: `state` is never closed"}),
      st("  state Moving {\n  A --> B", {"line 2: `state` is never closed"}),
      st("  }", {"line 2: `}` without an open state"}),
  };
  expect_cases(cases);
}

// Braces have two roles here, as part of a relationship such as `||--o{` and as the bounds of an
// entity body, and the rows keep the two apart.
TEST(DiagramGrammars, Er) {
  // In `||--o{x` the brace belongs to no known relationship, so the bracket scan reports it and
  // the grammar adds nothing. `CUSTOMER has ORDER` has three words, which makes the middle one a
  // relationship to be checked; `CUSTOMER ORDER` has two and is tried as an entity name. The
  // single word `name` is refused for standing inside the braces, though alone outside them it
  // could be an entity. An unclosed body is reported as `entity`, the fixed keyword pushed for it,
  // not by the entity's own name.
  const CheckCase cases[] = {
      erd("  CUSTOMER ||--o{ ORDER : places\n"
          "  ORDER ||--|{ LINE-ITEM : contains\n"
          "  CUSTOMER }|..|{ DELIVERY-ADDRESS : uses\n"
          "  A |o--o| B : \"one to one\"\n"
          "  CUSTOMER {\n"
          "    string name\n"
          "    string custNumber PK \"comment\"\n"
          "  }\n"
          "  PRODUCT\n"
          "  title x\n"
          "  direction LR\n"
          "  style CUSTOMER fill:#f9f\n"
          "  classDef x fill:#f00\n",
          {}),
      erd("  CUSTOMER ||--o{ ORDER", {"line 2: a relationship needs `: label`"}),
      erd("  CUSTOMER has ORDER : places",
          {"line 2: `has` is not a relationship (for example `||--o{` or `}|..|{`)"}),
      erd("  CUSTOMER ||--o{x ORDER : places", {"line 2: `{` is not closed"}),
      erd("  CUSTOMER {\n    name\n  }", {"line 3: an attribute is `type name`"}),
      erd("  }", {"line 2: `}` without an open entity"}),
      erd("  CUSTOMER ORDER", {"line 2: expected an entity or a relationship, found `CUSTOMER ORDER`"}),
      erd("  CUSTOMER {\n    string name", {"line 2: `entity` is never closed"}),
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qiv::tools
