/*
 * Checks that packages survive opening and writing, that damaged or oversized archives are
 * refused, and that text edits of relationships and content types leave the surrounding text
 * alone. Archives come either from raw_archive, which drives libzip directly, or from
 * package_write, so the reader is also tried on input the writer does not make. compressed_entry
 * looks beneath the unpacked parts at the deflated bytes, which is how a copied part is told from
 * one deflated again. The tests share no state.
 */
#include "qiv/files/office/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qiv/testing/temp_dir.hpp"

#include "qiv/files/office/office_test_support.hpp"

namespace qiv::files {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An archive built by libzip directly, with entries the writer never makes
// (folders), stored as given.
std::string raw_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive gives up its reference to the sink. This extra one keeps the buffer alive
  // to be read afterwards, and zip_source_free drops it.
  zip_source_keep(sink);
  zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      // zip_dir_add puts the closing slash on the name itself, so it is cut off here.
      zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), 0);
    } else {
      // The source refers to the caller's bytes without copying them, so the entries must stay
      // unchanged until zip_close has read them.
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, bytes.data(), bytes.size(), 0), 0);
    }
  }
  // libzip compresses and writes the entries only now, so the sink has no size or content to ask
  // for before this call.
  zip_close(archive);
  zip_stat_t stat;
  zip_source_stat(sink, &stat);
  zip_source_open(sink);
  std::string out(static_cast<std::size_t>(stat.size), '\0');
  zip_source_read(sink, out.data(), out.size());
  zip_source_close(sink);
  zip_source_free(sink);
  zip_error_fini(&error);
  return out;
}

std::vector<std::string> names(const Package& package) {
  std::vector<std::string> out;
  for (const auto& p : package) out.push_back(p.name);
  return out;
}

// The compressed bytes of the named entry as the archive holds them.
std::string compressed_entry(const std::string& bytes, const std::string& name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  // An unreadable archive gives this marker, while an entry that is not found gives an empty
  // string.
  if (!archive) return "(not an archive)";
  std::string out;
  // With ZIP_FL_COMPRESSED libzip hands out the stored bytes without inflating them.
  if (zip_file_t* file = zip_fopen(archive, name.c_str(), ZIP_FL_COMPRESSED)) {
    char chunk[4096];
    // zip_fread returns 0 at the end and -1 on an error, and either ends the loop.
    for (zip_int64_t got; (got = zip_fread(file, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
    zip_fclose(file);
  }
  // Discarding closes the archive without writing anything back and releases its source too.
  zip_discard(archive);
  return out;
}

// Rows of numbered cells: text that deflates differently at libzip's own
// level 9 (what raw_archive writes) and at the writer's level.
std::string sheet_text(int rows) {
  std::string text;
  for (int r = 1; r <= rows; ++r) {
    text += "<row r=\"" + std::to_string(r) + "\">";
    // Twenty cells, columns A to T. Row 300 starts with 300 * 31 % 1000 = 300 and ends with 319.
    for (int c = 0; c < 20; ++c) text += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(r) +
                                          "\"><v>" + std::to_string((r * 31 + c) % 1000) + "</v></c>";
    text += "</row>";
  }
  return text;
}

// Writing an opened package again copies the compressed bytes of a part that
// still holds what it was opened with; a part put anew, or whose bytes were
// changed in place, is deflated from its present bytes.
TEST(Package, UnchangedPartsKeepTheirCompressedBytes) {
  // Different row counts give each part its own content, so a mix-up between parts would show.
  const std::string kept = sheet_text(300), put = sheet_text(301), changed = sheet_text(302);
  const std::string original =
      raw_archive({{"[Content_Types].xml", "<Types/>"}, {"kept.xml", kept}, {"put.xml", put}, {"changed.xml", changed}});
  auto opened = package_open(original);
  ASSERT_TRUE(opened) << opened.error();
  const auto fresh = package_write({{"kept.xml", kept}});
  ASSERT_TRUE(fresh) << fresh.error();
  // Otherwise a copy and a new deflate could not be told apart.
  ASSERT_NE(compressed_entry(*fresh, "kept.xml"), compressed_entry(original, "kept.xml"));

  // Replacing keeps the part's position, so changed.xml is still at index 3 for the next line.
  package_part_put(*opened, "put.xml", sheet_text(10));
  (*opened)[3].bytes = sheet_text(11);  // changed.xml, not through package_part_put
  const auto written = package_write(*opened);
  ASSERT_TRUE(written) << written.error();
  // Equal compressed bytes prove a copy, because the check above showed that a new deflate of the
  // same text comes out different.
  EXPECT_EQ(compressed_entry(*written, "kept.xml"), compressed_entry(original, "kept.xml"));
  const auto reopened = package_open(*written);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(package_part_find(*reopened, "kept.xml")->bytes, kept);
  EXPECT_EQ(package_part_find(*reopened, "put.xml")->bytes, sheet_text(10));
  EXPECT_EQ(package_part_find(*reopened, "changed.xml")->bytes, sheet_text(11));
  // Written again from what was read, every part is copied as it stands.
  const auto again = package_write(*reopened);
  ASSERT_TRUE(again) << again.error();
  for (const char* name : {"[Content_Types].xml", "kept.xml", "put.xml", "changed.xml"}) {
    EXPECT_EQ(compressed_entry(*again, name), compressed_entry(*written, name)) << name;
  }
}

TEST(Package, OpensInArchiveOrderWithoutFolders) {
  const auto opened = package_open(raw_archive({{"xl/", ""}, {"b.xml", "<b/>"}, {"a.xml", "<a/>"}}));
  ASSERT_TRUE(opened) << opened.error();
  // The folder entry is gone, and b.xml stays ahead of a.xml, so the parts are not sorted by name.
  EXPECT_EQ(names(*opened), (std::vector<std::string>{"b.xml", "a.xml"}));
  EXPECT_EQ((*opened)[1].bytes, "<a/>");
}

TEST(Package, RefusesWhatIsNotAnArchiveOrIsDamaged) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("plain text, no archive")}) {
    const auto opened = package_open(bytes);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), StartsWith("not an Office file ("));
  }
  std::string content;
  // A small generator of scattered letters (it begins "aq") that wraps around in unsigned
  // arithmetic. Such text deflates poorly, so the compressed data reaches well past the bytes 200
  // to 399 that are broken below.
  for (unsigned x = 1; content.size() < 8000; x = x * 1103515245u + 12345u) content += static_cast<char>('a' + (x >> 16) % 26);
  std::string archive = raw_archive({{"a.xml", content}});
  // Break the compressed data of the one entry, which starts after the
  // 30-byte local header and the 5-byte name.
  for (std::size_t i = 200; i < 400; ++i) archive[i] = static_cast<char>(archive[i] ^ 0x5a);
  const auto opened = package_open(archive);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("a damaged part ("));
}

