/*
 * Checks image_read against small handmade headers and message_pictures_load against files in a
 * temporary project. The header cases are cut just below and at the length where a size becomes
 * readable. The message cases do the same for the byte limits, and compare whole refusal texts, so
 * a change of wording or of the order of checks shows up here.
 */
#include "qiv/files/image.hpp"

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

using namespace std::string_literals;

// Folds a result into one string so that a table row can state it: "!" and the error text, or the
// media type and then the size if there is one. Only the width is tested before both are read,
// which relies on image_read setting the two together.
std::string describe(const std::string& bytes) {
  auto r = image_read(bytes);
  if (!r) return "!" + r.error().text();
  std::string out = r->media_type;
  if (r->width) out += " " + std::to_string(*r->width) + "x" + std::to_string(*r->height);
  return out;
}

TEST(ImageTest, HeadersTable) {
  const std::string png_sig = "\x89PNG\r\n\x1A\n"s;
  // Exactly 24 bytes, the least that yields a size: 00 00 02 80 is 640 and 00 00 01 E0 is 480. The
  // s suffix keeps the zero bytes, which a plain literal would end at.
  const std::string ihdr = png_sig + "\0\0\0\x0DIHDR\0\0\x02\x80\0\0\x01\xE0"s;
  // SOI, an APP0 segment of 16 bytes, a DHT segment, then a frame header.
  const std::string app0 = "\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s;
  // Its marker C4 sits among the frame markers, so this segment proves that the walk skips it
  // rather than taking a size from it.
  const std::string dht = "\xFF\xC4\0\x04\0\0"s;
  // The height 01 E0 comes before the width 02 80, so swapping the two reads would give 480x640
  // and fail.
  auto frame = [](char marker) { return "\xFF"s + marker + "\0\x11\x08\x01\xE0\x02\x80\x03"s + std::string(12, '\0'); };
  struct Case {
    std::string bytes, expect;
  };
  // The 23-byte PNG, the 10-byte JPEG and the 9-byte GIF each stop short of a readable size, yet
  // keep their type.
  const std::vector<Case> cases = {
      {ihdr, "image/png 640x480"},
      {ihdr.substr(0, 23), "image/png"},
      {"\xFF\xD8"s + app0 + frame('\xC0'), "image/jpeg 640x480"},
      {"\xFF\xD8"s + app0 + dht + frame('\xC2'), "image/jpeg 640x480"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x40\x01\xF0"s, "image/gif"},
      {"GIF89a\x40\x01\xF0\0"s, "image/gif 320x240"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"<?xml?><svg width='1'/>", "image/svg+xml"},
      {"<SVG/>", "!not an image QIV shows"},
      {"GI", "!not an image QIV shows"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.bytes), c.expect) << c.expect;
  // The tag starts right after the 4,096 bytes searched, so it must not be found.
  std::string late(4'096, ' ');
  late += "<svg/>";
  EXPECT_EQ(describe(late), "!not an image QIV shows");
  // A .png file holding JPEG bytes is a JPEG: the bytes decide.
  const Format* image = format_for_path("photo.png");
  auto content = image->read("\xFF\xD8\xFF\xE0\0\x10JFIF"s);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(std::get<ImageContent>(*content).media_type, "image/jpeg");
  EXPECT_EQ(image->write(TextContent{}).error().text(),
            "QIV shows images but does not change them; make a new one (code.run can draw one)");
}

TEST(MessagePicturesTest, LimitsAndRefusals) {
  testing::Project p;
  const std::string gif = "GIF89a\x01\0\x01\0"s;
  p.write("a.gif", gif);
  p.write("b.gif", gif);
  // The signature counts towards the size, so this file is exactly at the limit and the next one a
  // single byte over. Zeros after the signature still pass as a PNG, only without a size.
  p.write("exact.png", "\x89PNG\r\n\x1A\n"s + std::string(3'500'000 - 8, '\0'));
  p.write("over.png", "\x89PNG\r\n\x1A\n"s + std::string(3'500'001 - 8, '\0'));
  p.write("icon.svg", "<svg/>");
  p.write("data.csv", "a");
  // Writing a file inside it makes folder.png a folder whose name passes the extension check.
  p.write("folder.png/x", "");
  // Each is under the limit for one picture; five make 17,000,000 bytes and the sixth brings
  // 20,400,000, over the limit for all together.
  for (int i = 0; i < 6; ++i) p.write("big" + std::to_string(i) + ".png", "\x89PNG\r\n\x1A\n"s + std::string(3'400'000 - 8, '\0'));

  auto two = message_pictures_load(p.root, {"a.gif", "./b.gif"});
  ASSERT_TRUE(two.has_value()) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].path, "./b.gif");
  EXPECT_EQ((*two)[1].media_type, "image/gif");
  EXPECT_EQ((*two)[0].sha256, (*two)[1].sha256);
  EXPECT_EQ((*two)[0].sha256, sha256_hex(gif));
  EXPECT_EQ((*two)[0].size, gif.size());
  EXPECT_TRUE(message_pictures_load(p.root, {"exact.png"}).has_value());

  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // Repeated paths count separately, so nine times a.gif is refused. model.glb is never created:
  // its refusal comes from the path, not from a missing file. The row with a.gif first shows that
  // a good picture does not survive a later failure.
  const std::vector<Case> cases = {
      {std::vector<std::string>(9, "a.gif"), "at most 8 images go with one message"},
      {{"over.png"}, "over.png is larger than 3.5 MB; make it smaller"},
      {{"big0.png", "big1.png", "big2.png", "big3.png", "big4.png", "big5.png"},
       "the images are larger than 20 MB together; send fewer"},
      {{"icon.svg"}, "icon.svg is not a PNG, JPEG, GIF or WebP image"},
      {{"model.glb"}, "model.glb is not a PNG, JPEG, GIF or WebP image"},
      {{"data.csv"}, "data.csv is not a PNG, JPEG, GIF or WebP image"},
      {{"a.gif", "missing.png"}, "there is no file missing.png"},
      {{"folder.png"}, "`folder.png` is a folder"},
      {{"../x.png"}, "`../x.png` is outside the project folder; use a path relative to it"},
  };
  for (const auto& c : cases) {
    auto r = message_pictures_load(p.root, c.paths);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qiv::files
