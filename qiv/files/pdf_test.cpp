// PDF documents: PDFs made here (and one that LibreOffice exports) read
// through the real extractor and agree with pdftotext; stand-in extractors
// show that a crash, a hang and a stop request are contained.
#include "qiv/files/pdf.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "qiv/core/text.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::files {
namespace {

using namespace std::chrono_literals;

qiv::testing::RunOptions within(std::chrono::milliseconds timeout) {
  qiv::testing::RunOptions options;
  options.timeout = timeout;
  return options;
}

// A PDF of the given page content streams, Helvetica as F1, with a correct
// cross-reference table.
std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  const std::size_t n = pages.size();
  std::string kids;
  // Object numbers follow the order of the push_back calls: 1 is the catalog, 2 the page tree,
  // page i is 3 + 2i with its content at 4 + 2i, and the font comes last. Two pages give 3 and 5,
  // contents 4 and 6, font 7.
  for (std::size_t i = 0; i < n; ++i) kids += (i ? " " : "") + std::to_string(3 + 2 * i) + " 0 R";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  const std::size_t font = 3 + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(pages[i].size()) + " >>\nstream\n" + pages[i] + "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto o : offsets) {
    char line[32];
    // An entry has to be exactly 20 bytes, as the table is read by position: ten digits, a space,
    // five digits, a space, n, a space and a line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// "Page 1 | Intro | ..." with each block's kind: "#6 " for a page heading,
// "note: " for the note.
std::string blocks_of(const FileResult<FileContent>& content) {
  // A failure becomes "!" and its text, so a test can compare success and error alike with one
  // string.
  if (!content) return "!" + content.error().text();
  const auto* doc = std::get_if<Document>(&*content);
  if (!doc) return "!not a document";
  std::string out;
  for (const auto& b : doc->blocks) {
    if (!out.empty()) out += " | ";
    if (const auto* h = std::get_if<block_kind::Heading>(&b.kind)) out += "#" + std::to_string(h->level) + " ";
    if (const auto* o = std::get_if<block_kind::Other>(&b.kind)) out += o->label + ": ";
    out += b.text;
  }
  return out;
}

// The paragraphs a document's text blocks hold, white space collapsed.
std::vector<std::string> words_of_paragraphs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string joined;
    // Runs of white space, line breaks and pdftotext's form feeds among them, become one space, so
    // texts that differ just in layout compare equal.
    for (const auto w : split_unicode_whitespace(t)) joined += (joined.empty() ? "" : " ") + std::string(w);
    if (!joined.empty()) out.push_back(joined);
  }
  return out;
}

std::vector<std::string> paragraphs_of(const Document& doc) {
  std::vector<std::string> texts;
  for (const auto& b : doc.blocks) {
    if (std::holds_alternative<block_kind::Paragraph>(b.kind)) texts.push_back(b.text);
  }
  return words_of_paragraphs(texts);
}

// pdftotext's paragraphs of the same file: its text cut at blank lines.
std::vector<std::string> pdftotext_paragraphs(const std::filesystem::path& pdf) {
  auto r = qiv::testing::run_program("/usr/bin/pdftotext", {pdf.string(), "-"}, within(60s));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> pieces;
  std::string text = r.out;
  // The loop makes the same cut at two line feeds as pdf_document; a piece that is empty or blank
  // is dropped later by words_of_paragraphs.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\n\n", start);
    pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return words_of_paragraphs(pieces);
}

const PdfFormat& real_pdf() {
  static const PdfFormat format(QIV_PDF_TEXT);
  return format;
}

