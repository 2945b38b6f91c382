/*
 * Follows a picture record from its JSON form to its use: reading and writing TaskImage, loading
 * files again against their records, and making records at intake. The file tests share a fixture
 * that builds a project folder with pictures, links, a FIFO and a text file, and puts one more
 * picture beside it. Expected records are computed from bytes in memory, so a case can pair a path
 * with a record its file does not match. Refusals are compared by their exact text.
 */
#include "qiv/orchestrate/records/task_image.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::parse_and_read;
using testing::parse_and_read_error;
using testing::read_error;

// A row that reads well is written out again, so its result has the order path, sha256, size
// whatever the input order. Unknown members are dropped, and the last of a repeated member wins:
// "a.png" then "b.png" gives "b.png". Reading checks types and not contents, which is why "s"
// passes as a digest.
TEST(TaskImageForm, ReadCases) {
  struct Case {
    std::string text;
    std::string result;  // the written form, or the error
  };
  const std::string digest(64, 'a');
  const Case cases[] = {
      {R"({"size":3,"sha256":"s","path":"a.png"})", R"({"path":"a.png","sha256":"s","size":3})"},
      {R"({"path":"a.png","sha256":"s","size":3,"note":[1,{"x":2}]})", R"({"path":"a.png","sha256":"s","size":3})"},
      {R"({"path":"a.png","path":"b.png","sha256":"s","size":0})", R"({"path":"b.png","sha256":"s","size":0})"},
      {R"(["a.png","s",3])", R"({"path":"a.png","sha256":"s","size":3})"},
      {R"({"path":"a.png","sha256":"s"})", "missing field `size`"},
      {"{}", "missing field `path`"},
      {R"({"sha256":"s","size":3})", "missing field `path`"},
      {R"({"path":"a","sha256":"s","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","sha256":"s","size":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"path":"a","sha256":"s","size":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"path":null,"sha256":"s","size":1})", "invalid type: null, expected a string"},
      {R"(["a.png","s"])", "invalid length 2, expected struct TaskImage with 3 elements"},
      {R"(["a.png","s",3,4])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct TaskImage"},
  };
  for (const auto& c : cases) {
    const auto read = rec::read<TaskImage>(json(c.text));
    EXPECT_EQ(read ? rec::write_text(*read) : read.error().message, c.result) << c.text;
  }
  // A list must be an array: null is an error and does not stand for an empty list.
  EXPECT_EQ(parse_and_read_error<std::vector<TaskImage>>("null"), "invalid type: null, expected a sequence");
  EXPECT_TRUE(parse_and_read<std::vector<TaskImage>>("[]").empty());
}

// Only the first bytes make these count as pictures; the bodies are filler that tells the files
// apart.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kGif = "GIF89a gif body";
const std::string kJpeg = "\xff\xd8\xff\xe0 jpeg body";
// The length 16 is needed because the literal holds zero bytes; without it the string would stop
// after its first 5 bytes.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp body";

// Makes a record from `bytes` without touching a file. Passing bytes other than those at `path`
// gives a record that must be refused.
TaskImage record_of(std::string path, std::string_view bytes) {
  return TaskImage{.path = std::move(path), .sha256 = sha256_hex(bytes), .size = bytes.size()};
}

// Google Test builds a new fixture object for each test, so files one test adds to the project are
// not seen through another's `project_`.
class PictureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_ / "project";
    fs::create_directories(project_ / "pics");
    tmp_.write("project/pics/a.png", kPng);
    tmp_.write("project/b.gif", kGif);
    tmp_.write("project/c.jpg", kJpeg);
    tmp_.write("project/d.webp", kWebp);
    tmp_.write("project/notes.png", "just text");
    tmp_.write("outside.png", kPng);
    // Both links point inside the project, so loading refuses them for being links and not for
    // where they lead.
    fs::create_symlink(project_ / "pics/a.png", project_ / "link.png");
    fs::create_symlink(project_ / "pics", project_ / "linkdir");
    // Opened for reading without O_NONBLOCK, this FIFO would hang the test, as nothing writes to
    // it. The assertion is fatal, so the test body does not run if the FIFO cannot be made.
    ASSERT_EQ(::mkfifo((project_ / "pipe.png").c_str(), 0600), 0);
  }

  // Folds both outcomes into one string, so an unexpected success shows up as "(loaded)" in the
  // comparison.
  std::string load_error(std::vector<TaskImage> images) {
    auto loaded = load_task_images(project_, "the project folder", images);
    return loaded ? std::string("(loaded)") : loaded.error().message;
  }

  qiv::testing::TempDir tmp_;
  fs::path project_;
};

