/*
 * Tests the PNG check alone and then the whole tool against a fake OpenAI service that hands out
 * queued answers. The pictures come from real image programs, and small helpers then edit their
 * bytes to break one rule at a time. Tests that need those programs are skipped when one is not
 * installed. For the tool, each test queues its answers first, makes the call, and then looks at
 * the result, the requests received and the files in a temporary folder.
 */
#include "qiv/sdk/image_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include "qiv/core/base64.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/os/process.hpp"
#include "qiv/sdk/turn_preparation.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::sdk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using qiv::testing::FakeOpenAiService;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes read_bytes(const std::filesystem::path& path) { return bytes_of(qiv::testing::read_file(path)); }

// The CRC-32 that PNG puts after each chunk, taken over the type and the data but not the length.
// For "IEND" without data it gives AE 42 60 82, the end of the tail the check looks for.
std::uint32_t crc32_of(std::string_view type, const Bytes& data) {
  // Built once, on the first call: each entry is the effect of one byte value, worked out bit by
  // bit, so that feeding a byte is a single lookup.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  auto feed = [&](std::uint8_t b) { c = table[(c ^ b) & 0xFF] ^ (c >> 8); };
  for (char b : type) feed(static_cast<std::uint8_t>(b));
  for (auto b : data) feed(b);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG stores numbers: 0x01020304 becomes 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// `png` with a private ancillary chunk of zeros before its IEND, grown to
// `size` bytes in all.
Bytes padded_to(const Bytes& png, std::size_t size) {
  // The 12 covers the new chunk's length, type and CRC. A 100-byte picture grown to 120 gets 8
  // bytes of data. `size` must be at least 12 more than the picture, or the subtraction wraps.
  const std::size_t data = size - png.size() - 12;
  Bytes chunk;
  put_u32(chunk, static_cast<std::uint32_t>(data));
  // The letters' case is what marks the chunk: a small first letter makes it ancillary and a small
  // second one private, so a reader that does not know it may skip it.
  chunk.insert(chunk.end(), {'p', 'a', 'D', 'd'});
  const Bytes zeros(data, 0);
  chunk.insert(chunk.end(), zeros.begin(), zeros.end());
  put_u32(chunk, crc32_of("paDd", zeros));
  // Relies on the picture ending in an empty IEND of 12 bytes, which is cut off here and put back
  // after the new chunk.
  Bytes out(png.begin(), png.end() - 12);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

// The offset of the first byte of the first IDAT's data.
std::size_t idat_data(const Bytes& png) {
  // The chunks begin after the 8-byte signature.
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                                 (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == "IDAT") return at + 8;
    // A chunk takes 12 bytes besides its data. The header chunk has 13 bytes of data, so the walk
    // goes from 8 to 33. Running off the end without an IDAT gives 0.
    at += 12 + length;
  }
  return 0;
}

// Pictures made by the programs people make them with.
class Fixtures {
 public:
  // With several programs absent, the last one in the list is the one named.
  Fixtures() {
    for (const char* tool : {"convert", "ffmpeg", "pngcheck"}) {
      if (!os::find_program(tool)) missing_ = tool;
    }
  }
  const char* missing() const { return missing_; }

  // ImageMagick's picture of `size` ("4x3") in one colour.
  Bytes convert(const std::string& size, const std::string& colour = "red") const {
    const auto out = dir_ / ("c-" + size + "-" + colour + ".png");
    // The PNG24 prefix fixes the format at 8 bits for each of red, green and blue, whatever
    // ImageMagick would choose for a one-colour picture.
    auto made = run("convert", {"-size", size, "xc:" + colour, "PNG24:" + out.string()});
    // An EXPECT, because an ASSERT can only be used in a function returning void.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return read_bytes(out);
  }

  // ffmpeg's animated PNG of three frames.
  Bytes animated() const {
    const auto out = dir_ / "animated.png";
    // 0.3 seconds at 10 frames a second make the three frames.
    auto made = run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=8x8:d=0.3", "-r", "10",
                               "-plays", "0", "-f", "apng", out.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // Confirms that the file really is animated; otherwise the refusal it is meant to cause would
    // prove nothing.
    auto checked = run("pngcheck", {"-v", out.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_THAT(checked.out, ::testing::HasSubstr("acTL"));
    return read_bytes(out);
  }

 private:
  // Dereferences the lookup without a test, so callers must have passed NEED_FIXTURES first.
  qiv::testing::ProgramResult run(const char* tool, const std::vector<std::string>& args) const {
    return qiv::testing::run_program(*os::find_program(tool), args, {.env = {}, .stdin_text = {}, .cwd = {},
                                                                     .timeout = 120s});
  }
  qiv::testing::TempDir dir_;
  const char* missing_ = nullptr;
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body,
// before the first picture is made.
#define NEED_FIXTURES(f) \
  if ((f).missing()) GTEST_SKIP() << (f).missing() << " is not installed (scripts/install-deps)"

TEST(GeneratedPng, EachCheckGivesItsReasonInOrder) {
  Fixtures f;
  NEED_FIXTURES(f);
  const Bytes good = f.convert("4x3");
  Bytes trailing = good;
  trailing.push_back(0);
  // Leaves 7 of the final chunk's 12 bytes.
  const Bytes truncated(good.begin(), good.end() - 5);
  // A correct signature and a correct tail around nonsense. The tail lets it pass the byte checks,
  // so the refusal has to come from libpng's reading of the header.
  Bytes not_png = bytes_of("\x89PNG\r\n\x1a\nnot a header at all");
  not_png.insert(not_png.end(), good.end() - 12, good.end());
  Bytes bad_data = good;
  // The header is untouched and still reads, so this fails in the decoder's second stage and gets
  // the reason for image data.
  bad_data[idat_data(good) + 3] ^= 0xFF;  // its CRC no longer matches
  Bytes animated_late = f.convert("4x3");  // "acTL" anywhere counts, also inside another chunk's data
  // Room for one more chunk with 8 bytes of data.
  animated_late = padded_to(animated_late, animated_late.size() + 12 + 8);
  // Stepping back over IEND (12), the chunk's CRC (4) and its data (8) lands on the first data
  // byte. The CRC is now wrong, but the search for "acTL" refuses the file before libpng would see
  // it.
  std::copy_n("acTL", 4, animated_late.end() - 12 - 4 - 8);

  // The pairs sit on either side of a limit: 8192 x 3906 is 31,997,952 pixels and 8192 x 3907 is
  // 32,006,144, around 32 million; 25 MiB is 26,214,400 bytes, accepted, and one more is refused.
  // Three bytes are too few to hold "acTL" or an IEND, so they fail on the tail.
  const struct {
    std::string name;
    std::string media_type;
    Bytes bytes;
    std::string why;  // empty: accepted
  } cases[] = {
      {"a small picture", "image/png", good, ""},
      {"another media type", "image/jpeg", good, "only PNG output is accepted"},
      {"an animated PNG", "image/png", f.animated(), "animated PNG output is not accepted"},
      {"acTL inside another chunk", "image/png", animated_late, "animated PNG output is not accepted"},
      {"a byte after IEND", "image/png", trailing, "the PNG has trailing or incomplete data"},
      {"a truncated file", "image/png", truncated, "the PNG has trailing or incomplete data"},
      {"only three bytes", "image/png", bytes_of("acT"), "the PNG has trailing or incomplete data"},
      {"no PNG header", "image/png", not_png, "the PNG container is invalid"},
      {"a side past 8192", "image/png", f.convert("8193x1"), "the PNG dimensions are outside 1 through 8192 pixels"},
      {"8192 by 3906", "image/png", f.convert("8192x3906", "white"), ""},
      {"8192 by 3907", "image/png", f.convert("8192x3907", "white"), "the PNG contains more than 32 megapixels"},
      {"broken image data", "image/png", bad_data, "the PNG image data is invalid"},
      {"exactly 25 MiB", "image/png", padded_to(good, kMaxImageBytes), ""},
      {"a byte more than 25 MiB", "image/png", padded_to(good, kMaxImageBytes + 1), "the PNG is larger than 25 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_generated_png(c.media_type, c.bytes);
    if (c.why.empty()) {
      // The streamed error is evaluated just when the expectation fails, which is when there is
      // one to read.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // Must stop the test on success, since reading the error of an accepted picture is
      // undefined.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.why);
    }
  }
  auto size = check_generated_png("image/png", good);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 4u);
  EXPECT_EQ(size->height, 3u);
}

runtime::CallContext in_folder(const std::filesystem::path& folder) {
  return runtime::CallContext{}.with_workspace(folder);
}

// A real client whose base address is the fake service. The model name decides whether it makes
// pictures: the tests use gpt-5 for one that does and gpt-4o for one that does not.
std::shared_ptr<const model::ModelClient> painter(const FakeOpenAiService& service, std::string model = "gpt-5") {
  return std::make_shared<model::OpenAiClient>(model::OpenAiConfig{.provider = "openai",
                                                                   .base_url = service.base_url(),
                                                                   .model = std::move(model),
                                                                   .api_key = "test-key",
                                                                   .timeouts = {.connect = 2000ms, .idle = 30s,
                                                                                .request = 60s}});
}

TEST(ImageTool, SavesTheCheckedPictureUnderAFreeName) {
  Fixtures f;
  NEED_FIXTURES(f);
  FakeOpenAiService service;
  qiv::testing::TempDir dir;
  const auto project = dir / "project" / "new";  // made when missing
  const Bytes kite = f.convert("6x5", "green");
  // The service answers from what was queued, so this has to come before the call.
  service.images({base64_encode(kite)});
  const ImageTool tool(painter(service));
  ASSERT_EQ(tool.descriptors().size(), 1u);
  EXPECT_EQ(tool.descriptors()[0].name, "image.generate");
  EXPECT_EQ(tool.descriptors()[0].risk, RiskTier::mutate);

  // The blanks around the prompt are there to be trimmed; the request body checked below must hold
  // the text without them.
  auto first = tool.call("image.generate", Json{{"prompt", "  a green kite "}}, in_folder(project));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->value, (Json{{"path", (project / "generated-image.png").string()}, {"width", 6}, {"height", 5}}));
  EXPECT_EQ(read_bytes(project / "generated-image.png"), kite);
  ASSERT_EQ(first->produced.size(), 1u);
  EXPECT_EQ(first->produced[0].content, std::string(kite.begin(), kite.end()));
  EXPECT_EQ(first->produced[0].path, (project / "generated-image.png").string());
  EXPECT_THAT(service.requests().back().body, ::testing::HasSubstr("\"prompt\":\"a green kite\""));

  // The first name and the second's are taken: the third; nothing is
  // replaced.
  qiv::testing::TempDir other;
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the tool runs.
  std::ofstream(other / "generated-image.png") << "mine";
  std::ofstream(other / "generated-image-2.png") << "also mine";
  service.images({base64_encode(kite)});
  auto third = tool.call("image.generate", Json{{"prompt", "a kite"}}, in_folder(other.path()));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->value["path"], (other / "generated-image-3.png").string());
  EXPECT_EQ(qiv::testing::read_file(other / "generated-image.png"), "mine");
  EXPECT_EQ(qiv::testing::read_file(other / "generated-image-2.png"), "also mine");
  // Nothing but the pictures is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(other.path())) ++entries;
  // Two files from before and the new picture. A fourth entry would be a temporary file that was
  // not moved or removed.
  EXPECT_EQ(entries, 3u);
}

TEST(ImageTool, TwoCallsAtOnceTakeTwoNames) {
  Fixtures f;
  NEED_FIXTURES(f);
  FakeOpenAiService service;
  qiv::testing::TempDir dir;
  const Bytes red = f.convert("2x2", "red");
  const Bytes blue = f.convert("2x2", "blue");
  // Which call gets which picture depends on the threads' timing, so the test compares the saved
  // files as a set and expects no particular pairing.
  service.images({base64_encode(red)});
  service.images({base64_encode(blue)});
  const ImageTool tool(painter(service));
  runtime::ToolResult a, b;
  {
    // Each thread writes its own result. Both are joined when the block closes, so a and b are
    // complete before they are read.
    std::jthread one([&] { a = tool.call("image.generate", Json{{"prompt", "one"}}, in_folder(dir.path())); });
    std::jthread two([&] { b = tool.call("image.generate", Json{{"prompt", "two"}}, in_folder(dir.path())); });
  }
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->value["path"], b->value["path"]);
  std::set<Bytes> saved = {read_bytes(dir / "generated-image.png"), read_bytes(dir / "generated-image-2.png")};
  EXPECT_EQ(saved, (std::set<Bytes>{red, blue}));
}

TEST(ImageTool, RefusesWithTheKindOfEachFailure) {
  Fixtures f;
  NEED_FIXTURES(f);
  FakeOpenAiService service;
  qiv::testing::TempDir dir;
  const ImageTool tool(painter(service));

  auto other = tool.call("image.edit", Json{{"prompt", "x"}}, in_folder(dir.path()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unknown action: image.edit");
  // One input for each way to have no prompt: blanks only, a number, an object without the key,
  // and null instead of an object.
  for (const Json& input : {Json{{"prompt", "   "}}, Json{{"prompt", 3}}, Json::object(), Json()}) {
    auto blank = tool.call("image.generate", input, in_folder(dir.path()));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "invalid input for `image.generate`: prompt is required");
  }
  // Covers the calls so far, which shows that the action and the prompt are tested before a
  // request is sent.
  EXPECT_TRUE(service.requests().empty()) << "the model is not asked";

  // A model that makes no pictures: the tool is unavailable.
  auto plain = ImageTool(painter(service, "gpt-4o")).call("image.generate", Json{{"prompt", "x"}}, in_folder(dir.path()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ToolErrorKind::ToolUnavailable);
  EXPECT_EQ(plain.error().text(), "tool `image.generate` unavailable: the selected model does not generate images");

  // A request the service turns down is a tool error carrying its message, unlike the missing
  // ability above, which makes the tool unavailable.
  service.image_failure({.status = 400, .type = "invalid_request_error", .message = "prompt refused"});
  auto refused = tool.call("image.generate", Json{{"prompt", "x"}}, in_folder(dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ToolErrorKind::Tool);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("prompt refused"));

  Bytes trailing = f.convert("2x2");
  trailing.push_back('!');
  service.images({base64_encode(trailing)});
  auto invalid = tool.call("image.generate", Json{{"prompt", "x"}}, in_folder(dir.path()));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "tool error: invalid generated image: the PNG has trailing or incomplete data");

  // The picture is a good one, so the call gets past the PNG check and fails on the missing
  // folder.
  service.images({base64_encode(f.convert("2x2"))});
  auto nowhere = tool.call("image.generate", Json{{"prompt", "x"}}, runtime::CallContext{});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "tool `image.generate` unavailable: this project has no writable folder");
  // The failing calls above share this folder, so one look at the end covers them, temporary files
  // included.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is saved when a check fails";
}

TEST(ImageTool, OnlyTurnsWhoseModelMakesPicturesAreOfferedIt) {
  FakeOpenAiService service;
  const QivRuntime rt;
  // The same runtime and session are used both times, so the model is the one thing that can
  // change the outcome.
  for (const auto& [model, offered] : {std::pair{"gpt-5", true}, std::pair{"gpt-4o", false}}) {
    SCOPED_TRACE(model);
    const auto items = turn_tool_items(rt, {}, painter(service, model), "session:c1");
    const bool has = std::any_of(items.begin(), items.end(),
                                 [](const ToolItem& item) { return item.adapter->namespace_name() == "image"; });
    EXPECT_EQ(has, offered);
  }
  // Without a client no tool at all is listed for this runtime, not just no image tool.
  EXPECT_TRUE(turn_tool_items(rt, {}, nullptr, "session:c1").empty());
}

}  // namespace
}  // namespace qiv::sdk