TEST(PdfTest, PdfsMadeHereReadAsPagesAndParagraphsLikePdftotext) {
  qiv::testing::TempDir dir;
  const std::string two = make_pdf({"BT /F1 12 Tf 72 700 Td (Intro) Tj ET BT /F1 12 Tf 72 600 Td (Body text) Tj ET", ""});
  const std::string scan = make_pdf({"", "", ""});
  // An empty content stream still makes a page, so the second heading stands without paragraphs,
  // and no note follows, since page 1 has text.
  EXPECT_EQ(blocks_of(real_pdf().read(two)), "#6 Page 1 | Intro | Body text | #6 Page 2");
  EXPECT_EQ(blocks_of(real_pdf().read(scan)),
            "#6 Page 1 | #6 Page 2 | #6 Page 3 | note: this PDF has no text layer (a scan or images only)");
  const auto doc = std::get<Document>(*real_pdf().read(two));
  EXPECT_EQ(paragraphs_of(doc), pdftotext_paragraphs(dir.write("two.pdf", two)));
  EXPECT_EQ(doc.line_spacing, 1.15);
  EXPECT_EQ(doc.paragraph_after, 8);
  EXPECT_EQ(doc.margin_top, 1.0);

  // A wrong fourth byte, too few bytes, none at all and the start of a ZIP file are refused by the
  // signature check before an extractor is started.
  for (const std::string bad : {"%PDX-1.4 rest", "%PD", "", "PK\x03\x04"}) {
    EXPECT_EQ(blocks_of(real_pdf().read(bad)), "!not a PDF") << bad;
  }
  // This one passes the signature check, so the message is the extractor's own, carried over from
  // its standard error.
  EXPECT_EQ(blocks_of(real_pdf().read("%PDF-1.4 and nothing else")), "!the PDF could not be opened");
}

TEST(PdfTest, APdfThatLibreOfficeExportsReadsLikePdftotext) {
  qiv::testing::TempDir dir;
  dir.write("letter.csv", "Quarterly report\nRevenue rose in every region\nCosts fell\n");
  // A profile in the temporary folder keeps this run apart from a LibreOffice that already uses
  // the user's own profile.
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  auto r = qiv::testing::run_program(
      "/usr/bin/soffice",
      {profile, "--headless", "--convert-to", "pdf", "--outdir", dir.path().string(), (dir / "letter.csv").string()},
      within(240s));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string bytes = qiv::testing::read_file(dir / "letter.pdf");
  auto content = real_pdf().read(bytes);
  ASSERT_TRUE(content) << content.error().text();
  const auto& doc = std::get<Document>(*content);
  // The ten characters end in the space of a following " | ", so at least one block stands after
  // the heading.
  EXPECT_EQ(blocks_of(content).substr(0, 10), "#6 Page 1 ");
  const auto ours = paragraphs_of(doc);
  EXPECT_EQ(ours, pdftotext_paragraphs(dir / "letter.pdf"));
  std::string all;
  for (const auto& p : ours) all += p + "\n";
  EXPECT_NE(all.find("Revenue rose in every region"), std::string::npos) << all;
}

TEST(PdfTest, ParagraphsAreCutAtTwoLineFeeds) {
  // The pieces are "one", "\ntwo\nstill two" and a rest of white space and a form feed, which
  // trims to nothing.
  Document doc = pdf_document({"one\n\n\ntwo\nstill two\n\n  \n\f", ""});
  std::string out;
  for (const auto& b : doc.blocks) out += b.text + "|";
  EXPECT_EQ(out, "Page 1|one|two\nstill two|Page 2|");
  EXPECT_EQ(pdf_document({}).blocks.size(), 1u);
}