TEST_F(PictureFiles, LoadsEachPictureWithItsTypeAndBytes) {
  // The last two paths are reduced before opening: "pics/../pics//a.png" adds pics, takes it back,
  // adds it again, skips the empty name and ends as pics, a.png. The result still carries the path
  // as recorded.
  const std::vector<TaskImage> images = {record_of("pics/a.png", kPng), record_of("b.gif", kGif),
                                         record_of("c.jpg", kJpeg), record_of("./d.webp", kWebp),
                                         record_of("pics/../pics//a.png", kPng)};
  const auto loaded = load_task_images(project_, "the project folder", images);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 5u);
  const std::string types[] = {"image/png", "image/gif", "image/jpeg", "image/webp", "image/png"};
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    EXPECT_EQ((*loaded)[i].media_type, types[i]);
    EXPECT_EQ((*loaded)[i].path, images[i].path);
    EXPECT_EQ((*loaded)[i].sha256, images[i].sha256);
    EXPECT_EQ((*loaded)[i].bytes.size(), images[i].size);
  }
  EXPECT_EQ((*loaded)[0].bytes, kPng);
}

TEST_F(PictureFiles, RefusedPictures) {
  auto not_in = [](std::string path) { return "The picture " + path + " is not in the project folder."; };
  auto changed = [](std::string path) { return "The picture " + path + " changed or was removed after it was sent."; };
  // Digests are compared as text and sha256_hex writes lower case, so the same digest in upper
  // case counts as different.
  TaskImage upper = record_of("pics/a.png", kPng);
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest still matches here, so the byte count alone must refuse the picture.
  TaskImage longer = record_of("pics/a.png", kPng);
  longer.size += 1;
  struct Case {
    TaskImage image;
    std::string error;
  };
  // The not_in rows fail in open_below: "pics/.." leaves no name at all, "pics/../../outside.png"
  // has nothing left for its second "..", and "pics" opens but is no regular file. The changed
  // rows open and fail a later check. notes.png matches its record yet is no picture, and b.gif
  // holds 15 bytes against the 16 recorded.
  const Case cases[] = {
      {record_of("missing.png", kPng), not_in("missing.png")},
      {record_of("link.png", kPng), not_in("link.png")},
      {record_of("linkdir/a.png", kPng), not_in("linkdir/a.png")},
      {record_of("../outside.png", kPng), not_in("../outside.png")},
      {record_of("pics/../../outside.png", kPng), not_in("pics/../../outside.png")},
      {record_of((project_ / "pics/a.png").string(), kPng), not_in((project_ / "pics/a.png").string())},
      {record_of("pics", kPng), not_in("pics")},
      {record_of("pics/..", kPng), not_in("pics/..")},
      {record_of("", kPng), not_in("")},
      {record_of("pipe.png", kPng), not_in("pipe.png")},
      {record_of("b.gif/x.png", kPng), not_in("b.gif/x.png")},
      {record_of("notes.png", "just text"), changed("notes.png")},
      {upper, changed("pics/a.png")},
      {longer, changed("pics/a.png")},
      {record_of("b.gif", kPng), changed("b.gif")},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error({c.image}), c.error) << c.image.path;
}

