// The Format objects of the format table, one shared instance each.
#include <algorithm>
#include <array>

#include "qiv/core/utf8.hpp"

#include "qiv/files/csv.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/file_kinds.hpp"
#include "qiv/files/image.hpp"
#include "qiv/files/library.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/xlsx_read.hpp"
#include "qiv/files/office/xlsx_write.hpp"
#include "qiv/files/pdf.hpp"
#include "qiv/files/text_encoding.hpp"

namespace qiv::files {

namespace {

// Gives each file format one object with the same three operations: bytes to content, bytes plus
// edits to new bytes, and content to new bytes. Most classes only pass the call on to the
// functions for their format; CSV goes through a one-sheet workbook, images refuse changes, and
// maps are checked around the plain text functions. Failures come back as a FileError in the
// result. The objects are constants at namespace scope, and formats() hands out pointers to them.
constexpr std::array<std::string_view, 2> kXlsxExtensions = {"xlsx", "xlsm"};
constexpr std::array<std::string_view, 2> kCsvExtensions = {"csv", "tsv"};
constexpr std::array<std::string_view, 1> kDocxExtensions = {"docx"};
constexpr std::array<std::string_view, 2> kMarkdownExtensions = {"md", "markdown"};
constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg"};
constexpr std::array<std::string_view, 1> kGeojsonExtensions = {"geojson"};

class CsvFormat final : public Format {
 public:
  std::string_view name() const override { return "csv"; }
  // The span points into an array at namespace scope, so it stays valid after the call; a local
  // array would be gone by then.
  std::span<const std::string_view> extensions() const override { return kCsvExtensions; }
  FileKind kind() const override { return FileKind::Sheet; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override {
    // Only the text is kept here. An edit starts again from the bytes and finds the encoding anew.
    const std::string text = eight_bit_decode(bytes).first;
    Workbook workbook;
    workbook.sheets.push_back(csv_parse(text, csv_detect_separator(text), true));
    recalculate_workbook(workbook);
    return workbook;
  }
  FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override {
    // Looks through the whole list before anything is decoded, so one sheet edit among many cell
    // edits refuses them all and none is applied.
    for (const auto& e : edits) {
      if (std::holds_alternative<edit::AddSheet>(e) || std::holds_alternative<edit::DeleteSheet>(e) ||
          std::holds_alternative<edit::RenameSheet>(e)) {
        return std::unexpected(FileError::refused("a CSV file has one sheet; write the workbook as .xlsx to have several"));
      }
    }
    // The encoding, the separator and the kind of line end are all taken from the old bytes and
    // used again for writing, so a tab-separated file does not turn into a comma-separated one
    // because a cell changed.
    auto [text, encoding] = eight_bit_decode(bytes);
    const char separator = csv_detect_separator(text);
    Workbook workbook;
    workbook.sheets.push_back(csv_parse(text, separator, false));
    recalculate_workbook(workbook);
    // Edits change the workbook in memory only; when one fails, its error is returned and the
    // caller's bytes are as they were.
    QIV_TRY(sheet_apply_edits(workbook, edits));
    return eight_bit_encode(csv_write(workbook.sheets.front(), separator, has_crlf(text)), encoding);
  }
  FileResult<std::string> write(const FileContent& content) const override {
    // Text is taken as finished CSV and returned as it stands, without parsing or checking it.
    if (const auto* t = std::get_if<TextContent>(&content)) return t->text;
    const auto* w = std::get_if<Workbook>(&content);
    if (!w) return std::unexpected(FileError::refused("a CSV file takes rows"));
    // Must come before front() below, which is undefined on an empty vector. A workbook without
    // sheets gives an empty file.
    if (w->sheets.empty()) return std::string();
    if (w->sheets.size() > 1) return std::unexpected(FileError::refused("a CSV file has one sheet; use .xlsx for several"));
    // There are no earlier bytes to take a style from, so the separator is a comma and the CRLF
    // flag is off.
    return csv_write(w->sheets.front(), ',', false);
  }
};

// Workbooks are read with their sheets, values, formulas and number formats,
// changed inside their own package and created from a blank template.
class XlsxFormat final : public Format {
 public:
  std::string_view name() const override { return "xlsx"; }
  std::span<const std::string_view> extensions() const override { return kXlsxExtensions; }
  FileKind kind() const override { return FileKind::Sheet; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override { return xlsx_format_read(bytes); }
  FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override {
    return xlsx_edit(bytes, edits);
  }
  FileResult<std::string> write(const FileContent& content) const override { return xlsx_format_create(content); }
};

// Word documents are read into blocks, edited inside their own package
// (untouched blocks keep their bytes) and created from a blank template.
class DocxFormat final : public Format {
 public:
  std::string_view name() const override { return "docx"; }
  std::span<const std::string_view> extensions() const override { return kDocxExtensions; }
  FileKind kind() const override { return FileKind::Document; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override { return docx_format_read(bytes); }
  FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override {
    return docx_edit(bytes, edits);
  }
  FileResult<std::string> write(const FileContent& content) const override { return docx_format_create(content); }
};

class MarkdownFormat final : public Format {
 public:
  std::string_view name() const override { return "markdown"; }
  std::span<const std::string_view> extensions() const override { return kMarkdownExtensions; }
  FileKind kind() const override { return FileKind::Markdown; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override {
    auto decoded = QIV_TRY(text_decode(bytes));
    // Only the text goes into the content; an edit gets the file's bytes again and does not depend
    // on what was read here.
    return TextContent{std::move(decoded.text)};
  }
  FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override {
    return text_edit(bytes, edits);
  }
  FileResult<std::string> write(const FileContent& content) const override { return text_write(content); }
};

class ImageFormat final : public Format {
 public:
  std::string_view name() const override { return "image"; }
  std::span<const std::string_view> extensions() const override { return kImageExtensions; }
  FileKind kind() const override { return FileKind::Image; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override { return FileContent(QIV_TRY(image_read(bytes))); }
  // Refuses whatever it is given, even an empty list of edits.
  FileResult<std::string> edit(std::string_view, const std::vector<Edit>&) const override { return refuse(); }
  FileResult<std::string> write(const FileContent&) const override { return refuse(); }

 private:
  static FileResult<std::string> refuse() {
    return std::unexpected(
        FileError::refused("QIV shows images but does not change them; make a new one (code.run can draw one)"));
  }
};

// A map file stays its source text, and only a GeoJSON object passes, so
// neither a read nor a change can leave a broken map behind.
class GeojsonFormat final : public Format {
 public:
  std::string_view name() const override { return "geojson"; }
  std::span<const std::string_view> extensions() const override { return kGeojsonExtensions; }
  FileKind kind() const override { return FileKind::Map; }
  FileResult<FileContent> read(std::string_view bytes, std::stop_token) const override {
    // Checked before decoding, so a map in another encoding is refused and not converted.
    QIV_TRY(check(bytes));
    auto decoded = QIV_TRY(text_decode(bytes));
    return TextContent{std::move(decoded.text)};
  }
  FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override {
    std::string changed = QIV_TRY(text_edit(bytes, edits));
    // The check is on the result, not on the input: an edit that breaks the JSON returns an error
    // and no bytes, while one that repairs a broken map can pass.
    QIV_TRY(check(changed));
    return changed;
  }
  FileResult<std::string> write(const FileContent& content) const override {
    std::string bytes = QIV_TRY(text_write(content));
    // Content that text_write accepts can still be no map, so the finished bytes are checked
    // before they are handed out.
    QIV_TRY(check(bytes));
    return bytes;
  }

