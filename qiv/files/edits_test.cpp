/*
 * Drives the edit functions with JSON text, so a check covers the way from raw input through
 * parsing to the applied result. Small helpers fold success and refusal into one string, with "!"
 * in front of a refusal, which lets a table row or a single line expect either. The workbook tests
 * carry one workbook from line to line, so later expectations rest on cells and sheets that
 * earlier lines made. The table of block edits builds a fresh document for each case instead,
 * because block numbers would shift.
 */
#include "qiv/files/edits.hpp"

#include <gtest/gtest.h>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/markdown.hpp"

namespace qiv::files {
namespace {

// Takes the parse result without a check, so the text given here must be well-formed JSON.
Json j(std::string_view text) { return parse_json(text).value(); }

// Gives the description of a parsed edit, or "!" and the refusal text when the object is no valid
// edit.
std::string parsed(std::string_view text) {
  auto e = edit_parse(j(text));
  return e ? edit_describe(*e) : "!" + e.error().text();
}

// Makes sheets without cells in the order of the names; cell() below addresses them by that index,
// from 0.
Workbook book(std::vector<std::string> names) {
  Workbook w;
  for (auto& n : names) {
    Sheet s;
    s.name = n;
    w.sheets.push_back(std::move(s));
  }
  return w;
}

// A refusal while parsing returns before the workbook is touched; one while applying gives the
// same "!" form, so the expected text alone shows which rule refused.
std::string apply_edits(Workbook& w, std::string_view edits_json) {
  auto edits = edits_from_input(j(edits_json));
  if (!edits) return "!" + edits.error().text();
  auto r = sheet_apply_edits(w, *edits);
  return r ? "ok" : "!" + r.error().text();
}

// Gives "-" when the map holds no cell at that place, which tells a removed cell from one that is
// stored but empty. A formula cell shows both parts: formula SUM(B2:B9) with value 5 gives
// "=SUM(B2:B9) 5". The name must be a valid cell reference, as the parse result is dereferenced
// unchecked.
std::string cell(const Workbook& w, std::size_t sheet, std::string_view name) {
  auto at = cell_ref_parse(name);
  auto it = w.sheets[sheet].cells.find(*at);
  if (it == w.sheets[sheet].cells.end()) return "-";
  return (it->second.formula ? "=" + *it->second.formula + " " : std::string()) +
         cell_value_to_text(it->second.value, it->second.format);
}

TEST(EditParseTest, GrammarAndChangeLines) {
  struct Case {
    std::string json, expect;
  };
  // Several rows fix which key decides when keys compete: `find` wins over `cell` with `rows`, and
  // `rows` that is no list gives way to `value`. The count in "3 cells from B2" is the 2 + 1
  // values of the uneven rows. A value of 50 characters is cut to 40 and an ellipsis. Block text
  // of blanks alone means deletion, text with a line break gives only a heading ending in ":", and
  // 2.0 is no block number although it equals 2.
  const std::vector<Case> cases = {
      {R"({"cell":"B2","rows":[[1,2],[3]]})", "3 cells from B2"},
      {R"j({"sheet":"Data","cell":"A1","value":"=SUM(B2:B9)"})j", "Data!A1 = =SUM(B2:B9)"},
      {R"({"at":"C3","value":true})", "C3 = true"},
      {R"({"cell":"A1","values":[1,2,3]})", "3 cells from A1"},
      {R"({"cell":"A1","rows":5,"value":"x"})", "A1 = x"},
      {R"({"cell":"A1","value":")" + std::string(50, 'x') + R"("})", "A1 = " + std::string(40, 'x') + "…"},
      {R"({"cell":"A1"})", "!the edit at A1 needs `value` or `rows`"},
      {R"({"rows":[[1]],"cell":"A1","find":"a"})", "\"a\" to \"\""},
      {R"({"clear":"A1:B2","sheet":"S"})", "clear S!A1:B2"},
      {R"({"add_sheet":"New","rows":[[1],[2]]})", "add sheet New (2 rows)"},
      {R"({"add_sheet":"New"})", "add sheet New"},
      {R"({"delete_sheet":"Old"})", "delete sheet Old"},
      {R"({"rename_sheet":"A","to":"B"})", "rename sheet A to B"},
      {R"({"rename_sheet":"A"})", "!an edit is one of: {cell, value} or {cell, rows} (spreadsheets), {clear}, "
                                  "{add_sheet, rows}, {block, text}, {after, text}, {delete}, {format, value} "
                                  "(documents), {find, replace} (any file); got {\"rename_sheet\":\"A\"}"},
      {R"({"block":2,"text":"  "})", "delete block 2"},
      {R"({"block":2,"text":"short"})", "block 2: short"},
      {R"({"block":2,"text":"two\nlines"})", "replace block 2 with:"},
      {R"({"block":2.0,"text":"x"})", "!an edit is one of: {cell, value} or {cell, rows} (spreadsheets), {clear}, "
                                      "{add_sheet, rows}, {block, text}, {after, text}, {delete}, {format, value} "
                                      "(documents), {find, replace} (any file); got {\"block\":2.0,\"text\":\"x\"}"},
      {R"({"after":0,"text":"a\nb"})", "insert at the start:"},
      {R"({"after":3,"text":"a\nb"})", "insert after block 3:"},
      {R"({"after":3,"text":"x"})", "after block 3: x"},
      {R"({"delete":4})", "delete block 4"},
      {R"({"format":"margin_top","value":1.5})", "change document formatting"},
      {R"({"format":"margin","value":1})", "!unknown document format `margin`"},
      {R"({"layout":{"section_margins":[]}})", "change document formatting"},
      {R"({"layout":{"x":1}})", "!`layout` has no formatting values"},
      {R"({"find":"a\nb","replace":"c"})", "\"a b\" to \"c\""},
  };
  // The JSON is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.json), c.expect) << c.json;
  EXPECT_EQ(edits_from_input(j("3")).error().text(), "`edits` is a list of edits");
  EXPECT_EQ(edits_from_input(j("null")).error().text(), "`edits` is a list of edits");
  // One bad element refuses the whole list, even after a valid one. Just the first 18 characters
  // are compared, since the message goes on with the grammar and the offending object.
  EXPECT_EQ(edits_from_input(j(R"([{"delete":1},{"x":1}])")).error().text().substr(0, 18), "an edit is one of:");
}

TEST(SheetEditsTest, CellsAndValues) {
  Workbook w = book({"Sheet1", "Data"});
  // The second row is shorter than the first, so C3 is not created at all, rather than stored as
  // empty.
  EXPECT_EQ(apply_edits(w, R"({"cell":"B2","rows":[[1,2],[3]]})"), "ok");
  EXPECT_EQ(cell(w, 0, "B2") + "|" + cell(w, 0, "C2") + "|" + cell(w, 0, "B3") + "|" + cell(w, 0, "C3"), "1|2|3|-");
  EXPECT_EQ(apply_edits(w, R"({"cell":"A1","value":"12.5%"})"), "ok");
  EXPECT_EQ(cell(w, 0, "A1"), "12.5%");
  // Without a percent format already on the cell, the decimals typed decide the display: 12.5%
  // keeps one and 12% has none.
  EXPECT_EQ(apply_edits(w, R"({"cell":"A2","value":"12%"})"), "ok");
  EXPECT_EQ(cell(w, 0, "A2"), "12%");
  // Keys are {row, column} from 0, so {3, 0} is A4. The format already on the cell wins over the
  // typed one: 12% in a cell with two percent decimals reads 12.00%.
  w.sheets[0].cells[{3, 0}] = Cell{std::nullopt, cell_value::Number{0}, {NumberFormatKind::Percent, 2}};
  EXPECT_EQ(apply_edits(w, R"({"cell":"A4","value":"12%"})"), "ok");
  EXPECT_EQ(cell(w, 0, "A4"), "12.00%");
  // The same date string goes to two cells: A5 already has a date format and stores a number,
  // while A6 has none and keeps the string as text.
  w.sheets[0].cells[{4, 0}] = Cell{std::nullopt, cell_value::Number{0}, {NumberFormatKind::Date, 0}};
  EXPECT_EQ(apply_edits(w, R"([{"cell":"A5","value":"2024-03-01"},{"cell":"A6","value":"2024-03-01"}])"), "ok");
  EXPECT_EQ(cell(w, 0, "A5"), "2024-03-01");
  EXPECT_TRUE(std::holds_alternative<cell_value::Number>(w.sheets[0].cells.at({4, 0}).value));
  EXPECT_TRUE(std::holds_alternative<cell_value::Text>(w.sheets[0].cells.at({5, 0}).value));
  // Leading zeros must survive, so 007 is not turned into 7. A truth value is recognised in mixed
  // case, and a list given as a value is kept as its JSON text.
  EXPECT_EQ(apply_edits(w, R"([{"cell":"A7","value":"007"},{"cell":"A8","value":"TrUe"},{"cell":"A9","value":[1]}])"), "ok");
  EXPECT_EQ(cell(w, 0, "A7") + "|" + cell(w, 0, "A8") + "|" + cell(w, 0, "A9"), "007|TRUE|[1]");
  // Null and blank text remove the cell. The first pass takes away the 12.5% written above; the
  // later ones check that no empty cell is put in its place.
  for (std::string empty : {"null", "\"\"", "\"   \""}) {
    EXPECT_EQ(apply_edits(w, R"({"cell":"A1","value":)" + empty + "}"), "ok");
    EXPECT_EQ(cell(w, 0, "A1"), "-") << empty;
  }
  // The sheet is called Data but is found as "data", since names match without regard to case. The
  // edits run in order and the sum is taken over 2 and 3, giving 5.
  EXPECT_EQ(apply_edits(w, R"j([{"sheet":"data","cell":"B2","rows":[[2],[3]]},{"sheet":"data","cell":"A1","value":"=SUM(B2:B9)"}])j"), "ok");
  EXPECT_EQ(cell(w, 1, "A1"), "=SUM(B2:B9) 5");
  // B2 still holds 2, so with 10 in B3 the sum becomes 12.
  EXPECT_EQ(apply_edits(w, R"j({"sheet":"data","cell":"B3","value":10})j"), "ok");
  EXPECT_EQ(cell(w, 1, "A1"), "=SUM(B2:B9) 12");  // a formula follows the cells it reads
  EXPECT_EQ(apply_edits(w, R"({"cell":"A0","value":1})"), "!`A0` is not a cell like B4");
  EXPECT_EQ(apply_edits(w, R"({"sheet":"Nope","cell":"A1","value":1})"), "!no sheet named Nope; the sheets are Sheet1, Data");
  // With no sheet given, the edit falls on the first sheet. The range may reach past the filled
  // cells, and the "---" expected below is three absent cells joined.
  EXPECT_EQ(apply_edits(w, R"({"clear":"B2:C9"})"), "ok");
  EXPECT_EQ(cell(w, 0, "B2") + cell(w, 0, "C2") + cell(w, 0, "B3"), "---");
  EXPECT_EQ(apply_edits(w, R"({"clear":"B2-C9"})"), "!`B2-C9` is not a range like A2:C9");
  // An edit meant for documents parses well and is refused only when applied; the message starts
  // with the edit's own description.
  EXPECT_EQ(apply_edits(w, R"({"block":1,"text":"x"})"),
            "!`block 1: x` does not apply here: a spreadsheet takes {cell, value}, {cell, rows}, {clear}, {add_sheet}, "
            "{delete_sheet}, {rename_sheet} and {find, replace}");
}

TEST(SheetEditsTest, Sheets) {
  Workbook w = book({"Sheet1"});
  // Blanks around the name are trimmed, the new sheet goes to the end, and its rows start at A1.
  EXPECT_EQ(apply_edits(w, R"({"add_sheet":"  Data  ","rows":[[1]]})"), "ok");
  EXPECT_EQ(w.sheets[1].name, "Data");
  EXPECT_EQ(cell(w, 1, "A1"), "1");
  EXPECT_EQ(apply_edits(w, R"({"add_sheet":"DATA"})"), "!there is already a sheet named DATA");
  // 31 characters is the longest name accepted; the next line tries 32.
  EXPECT_EQ(apply_edits(w, R"({"add_sheet":")" + std::string(31, 'x') + R"("})"), "ok");
  EXPECT_EQ(apply_edits(w, R"({"add_sheet":")" + std::string(32, 'y') + R"("})"),
            "!`" + std::string(32, 'y') + "` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)");
  EXPECT_EQ(apply_edits(w, R"({"add_sheet":"a/b"})"), "!`a/b` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)");
  // Changing only the case of a sheet's own name is no clash with itself, whereas taking another
  // sheet's name in any case is refused two lines on.
  EXPECT_EQ(apply_edits(w, R"({"rename_sheet":"data","to":" DATA "})"), "ok");
  EXPECT_EQ(w.sheets[1].name, "DATA");
  EXPECT_EQ(apply_edits(w, R"({"rename_sheet":"DATA","to":"sheet1"})"), "!there is already a sheet named sheet1");
  // The workbook has three sheets here: Sheet1, DATA and the one with 31 letters. Two deletions
  // leave DATA, which may not go.
  EXPECT_EQ(apply_edits(w, R"({"delete_sheet":")" + std::string(31, 'x') + R"("})"), "ok");
  EXPECT_EQ(apply_edits(w, R"({"delete_sheet":"Sheet1"})"), "ok");
  EXPECT_EQ(apply_edits(w, R"({"delete_sheet":"DATA"})"), "!a workbook keeps at least one sheet");
}

TEST(SheetEditsTest, RenamingASheetRewritesTheFormulasThatReadIt) {
  Workbook w = book({"Data", "Sum"});
  w.sheets[0].cells[{0, 0}] = Cell{std::nullopt, cell_value::Number{4}, {}};
  w.sheets[0].cells[{1, 1}] = Cell{std::nullopt, cell_value::Number{5}, {}};
  // Formulas are stored without the leading "=". The sheet is named once as Data and once as data,
  // and both must be rewritten. The range also takes in A3, set below to twice A1, so the result
  // is 4 + 8 + 5 = 17.
  w.sheets[1].cells[{0, 0}] = Cell{"SUM(Data!A1:A9)+data!B2", cell_value::Empty{}, {}};
  w.sheets[0].cells[{2, 0}] = Cell{"A1*2", cell_value::Empty{}, {}};
  EXPECT_EQ(apply_edits(w, R"({"rename_sheet":"Data","to":"My Data"})"), "ok");
  EXPECT_EQ(cell(w, 1, "A1"), "=SUM('My Data'!A1:A9)+'My Data'!B2 17");
  EXPECT_EQ(cell(w, 0, "A3"), "=A1*2 8");
  // Names another program would read as a number, a cell, an R1C1
  // reference or a truth value are quoted, and the formulas keep reading.
  for (const std::string to : {"2024", "A1", "XFD1", "R1C1", "rc", "True"}) {
    // Each pass renames what the pass before left, so the name is read from the workbook. The
    // chain ends at True, the sheet that the refused renames below refer to.
    const std::string from = w.sheets[0].name;
    EXPECT_EQ(apply_edits(w, R"({"rename_sheet":")" + from + R"(","to":")" + to + R"("})"), "ok") << to;
    EXPECT_EQ(cell(w, 1, "A1"), "=SUM('" + to + "'!A1:A9)+'" + to + "'!B2 17") << to;
  }
  // The rule of a new sheet's name holds for the new name, and nothing changes.
  const std::string before = cell(w, 1, "A1");
  for (const std::string& to : std::vector<std::string>{"", "a/b", "x:y", "[q]", std::string(32, 'n')}) {
    EXPECT_EQ(apply_edits(w, R"({"rename_sheet":"True","to":")" + to + R"("})"),
              "!`" + to + "` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)") << to;
  }
  EXPECT_EQ(w.sheets[0].name, "True");
  EXPECT_EQ(cell(w, 1, "A1"), before);
}

TEST(SheetEditsTest, FindAndReplaceSkipsFormulas) {
  Workbook w = book({"S"});
  w.sheets[0].cells[{0, 0}] = Cell{std::nullopt, cell_value::Text{"red apple"}, {}};
  // The formula's value contains the search word too, so a replacement that looked at values alone
  // would alter this cell.
  w.sheets[0].cells[{0, 1}] = Cell{"\"apple\"", cell_value::Text{"apple"}, {}};
  EXPECT_EQ(apply_edits(w, R"({"find":"apple","replace":"pear"})"), "ok");
  EXPECT_EQ(cell(w, 0, "A1"), "red pear");
  EXPECT_EQ(cell(w, 0, "B1"), "=\"apple\" apple");
  // The word is now left only in the formula cell, which does not count as a match, so the edit is
  // refused.
  EXPECT_EQ(apply_edits(w, R"({"find":"apple","replace":"x"})"), "!no cell contains \"apple\"");
  EXPECT_EQ(apply_edits(w, R"({"find":"","replace":"x"})"), "!`find` is empty");
}

// The document's blocks as their Markdown joined by " / ".
std::string doc_text(const Document& d) {
  std::string out;
  for (const auto& b : d.blocks) out += (out.empty() ? "" : " / ") + block_markdown(b);
  return out;
}

// The edits must parse, since that result is taken unchecked; a "!" therefore comes from applying
// them. A document without blocks gives an empty string on success.
std::string doc_apply(Document& d, std::string_view edits_json) {
  auto r = document_apply_edits(d, edits_from_input(j(edits_json)).value());
  return r ? doc_text(d) : "!" + r.error().text();
}

// Sources 100, 101 and 102 mark the blocks, so a test can tell which ones still trace back to the
// document as it was read.
Document three_blocks() {
  Document d;
  d.blocks = blocks_from_markdown("one\ntwo\nthree");
  for (std::size_t i = 0; i < 3; ++i) d.blocks[i].source = 100 + i;
  return d;
}

TEST(DocumentEditsTest, BlocksByTheNumbersReadShowed) {
  struct Case {
    std::string edits, expect;
  };
  // Block numbers count from 1 and mean the document before any edit of the list, which is why
  // replacing block 2 and inserting after block 1 give the same result in either order. Two
  // inserts after the same block end up with the later one first. Number 0 is valid only for
  // `after`, and a block may be replaced or deleted once per list.
  const std::vector<Case> cases = {
      {R"({"block":4,"text":"x"})", "!there is no block 4; the document has blocks 1 to 3"},
      {R"({"delete":0})", "!there is no block 0; the document has blocks 1 to 3"},
      {R"({"after":3,"text":"end"})", "one / two / three / end"},
      {R"({"after":0,"text":"start"})", "start / one / two / three"},
      {R"([{"block":2,"text":"TWO"},{"after":1,"text":"ins"}])", "one / ins / TWO / three"},
      {R"([{"after":1,"text":"ins"},{"block":2,"text":"TWO"}])", "one / ins / TWO / three"},
      {R"([{"after":2,"text":"first"},{"after":2,"text":"second"}])", "one / two / second / first / three"},
      {R"({"block":3,"text":"a\nb\nc"})", "one / two / a / b / c"},
      {R"({"block":3,"text":""})", "one / two"},
      {R"([{"delete":2},{"block":2,"text":"x"}])", "!block 2 is changed twice"},
      {R"({"cell":"A1","value":1})",
       "!`A1 = 1` does not apply here: a document takes {block, text}, {after, text}, {delete}, {layout} and {find, "
       "replace}"},
      {R"({"find":"tw","replace":"TW"})", "one / TWo / three"},
      {R"({"find":"zzz","replace":"x"})", "!the document does not contain \"zzz\""},
  };
  for (const auto& c : cases) {
    Document d = three_blocks();
    EXPECT_EQ(doc_apply(d, c.edits), c.expect) << c.edits;
  }
  Document d = three_blocks();
  // When one block becomes two, the first inherits source 102 and the second has none, as it
  // matches nothing in the original.
  ASSERT_EQ(doc_apply(d, R"({"block":3,"text":"a\nb"})"), "one / two / a / b");
  EXPECT_EQ(d.blocks[2].source, 102u);
  EXPECT_FALSE(d.blocks[3].source.has_value());
  Document empty;
  // The refused edit leaves the document empty, so the next line can go on to insert at the start,
  // the one position an empty document has.
  EXPECT_EQ(doc_apply(empty, R"({"after":1,"text":"x"})"), "!there is no block 1; the document has blocks 1 to 0");
  EXPECT_EQ(doc_apply(empty, R"({"after":0,"text":"x"})"), "x");
  Document table;
  // Replacement reaches into table cells as well as paragraphs; the separator row is added when
  // the table is turned back into Markdown.
  table.blocks = blocks_from_markdown("| word | other |");
  EXPECT_EQ(doc_apply(table, R"({"find":"word","replace":"W"})"), "| W | other |\n| --- | --- |");
}

TEST(DocumentEditsTest, Layout) {
  // This document has layout values but no blocks, so a successful edit is expected to return an
  // empty string. It is kept through the test, and later lines see the layout set before them.
  Document d = new_document_layout();
  EXPECT_EQ(doc_apply(d, R"({"format":"margin_top","value":7})"), "!top margin must be from 0 to 6");
  EXPECT_EQ(doc_apply(d, R"({"format":"line_spacing","value":0.4})"), "!line spacing must be from 0.5 to 4");
  EXPECT_EQ(doc_apply(d, R"({"format":"character_spacing","value":-3})"), "!character spacing must be from -2 to 20");
  // The bounds are inclusive: 6 is accepted where 7 was refused.
  EXPECT_EQ(doc_apply(d, R"({"format":"margin_top","value":6})"), "");
  EXPECT_EQ(d.margin_top, 6.0);
  // The third section lacks three sides and is dropped, leaving two. The document's own margin is
  // set only where the sections agree: tops of 1 and 1.00001 count as equal and give 1.0, while
  // right margins of 1 and 2 give none.
  EXPECT_EQ(doc_apply(d, R"({"layout":{"paragraph_after":12,"section_margins":[
      {"top":1,"right":1,"bottom":1,"left":1},{"top":1.00001,"right":2,"bottom":1,"left":1},{"top":1}]}})"), "");
  EXPECT_EQ(d.paragraph_after, 12);
  EXPECT_EQ(d.section_margins.size(), 2u);
  EXPECT_EQ(d.margin_top, 1.0);
  EXPECT_EQ(d.margin_right, std::nullopt);
  // An empty list of sections also takes away the margins of the document.
  EXPECT_EQ(doc_apply(d, R"({"layout":{"section_margins":[]}})"), "");
  EXPECT_EQ(d.margin_top, std::nullopt);
  // Margins inside a section obey the same limits as a margin set by `format`.
  EXPECT_EQ(doc_apply(d, R"({"layout":{"section_margins":[{"top":9,"right":1,"bottom":1,"left":1}]}})"),
            "!top margin must be from 0 to 6");
}

TEST(TextEditsTest, FindAndReplaceOnly) {
  std::string text = "a b a";
  // Each edit works on the result of the one before, and each replaces all matches: "a b a"
  // becomes "c b c", then "c b" turns into "x", leaving "x c".
  ASSERT_TRUE(text_apply_edits(text, {edit::FindReplace{"a", "c"}, edit::FindReplace{"c b", "x"}}).has_value());
  EXPECT_EQ(text, "x c");
  EXPECT_EQ(text_apply_edits(text, {edit::ReplaceBlock{1, "x"}}).error().text(),
            "`block 1: x` does not apply here: a text file takes {find, replace}, or files.write with the whole text");
  EXPECT_EQ(text_apply_edits(text, {edit::FindReplace{"", "x"}}).error().text(), "`find` is empty");
}

}  // namespace
}  // namespace qiv::files
