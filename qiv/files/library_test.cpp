/*
 * Exercises the library through real files in a temporary project, mainly its refusals. Many cases
 * use files that are missing or hold only a few stub bytes, so the error text reveals which check
 * came first.
 */
#include "qiv/files/library.hpp"

#include <gtest/gtest.h>

#include "qiv/files/project_paths.hpp"
#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

using namespace std::string_literals;

// Gives "ok" for success, so one comparison covers both outcomes and a failure prints the actual
// error.
template <typename T>
std::string error_of(const FileResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(FileLibraryTest, MediaAndTextSources) {
  testing::Project p;
  p.write("a.gif", "GIF89a\x02\0\x03\0"s);
  p.write("d.docx", "PK");
  p.write("n.txt", "text\r\n");
  p.write("m.md", "# m");
  p.write("plan.ifc", "ISO");
  // One byte over the 2 MiB limit for IFC source.
  p.write("huge.ifc", std::string(2'097'153, 'x'));
  p.write("q.xlsx", "PK");
  p.write("huge.md", "");
  // Grows the empty file on disk to one byte past the limit, which avoids building a 64 MiB string
  // in memory.
  std::filesystem::resize_file(p.root / "huge.md", kTextSourceViewBytes + 1);

  auto media = file_media(p.root, "a.gif");
  ASSERT_TRUE(media.has_value()) << media.error().text();
  EXPECT_EQ(media->media_type, "image/gif");
  EXPECT_EQ(media->version, file_version("GIF89a\x02\0\x03\0"s));
  EXPECT_EQ(error_of(file_media(p.root, "d.docx")), "d.docx is a document; it is shown from what it reads as");
  EXPECT_EQ(error_of(file_media(p.root, "n.txt")), "n.txt is a text file; it is shown from what it reads as");
  // A .pdf path passes the check of kinds, so the refusal comes from the read.
  EXPECT_EQ(error_of(file_media(p.root, "missing.pdf")), "there is no file missing.pdf");

  auto source = open_text_source(p.root, "n.txt");
  ASSERT_TRUE(source.has_value());
  // The decoded text has its line ending normalised, while bytes keeps the CR LF of the file.
  EXPECT_EQ(std::get<TextContent>(source->content).text, "text\n");
  EXPECT_EQ(source->bytes, "text\r\n");
  EXPECT_EQ(source->format, "text");
  EXPECT_EQ(error_of(open_text_source(p.root, "m.md")), "ok");
  EXPECT_EQ(error_of(open_text_source(p.root, "plan.ifc")), "ok");
  EXPECT_EQ(error_of(open_text_source(p.root, "huge.ifc")), "Source exceeds the 2 MiB view limit");
  EXPECT_EQ(error_of(open_text_source(p.root, "huge.md")), "Source exceeds the 64 MiB view limit");
  EXPECT_EQ(error_of(open_text_source(p.root, "q.xlsx")), "this file has no editable text source");
}

TEST(FileLibraryTest, RefusalsBeforeTheDisk) {
  testing::Project p;
  // The model file does not exist, so this answer shows that the path is judged before the disk is
  // touched.
  EXPECT_EQ(error_of(edit_file(p.root, "x.stl", {edit::FindReplace{"a", "b"}}, std::nullopt)),
            "Regenerate this model from its source to change it");
  EXPECT_EQ(error_of(write_file(p.root, "x.glb", TextContent{"x"}, std::nullopt)),
            "Generate model files with a program, not text edits");
  // Likewise, the empty list is reported rather than the missing file.
  EXPECT_EQ(error_of(edit_file(p.root, "missing.txt", {}, std::nullopt)), "there are no edits");
  p.write("dir/x", "");
  EXPECT_EQ(error_of(write_file(p.root, "dir", TextContent{"x"}, std::nullopt)), "`dir` is a folder");
  EXPECT_EQ(error_of(parse_file("blob", "\x01\0\x02"s)), "blob is not text or a format QIV reads");
  EXPECT_EQ(error_of(write_file(p.root, "map.geojson", TextContent{"{}"}, std::nullopt)),
            "Map source needs a GeoJSON object");
  // The refused content must leave no file behind.
  EXPECT_FALSE(p.exists("map.geojson"));

  // A stale expected version is refused; a missing file passes any version.
  p.write("v.txt", "one");
  EXPECT_EQ(error_of(write_file(p.root, "v.txt", TextContent{"two"}, "0000000000000000")),
            "v.txt changed since it was read; read it again");
  EXPECT_EQ(error_of(write_file(p.root, "new.txt", TextContent{"two"}, "0000000000000000")), "ok");
  // The refused write must leave the old content in place.
  EXPECT_EQ(p.read("v.txt"), "one");
}

}  // namespace
}  // namespace qiv::files
