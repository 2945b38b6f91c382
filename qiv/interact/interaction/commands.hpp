// What a chat command answers with, and the built-in command lists.
//
// Every chat command ends with one Reply: a Report that the page draws (an
// optional title, blocks in order, an optional machine-readable record) and
// an optional Effect asking the page to do something (take text as chat
// input, clear the view, leave, open something). Commands assemble reports
// through the builder, in the order the blocks are to appear:
//
//   Report report;
//   report.title = "Status";
//   report.add_field("Model", "mock m1");
//   report.add_field("Turns", 3);                    // joins the same fields block
//   report.add_text("nothing waits", Tone::muted);
//   report.set_data("status", view);                 // any value with a record form
//   Json page = rec::write_value(Reply{std::move(report)});
//
// JSON forms (what the host sends to the page): Reply {"report", "effect"?};
// Report {"title"?, "blocks", "data"?}; Block {"type", ...its fields} with
// "tone" left out when normal; Field {"label", "value", "tone"?}; Column
// {"title", "align"}; Row {"cells", "tone"?, "command"?}; Cell {"text",
// "tone"?}; Action {"label", "command"}; Effect {"type", "text"?}.
//
// The built-in lists (BuiltinCommands): the 27 session commands, and the 6 a
// session connected to an orchestrator adds after them (their table is in
// command_table.hpp). Their bodies live above the interaction, so whoever
// opens it hands them in (builtin_commands(), commands/builtin.hpp).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/trace.hpp"

namespace qiv::interact {

using orchestrate::Tone;

enum class Align : std::uint8_t { left, right };

struct Field {
  std::string label;
  std::string value;
  Tone tone = Tone::normal;
};

struct Column {
  std::string title;  // may be empty
  Align align = Align::left;
};

struct Cell {
  std::string text;
  Tone tone = Tone::normal;
};

struct Row {
  std::vector<Cell> cells;  // one per column
  Tone tone = Tone::normal;
  // The command line the page fills in or runs when the row is chosen.
  std::optional<std::string> command;
};

// A button: its text and the command line it runs.
struct Action {
  std::string label;
  std::string command;
};

namespace block {
struct Heading {
  std::string text;
};
struct Text {
  std::string text;
  Tone tone = Tone::normal;
};
// Label and value pairs shown as one aligned group.
struct Fields {
  std::vector<Field> fields;
};
struct Table {
  std::vector<Column> columns;
  std::vector<Row> rows;
};
// Shown in a fixed-width font with its line breaks.
struct Code {
  std::string text;
};
struct Meter {
  std::string label;
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
struct Actions {
  std::vector<Action> actions;
};
}  // namespace block

struct Block : std::variant<block::Heading, block::Text, block::Fields, block::Table, block::Code, block::Meter,
                            block::Actions> {
  using variant::variant;
};

// The record behind a report, for pages that draw their own view.
struct Data {
  std::string view;  // "commands", "config", "context", ...
  Json value;
};

struct Report {
  std::optional<std::string> title;
  std::vector<Block> blocks;
  std::optional<Data> data;

  void add_heading(std::string text);
  void add_text(std::string text, Tone tone = Tone::normal);
  // Joins the fields block the report ends with, or starts a new one.
  void add_field(std::string label, std::string value, Tone tone = Tone::normal);
  void add_field(std::string label, std::string_view value, Tone tone = Tone::normal) {
    add_field(std::move(label), std::string(value), tone);
  }
  void add_field(std::string label, const char* value, Tone tone = Tone::normal) {
    add_field(std::move(label), std::string(value), tone);
  }
  template <std::integral N>
  void add_field(std::string label, N value, Tone tone = Tone::normal) {
    add_field(std::move(label), std::to_string(value), tone);
  }
  // Joins the actions block the report ends with, or starts a new one.
  void add_action(std::string label, std::string command);
  void add_code(std::string text);
  void add_meter(std::string label, std::uint64_t used, std::uint64_t total);
  void add_table(std::vector<Column> columns, std::vector<Row> rows);
  void append_blocks(std::vector<Block> more);