TEST(Package, StopsReadingAtTheLimitsWhateverTheArchiveDeclares) {
  const std::string archive = raw_archive({{"a.xml", std::string(3000, 'a')}, {"b.xml", std::string(3000, 'b')}});
  struct Case {
    PackageLimits limits;
    std::string error;
  };
  // In the first case a.xml alone passes the 2048 bytes for one part. In the second each part fits
  // in 4096, but 3000 + 3000 passes the total of 5000, so the error names b.xml, the part being
  // read when the sum went over.
  const Case cases[] = {
      {{2048, 1 << 20}, "a damaged part (a.xml unpacks to more than 2048 bytes)"},
      {{4096, 5000}, "a damaged part (b.xml unpacks to more than 5000 bytes)"},
  };
  for (const auto& c : cases) {
    const auto opened = package_open(archive, c.limits);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  // Both bounds are inclusive: parts of exactly 3000 bytes and a total of exactly 6000 still open.
  EXPECT_TRUE(package_open(archive, {3000, 6000}));
}

TEST(Package, AZipBombIsRefusedAtTheDefaultLimit) {
  // About 100 KiB of archive that inflates to 101 MiB.
  const Package bomb = {{"xl/worksheets/sheet1.xml", std::string((std::size_t{101} << 20), '\0')}};
  const auto bytes = package_write(bomb);
  ASSERT_TRUE(bytes) << bytes.error();
  // Shows that the size of the archive itself gives no hint of what it unpacks to.
  EXPECT_LT(bytes->size(), std::size_t{1} << 20);
  const auto opened = package_open(*bytes);
  ASSERT_FALSE(opened);
  // The default bound for one part is 100 << 20 = 104857600 bytes, 1 MiB less than this part
  // holds.
  EXPECT_EQ(opened.error(), "a damaged part (xl/worksheets/sheet1.xml unpacks to more than 104857600 bytes)");
}

TEST(Package, WritesContentTypesFirstDeflatedAt1980WithFileMode) {
  // [Content_Types].xml is placed second on purpose: it has to move to the front while a.xml and
  // b.xml keep their order.
  const Package package = {{"a.xml", "<a/>"}, {"[Content_Types].xml", "<Types/>"}, {"b.xml", std::string(500, 'b')}};
  const auto bytes = package_write(package);
  ASSERT_TRUE(bytes) << bytes.error();
  const auto reopened = package_open(*bytes);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(names(*reopened), (std::vector<std::string>{"[Content_Types].xml", "a.xml", "b.xml"}));
  EXPECT_EQ((*reopened)[2].bytes, std::string(500, 'b'));

  qiv::testing::TempDir dir;
  const auto path = dir.write("p.zip", *bytes);
  // ZIP's own time field has no zone, so midnight must be listed as midnight here as well, whereas
  // a time kept in UTC would be shifted. Error output is joined in so that the last check can
  // print it.
  const std::string listing = qiv::files::testing::run_command("TZ=America/New_York zipinfo " + path.string() + " 2>&1");
  std::size_t entries = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // zipinfo starts the line of a regular file with its mode, "-rw-...", so this passes over the
    // heading and the totals.
    if (!line.starts_with("-")) continue;
    ++entries;
    EXPECT_THAT(line, StartsWith("-rw-r--r--"));
    // defN: deflated at the normal level (defX would be libzip's own 9).
    EXPECT_THAT(line, ::testing::ContainsRegex(" defN 80-Jan-01 00:00 "));
  }
  // Without this count a listing with no entry lines would pass, as the loop would have checked
  // nothing.
  EXPECT_EQ(entries, 3u) << listing;
}