 private:
  // Looks at the outermost object only: {"type":"Feature"} passes without a geometry, while
  // {"type":"Topology"} is valid JSON and still refused. Names are compared exactly, including
  // upper and lower case.
  static FileResult<void> check(std::string_view bytes) {
    static constexpr std::array<std::string_view, 9> kTypes = {
        "Point",   "MultiPoint",   "LineString",         "MultiLineString",  "Polygon",
        "MultiPolygon", "GeometryCollection", "Feature", "FeatureCollection"};
    std::optional<Json> json;
    // Invalid UTF-8 and invalid JSON both leave `json` empty and so end in the same message.
    if (utf8::is_valid(bytes)) {
      if (auto parsed = parse_json(bytes)) json = std::move(*parsed);
    }
    if (!json) return std::unexpected(FileError::unreadable("Map source must be UTF-8 JSON"));
    // The key is looked up only once the value is known to be an object that has it; an array or a
    // missing key gives a null pointer, which the next test refuses.
    const Json* type = json->is_object() && json->contains("type") ? &(*json)["type"] : nullptr;
    // The order matters: the pointer is tested before it is used, and the value must be a string
    // before it is read as one.
    if (!type || !type->is_string() ||
        std::find(kTypes.begin(), kTypes.end(), type->get<std::string>()) == kTypes.end()) {
      return std::unexpected(FileError::unreadable("Map source needs a GeoJSON object"));
    }
    return {};
  }
};

const XlsxFormat kXlsx;
const DocxFormat kDocx;
// The extractor is looked up while the program's static objects are set up, not at the first PDF.
// Static initialisers in other source files must therefore not use these objects, since the order
// between files is not fixed.
const PdfFormat kPdf(pdf_extractor_beside_program());
const GeojsonFormat kGeojson;
const CsvFormat kCsv;
const MarkdownFormat kMarkdown;
const ImageFormat kImage;

// A new format needs its object above, its pointer here and a higher count. A pointer too many
// does not compile, but a count too high leaves null pointers at the end.
const std::array<const Format*, 7> kFormats = {&kXlsx, &kCsv, &kDocx, &kMarkdown, &kPdf, &kImage, &kGeojson};

}  // namespace

// The span and the objects behind it last as long as the program; callers own nothing and must not
// delete them.
std::span<const Format* const> formats() { return kFormats; }

}  // namespace qiv::files