  // Stores the record's JSON form under the view name, replacing earlier
  // data; a record that cannot be written is kept as null.
  template <typename T>
  void set_data(std::string view, const T& record) {
    auto value = rec::try_write_value(record);
    data = Data{std::move(view), value ? std::move(*value) : Json(nullptr)};
  }
};

namespace effect {
// The text goes back to the page as ordinary chat input.
struct Submit {
  std::string text;
};
struct ClearView {};
struct Exit {};
// The page opens what the text names.
struct Open {
  std::string text;
};
}  // namespace effect

struct Effect : std::variant<effect::Submit, effect::ClearView, effect::Exit, effect::Open> {
  using variant::variant;
};

struct Reply {
  Report report;
  std::optional<Effect> effect;
};

class ChatCommand;
using SharedCommand = std::shared_ptr<const ChatCommand>;

// The built-in commands an interaction is opened with, each list in table
// order.
struct BuiltinCommands {
  std::vector<SharedCommand> session;
  std::vector<SharedCommand> orchestration;  // only with an orchestrator
};

}  // namespace qiv::interact

template <>
struct qiv::rec::EnumForm<qiv::interact::Align> {
  static constexpr std::string_view names[] = {"left", "right"};
};

template <>
struct qiv::rec::Form<qiv::interact::Field> {
  using T = qiv::interact::Field;
  static constexpr std::string_view name = "Field";
  static constexpr auto fields = Table{required("label", &T::label), required("value", &T::value),
                                       defaulted("tone", &T::tone, omit_when_default)};
};

template <>
struct qiv::rec::Form<qiv::interact::Column> {
  using T = qiv::interact::Column;
  static constexpr std::string_view name = "Column";
  static constexpr auto fields = Table{required("title", &T::title), required("align", &T::align)};
};

template <>
struct qiv::rec::Form<qiv::interact::Cell> {
  using T = qiv::interact::Cell;
  static constexpr std::string_view name = "Cell";
  static constexpr auto fields =
      Table{required("text", &T::text), defaulted("tone", &T::tone, omit_when_default)};
};

template <>
struct qiv::rec::Form<qiv::interact::Row> {
  using T = qiv::interact::Row;
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = Table{required("cells", &T::cells),
                                       defaulted("tone", &T::tone, omit_when_default),
                                       optional("command", &T::command, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::interact::Action> {
  using T = qiv::interact::Action;
  static constexpr std::string_view name = "Action";
  static constexpr auto fields = Table{required("label", &T::label), required("command", &T::command)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Heading> {
  using T = qiv::interact::block::Heading;
  static constexpr std::string_view name = "Heading";
  static constexpr auto fields = Table{required("text", &T::text)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Text> {
  using T = qiv::interact::block::Text;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields =
      Table{required("text", &T::text), defaulted("tone", &T::tone, omit_when_default)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Fields> {
  using T = qiv::interact::block::Fields;
  static constexpr std::string_view name = "Fields";
  static constexpr auto fields = Table{required("fields", &T::fields)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Table> {
  using T = qiv::interact::block::Table;
  static constexpr std::string_view name = "Table";
  static constexpr auto fields = Table{required("columns", &T::columns), required("rows", &T::rows)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Code> {
  using T = qiv::interact::block::Code;
  static constexpr std::string_view name = "Code";
  static constexpr auto fields = Table{required("text", &T::text)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Meter> {
  using T = qiv::interact::block::Meter;
  static constexpr std::string_view name = "Meter";
  static constexpr auto fields =
      Table{required("label", &T::label), required("used", &T::used), required("total", &T::total)};
};

template <>
struct qiv::rec::Form<qiv::interact::block::Actions> {
  using T = qiv::interact::block::Actions;
  static constexpr std::string_view name = "Actions";
  static constexpr auto fields = Table{required("actions", &T::actions)};
};

template <>
struct qiv::rec::UnionForm<qiv::interact::Block> {
  static constexpr std::string_view name = "Block";
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants = Table{
      variant<qiv::interact::block::Heading>("heading"), variant<qiv::interact::block::Text>("text"),
      variant<qiv::interact::block::Fields>("fields"),   variant<qiv::interact::block::Table>("table"),
      variant<qiv::interact::block::Code>("code"),       variant<qiv::interact::block::Meter>("meter"),
      variant<qiv::interact::block::Actions>("actions")};
};

template <>
struct qiv::rec::Form<qiv::interact::Data> {
  using T = qiv::interact::Data;
  static constexpr std::string_view name = "Data";
  static constexpr auto fields = Table{required("view", &T::view), required("value", &T::value)};
};

template <>
struct qiv::rec::Form<qiv::interact::Report> {
  using T = qiv::interact::Report;
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = Table{optional("title", &T::title, omit_none),
                                       required("blocks", &T::blocks), optional("data", &T::data, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::interact::effect::Submit> {
  using T = qiv::interact::effect::Submit;
  static constexpr std::string_view name = "Submit";
  static constexpr auto fields = Table{required("text", &T::text)};
};

template <>
struct qiv::rec::Form<qiv::interact::effect::Open> {
  using T = qiv::interact::effect::Open;
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = Table{required("text", &T::text)};
};

template <>
struct qiv::rec::UnionForm<qiv::interact::Effect> {
  static constexpr std::string_view name = "Effect";
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants =
      Table{variant<qiv::interact::effect::Submit>("submit"), variant<qiv::interact::effect::ClearView>("clear_view"),
            variant<qiv::interact::effect::Exit>("exit"), variant<qiv::interact::effect::Open>("open")};
};

template <>
struct qiv::rec::Form<qiv::interact::Reply> {
  using T = qiv::interact::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields =
      Table{required("report", &T::report), optional("effect", &T::effect, omit_none)};
};

// Compiled once, in commands.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::interact::Block);
QIV_RECORD_OUT_OF_LINE(qiv::interact::Report);
QIV_RECORD_OUT_OF_LINE(qiv::interact::Effect);
QIV_RECORD_OUT_OF_LINE(qiv::interact::Reply);