TEST(Package, WritingTwoPartsOfOneNameFails) {
  EXPECT_FALSE(package_write({{"a.xml", "1"}, {"a.xml", "2"}}));
}

TEST(Package, PartTexts) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  const Package package = {{"a.xml", "<a/>"}, {"bad.xml", "\xff"}};
  EXPECT_EQ(package_part_text(package, "a.xml").value(), "<a/>");
  EXPECT_EQ(package_part_text(package, "x.xml").error(), "the file has no x.xml");
  EXPECT_EQ(package_part_text(package, "bad.xml").error(), "bad.xml is not UTF-8");
  // The optional form folds both failures, a missing part and a badly encoded one, into none.
  EXPECT_FALSE(package_part_text_opt(package, "x.xml"));
  EXPECT_FALSE(package_part_text_opt(package, "bad.xml"));
  EXPECT_EQ(package_part_text_opt(package, "a.xml"), "<a/>");
}

TEST(Package, Relationships) {
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Type="t/a" Target="a.xml"/><Relationship Id="rId3" Target="b.xml"/>)"
      R"(<Relationship Id="R5" Type="t"/><x:Relationship Id="R6" Target="c&amp;d.xml"></x:Relationship></Relationships>)";
  const auto parsed = rels_parse(rels);
  // Of the four elements R5 is left out for want of a Target, while rId3 stays with an empty type.
  // The prefixed x:Relationship counts as well, with its target unescaped.
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1].rel_type, "");
  EXPECT_EQ(parsed[2].target, "c&d.xml");
  // The lowest free number is taken, so the gap between rId1 and rId3 is filled.
  EXPECT_EQ(rels_next_id(rels), "rId2");
  EXPECT_EQ(rels_next_id("<Relationships/>"), "rId1");
  // An element with a separate end tag is cut out whole, end tag included.
  EXPECT_EQ(rels_remove(rels, "R6"),
            R"(<Relationships><Relationship Id="rId1" Type="t/a" Target="a.xml"/><Relationship Id="rId3" Target="b.xml"/>)"
            R"(<Relationship Id="R5" Type="t"/></Relationships>)");
  EXPECT_EQ(rels_remove(rels, "rId9"), rels);
  EXPECT_EQ(rels_remove(rels, "rId1").find("rId1"), std::string::npos);
}

TEST(Package, TargetsAndRelationshipParts) {
  struct Case {
    std::string_view source, target, part;
  };
  // In order: a step up from the source's folder, a target from the package root, the package
  // itself as source, steps that stop at the root, and "." or empty segments that drop out.
  const Case cases[] = {
      {"xl/worksheets/sheet1.xml", "../drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
      {"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml"},
      {"", "word/document.xml", "word/document.xml"},
      {"a/b.xml", "../../x.xml", "x.xml"},
      {"xl/workbook.xml", ".//worksheets/./s.xml", "xl/worksheets/s.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_resolve_target(c.source, c.target), c.part) << c.target;
  // A part at the root gets its _rels folder there too, with no slash in front.
  EXPECT_EQ(rels_part_name("[Content_Types].xml"), "_rels/[Content_Types].xml.rels");
  EXPECT_EQ(rels_part_name("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
}

TEST(Package, ContentTypeOverrides) {
  const std::string types = "<Types><Default Extension=\"xml\" ContentType=\"y\"/></Types>";
  const std::string once = content_types_add_override(types, "a.xml", "x");
  EXPECT_EQ(once, "<Types><Default Extension=\"xml\" ContentType=\"y\"/><Override PartName=\"/a.xml\" ContentType=\"x\"/></Types>");
  // Adding the same override again changes nothing, so callers may repeat it.
  EXPECT_EQ(content_types_add_override(once, "a.xml", "x"), once);
  // With no closing tag there is no place to insert, and the text comes back as it was.
  EXPECT_EQ(content_types_add_override("<Types>", "a.xml", "x"), "<Types>");
  EXPECT_EQ(content_types_remove_override(
                "<Types><Override PartName=\"/a.xml\" ContentType=\"x\"/><Default Extension=\"xml\" ContentType=\"y\"/></Types>",
                "a.xml"),
            "<Types><Default Extension=\"xml\" ContentType=\"y\"/></Types>");
  EXPECT_EQ(content_types_remove_override(types, "b.xml"), types);
  EXPECT_EQ(xml_insert_before_close("<Types></Types><Types></Types>", "Types", "X"), "<Types></Types><Types>X</Types>");
  // A self-closing element has no closing tag to insert before.
  EXPECT_FALSE(xml_insert_before_close("<Types/>", "Types", "X"));
}

}  // namespace
}  // namespace qiv::files