// A stand-in extractor: a shell script in a folder of its own.
struct StandIn {
  qiv::testing::TempDir dir;
  std::filesystem::path script;
  // Its initializer uses dir, so dir has to be declared above it; the constructor then puts this
  // path into the script.
  std::filesystem::path pid_file = dir / "pid";
  explicit StandIn(std::string_view body) {
    // The shell's process number is written before the body runs, and a body that starts with exec
    // keeps that number for the program it becomes.
    script = dir.write("extractor", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + std::string(body) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  pid_t pid() const { return static_cast<pid_t>(std::stoi(qiv::testing::read_file(pid_file))); }
  bool started() const {
    // The file exists empty for a moment before echo writes; the closing line feed shows that the
    // whole number is there.
    return std::filesystem::exists(pid_file) && !qiv::testing::read_file(pid_file).empty() &&
           qiv::testing::read_file(pid_file).back() == '\n';
  }
};

// Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody has
// waited for still exists, so true also shows that it was reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

const std::string kSomePdf = make_pdf({"BT /F1 12 Tf 72 700 Td (x) Tj ET"});

TEST(PdfTest, AnExtractorThatCrashesOrFailsIsContained) {
  // It may die before or after the PDF is written to it; both ways the signal in its status gives
  // the general message.
  StandIn crash("kill -SEGV $$");
  EXPECT_EQ(blocks_of(PdfFormat(crash.script).read(kSomePdf)), "!the PDF could not be read");
  StandIn fails("cat > /dev/null\necho 'the PDF is damaged' >&2\nexit 1");
  EXPECT_EQ(blocks_of(PdfFormat(fails.script).read(kSomePdf)), "!the PDF is damaged");
  StandIn silent("exit 3");
  EXPECT_EQ(blocks_of(PdfFormat(silent.script).read(kSomePdf)), "!the PDF could not be read");
  // The empty L line makes two line feeds in a row, so first and second are two paragraphs; the C
  // line is joined to its L line without a break.
  StandIn pages("cat > /dev/null\nprintf 'P\\nLfirst\\nL\\nLsecond\\nP\\nLpart one \\nCand two\\n'");
  EXPECT_EQ(blocks_of(PdfFormat(pages.script).read(kSomePdf)),
            "#6 Page 1 | first | second | #6 Page 2 | part one and two");
  EXPECT_EQ(blocks_of(PdfFormat("/nonexistent/qiv-pdf-text").read(kSomePdf)).substr(0, 44),
            "!the PDF text extractor could not be started");
}

TEST(PdfTest, AnExtractorThatNeverEndsIsKilledAtItsDeadline) {
  // The small PDF fits into the pipe, so feed finishes and the deadline strikes while the output
  // is read.
  StandIn hang("exec sleep 1000");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(blocks_of(PdfFormat(hang.script, 500ms).read(kSomePdf)), "!reading the PDF took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(gone(hang.pid()));
}

TEST(PdfTest, AStopRequestEndsTheReadAtOnce) {
  StandIn hang("exec sleep 1000");
  std::stop_source stop;
  std::string result;
  // The deadline is 600 s away, so an end within 10 s of the request comes from the stop token.
  std::thread reader([&] { result = blocks_of(PdfFormat(hang.script, 600s).read(kSomePdf, stop.get_token())); });
  // The stop is asked for after the script has written its process number, so it meets a running
  // extractor and gone has a number to check.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!hang.started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hang.started());
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(result, "!reading the PDF was stopped");
  EXPECT_TRUE(gone(hang.pid()));
}

TEST(PdfTest, PdfsAreNeverChanged) {
  testing::Project p;
  p.write("doc.pdf", kSomePdf);
  const std::string refusal = "QIV reads PDFs but does not change them; write a new file (a .docx or .md) instead";
  EXPECT_EQ(p.fails("files.edit", Json::object({{"path", "doc.pdf"}, {"edits", Json::object({{"find", "x"}, {"replace", "y"}})}})),
            "tool error: " + refusal);
  EXPECT_EQ(real_pdf().write(TextContent{"x"}).error().text(), refusal);
  EXPECT_EQ(real_pdf().edit(kSomePdf, {}).error().text(), refusal);
  // files.write refuses a PDF before any format sees it.
  EXPECT_EQ(p.fails("files.write", Json::object({{"path", "doc.pdf"}, {"text", "x"}})),
            "tool error: QIV reads doc.pdf but does not write PDFs or images with files.write; a program run with code.run "
            "can make one");
  EXPECT_EQ(p.read("doc.pdf"), kSomePdf);
}

}  // namespace
}  // namespace qiv::files
