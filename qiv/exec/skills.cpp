/*
 * Holds the guide that an agent reads before work on spreadsheets, CSV files and tables, as one
 * Markdown text compiled into the program, and hands it out as a view. A front matter block with a
 * name and a description comes first, then numbered steps from a first look at the data to the
 * answer. The text leans on things defined elsewhere, such as tool names like `files.read` and the
 * formats the Python packages can open, so a change to those needs a matching change here.
 */
#include "qiv/exec/python.hpp"

namespace qiv::exec {

namespace {

// The opening `---` directly follows the delimiter so that the front matter starts at the first
// byte; a line break between them would put an empty line ahead of it. Only `)md"` ends the
// literal, so quotes and brackets in the text need no escaping, and a backslash would stay as
// written. The advice to print summaries fits code_run_result_render, which keeps the last 4000
// characters of stdout: a printed table of 10000 characters would lose its first 6000. `purpose`
// has to remain a property in the schema of code_run_tool_descriptor.
constexpr std::string_view kDataAnalysis = R"md(---
name: data-analysis
description: Work with spreadsheets, CSV files and tables like a careful analyst: compare, join, clean, total, chart, or make a new workbook. Read it before work over several files or sheets, many rows, or numbers that must be right.
---

# Data analysis

The person sees the answer and the files you write, not the programs you run. The numbers must be right, and the person must be able to check them.

## 1. Look before you compute

- Start with `files.list`, then `files.read` each source without naming a sheet: you get the start of every sheet and the count of rows not read.
- Never read a large sheet piece by piece: let a program read it.
- With several or large files, one `code.run` prints a profile of each: sheets, row count, columns and their types, empty cells, distinct values of key columns, smallest and largest numbers and dates, duplicate keys.
- Print summaries, never whole tables.
- Write down what is wrong before you fix it: headers not on the first row, title, total or subtotal rows, numbers and dates stored as text or as spreadsheet serial numbers, ID keys with spaces, another case or lost leading zeros, duplicates, empty rows and columns.

## 2. Use the right tool

In `code.run` with Python:

| Task | Use |
|---|---|
| every sheet of a workbook | pandas `read_excel` with `sheet_name=None` (openpyxl reads .xlsx, xlrd reads .xls, odf reads .ods; .xlsb cannot be read here) |
| CSV | `read_csv` with `encoding="utf-8-sig"` and ID columns read as text (`dtype=str`) |
| CSV meant for a spreadsheet program | `to_csv` with `encoding="utf-8-sig"` |
| joins, grouping and filtering over many rows or several files | pandas, or SQL through `sqlite3`: load the frames into an in-memory database with `to_sql`, then query it with `read_sql` |
| charts | matplotlib, saved with `savefig(..., dpi=150, bbox_inches="tight")` |
| a new workbook | `ExcelWriter` with the xlsxwriter engine |
| some cells of an existing workbook, keeping its look | `files.edit` |

Parquet files cannot be read or written here.

- utf-8-sig reads UTF-8 with or without a byte-order mark, but detects no legacy encoding: find out such an encoding and pass it explicitly. Never ignore or replace bytes that do not decode.
- Data stays in the program: never paste rows into the conversation or into a program's source.
- A database comes through a connected plugin: query it, save the result to a file, analyse the file.

## 3. Join with care

- Make the keys alike on both sides first: strip them, one case, text, leading zeros.
- Then print whether each side's key is unique, how many keys match and how many do not on each side (with a few examples), and the row count before and after. A left join that gains rows has duplicate keys on the right.
- Say in the answer what did not match and what it means.

## 4. Clean without losing anything

- Never change a source file unless the person asked: write results to new files.
- Take total and subtotal rows out before aggregating.
- Keep what is removed or doubtful in a sheet `Removed` or `Check`, with a reason on each row.
- Convert types on purpose; count and show the values that did not convert.

## 5. Check the numbers

- Reconcile rows and totals: rows in = rows out + rows removed; total before = total after + what was removed.
- Get one key figure a second way.
- Open every file you wrote and print its sheets, row counts and a few values.
- If a check fails, find out why and fix it before you answer.

## 6. Hand back something people understand

- Workbooks: a sheet per table, plain headers, numbers stored as numbers with a number format, the header row frozen, columns wide enough, and a `Notes` sheet when there were more than a few steps.
- Charts: a title that says what they show, labelled axes with units, sorted bars, one point per chart.
- Give each `code.run` a `purpose`.
- The answer gives the result first, in a few lines with the key numbers, then assumptions and omissions, then the files written; no code and no library names unless the person asks.
)md";

}  // namespace

// The view points into a literal that lives as long as the program, so a caller may keep it
// without copying. If a runtime passes this text on through skills(), CodeRunTool::write_skills
// compares it with the file on disk, and an edit here replaces that file at the next call.
std::string_view data_analysis_skill() { return kDataAnalysis; }

}  // namespace qiv::exec