// link.png would be refused too, but the error names missing.png because it comes first in the
// list; b.gif, already loaded, is not returned.
TEST_F(PictureFiles, TheFirstRefusedPictureEndsTheLoading) {
  EXPECT_EQ(load_error({record_of("b.gif", kGif), record_of("missing.png", kPng), record_of("link.png", kPng)}),
            "The picture missing.png is not in the project folder.");
  // A folder that cannot be opened is reported through the first picture, in the caller's own
  // words for the folder.
  const auto loaded = load_task_images(project_ / "nowhere", "the task's folder", std::vector{record_of("b.gif", kGif)});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "The picture b.gif is not in the task's folder.");
}

TEST_F(PictureFiles, TheLoadersSizeLimitsHold) {
  // Padding keeps the first bytes, so the file still counts as a PNG and size is the only thing
  // under test.
  std::string big = kPng;
  big.resize(files::kMessagePictureBytes, 'x');
  tmp_.write("project/big.png", big);
  std::string too_big = big + "x";
  tmp_.write("project/too_big.png", too_big);

  // The record matches the file, so the measured size alone refuses it, before any byte is read. A
  // file that is too large gets the same text as one that changed.
  EXPECT_EQ(load_error({record_of("too_big.png", too_big)}),
            "The picture too_big.png changed or was removed after it was sent.");
  // Five pictures at the limit stay under the total; a sixth goes over it.
  std::vector<TaskImage> five(5, record_of("big.png", big));
  // With the limits named in the intake texts this is 5 x 3.5 = 17.5 MB, and six make 21 MB
  // against 20 MB. A repeated file counts each time.
  EXPECT_EQ(load_error(five), "(loaded)");
  five.push_back(record_of("big.png", big));
  EXPECT_EQ(load_error(five), "The picture big.png changed or was removed after it was sent.");
}

TEST_F(PictureFiles, IntakeReadsEachPictureOnceIntoItsRecord) {
  std::string big = kPng;
  big.resize(files::kMessagePictureBytes, 'x');
  tmp_.write("project/big.png", big);
  tmp_.write("project/too_big.png", big + "x");
  // A picture the files module shows but a message does not carry.
  tmp_.write("project/drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // Returns the written records joined in request order, or the error text.
  auto intake = [&](std::vector<std::string> paths) -> std::string {
    auto read = read_task_pictures(project_, paths);
    if (!read) return read.error().message;
    std::string out;
    for (const auto& image : *read) out += rec::write_text(image);
    return out;
  };
  EXPECT_EQ(intake({"pics/a.png", "c.jpg"}),
            rec::write_text(record_of("pics/a.png", kPng)) + rec::write_text(record_of("c.jpg", kJpeg)));
  EXPECT_EQ(intake({}), "");
  // A link that stays inside the folder is resolved to the file it names.
  EXPECT_EQ(intake({"link.png"}), rec::write_text(record_of("link.png", kPng)));
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // read_task_pictures passes on the files module's texts, so a rewording there breaks these rows.
  // Nine small files fail on their number alone, while six big ones are within the 8 allowed and
  // fail on their total.
  const Case cases[] = {
      {std::vector<std::string>(9, "b.gif"), "at most 8 images go with one message"},
      {{"missing.png"}, "there is no file missing.png"},
      {{"../outside.png"}, "`../outside.png` is outside the project folder; use a path relative to it"},
      {{"pipe.png"}, "`pipe.png` is not a file"},
      {{"pics"}, "pics is not a PNG, JPEG, GIF or WebP image"},
      {{"notes.png"}, "not an image QIV shows"},
      {{"drawing.png"}, "drawing.png is not a PNG, JPEG, GIF or WebP image"},
      {{"too_big.png"}, "too_big.png is larger than 3.5 MB; make it smaller"},
      {std::vector<std::string>(6, "big.png"), "the images are larger than 20 MB together; send fewer"},
  };
  // The label takes the first path, so each row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(intake(c.paths), c.error) << c.paths.front();
  // A path named five times gives five equal records; repeats are not merged.
  std::string five;
  for (int i = 0; i < 5; ++i) five += rec::write_text(record_of("big.png", big));
  EXPECT_EQ(intake(std::vector<std::string>(5, "big.png")), five) << "five at the limit stay under the total";
}

}  // namespace
}  // namespace qiv::orchestrate
