/*
 * Checks picture generation end to end against a fake service, then the Base64 decoder by itself.
 * Each service test queues a reply, asks through a client built for that service's URL, and looks
 * at the result or at the requests the service recorded. The model variable belongs to the whole
 * process, so the first test clears it before its default request and again after setting it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qiv/model/backends/openai.hpp"
#include "qiv/testing/fake_model_services.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeOpenAiService;

// Carries an extra header on purpose, so that a test can show it missing from the picture request.
OpenAiClient image_client(const FakeOpenAiService& service, std::string model = "gpt-5",
                          std::string provider = "openai") {
  return OpenAiClient(OpenAiConfig{.extra_headers = {{"x-extra", "1"}},
                                   .provider = std::move(provider),
                                   .base_url = service.base_url(),
                                   .model = std::move(model),
                                   .api_key = "test-key",
                                   .timeouts = {.connect = 2000ms, .idle = 10s, .request = 30s}});
}

// A reply body of exactly `size` bytes holding one picture of `b64`.
std::string body_of_size(std::size_t size, const std::string& b64) {
  // Trailing spaces are legal after a JSON value, so they change the size and not the picture. The
  // size must be at least that of the wrapped picture, as the subtraction is unsigned.
  std::string body = R"({"data":[{"b64_json":")" + b64 + R"("}]})";
  body.append(size - body.size(), ' ');
  return body;
}

TEST(OpenAiImages, OnlyGeneration5OpenAiClientsMakePictures) {
  FakeOpenAiService service;
  // Each pair fails one half of the condition: the right provider with generation 4, then
  // generation 5 with another provider.
  for (auto [model, provider] : {std::pair{"gpt-4o-mini", "openai"}, std::pair{"gpt-5", "lab"}}) {
    auto client = image_client(service, model, provider);
    EXPECT_FALSE(client.generates_images());
    auto none = client.generate_image("a cat", {});
    // Two layers: the outer result holds a value, so nothing failed, while the optional inside is
    // empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(service.requests().empty());

  ::unsetenv("QIV_IMAGE_MODEL");
  // Two pictures are offered to show that the second is dropped; "iVBORw==" decodes to the four
  // bytes 89 50 4E 47.
  service.images({"iVBORw==", "AAAA"});
  auto picture = image_client(service).generate_image("a cat", {});
  ASSERT_TRUE(picture) << picture.error().message;
  ASSERT_TRUE(*picture);
  EXPECT_EQ((*picture)->media_type, "image/png");
  EXPECT_EQ((*picture)->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'})) << "the first picture only";
  ::setenv("QIV_IMAGE_MODEL", "", 1);
  service.images({"AAAA"});
  ASSERT_TRUE(image_client(service).generate_image("a dog", {}));
  ::unsetenv("QIV_IMAGE_MODEL");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/v1/images/generations");
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"gpt-image-2.5-flare","prompt":"a cat","n":1,"response_format":"b64_json","output_format":"png"})");
  EXPECT_FALSE(requests[0].header("x-extra")) << "the extra headers stay with the chat";
  EXPECT_TRUE(requests[1].body.starts_with(R"({"model":"","prompt":"a dog")")) << requests[1].body;
}

TEST(OpenAiImages, RefusesRepliesPastTheLimitsAndBadPictures) {
  FakeOpenAiService service;
  const auto client = image_client(service);
  const std::string limit = "image generation response exceeds the 25 MB image limit";
  // Strict Base64 comes in groups of four, so the case at the limit decodes only while the limit
  // is a multiple of four.
  const std::string b64_at_limit(kMaxImageBase64Chars, 'A');
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: a picture
  };
  // Each limit is tried exactly and just past it. The over-long Base64 grows by a whole group,
  // "AAAA", so it stays well formed and only its size can refuse it.
  const Case cases[] = {
      {"body_at_limit", body_of_size(kMaxImageReplyBytes, "AAAA"), ""},
      {"body_over_limit", body_of_size(kMaxImageReplyBytes + 1, "AAAA"), limit},
      {"b64_at_limit", R"({"data":[{"b64_json":")" + b64_at_limit + R"("}]})", ""},
      {"b64_over_limit", R"({"data":[{"b64_json":")" + b64_at_limit + R"(AAAA"}]})", limit},
      {"line_break", R"({"data":[{"b64_json":"AAAA\nAAAA"}]})",
       "openai error: image generation returned invalid base64"},
      {"no_padding", R"({"data":[{"b64_json":"AAA"}]})", "openai error: image generation returned invalid base64"},
      {"empty_data", R"({"data":[]})", "openai error: image generation returned no image bytes"},
      {"not_json", "<html>", "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.image_raw(c.body);
    auto picture = client.generate_image("x", {});
    if (c.error.empty()) {
      ASSERT_TRUE(picture) << picture.error().message;
      EXPECT_TRUE(*picture);
    } else {
      ASSERT_FALSE(picture);
      // Only the start is compared, since after "json: " come the parser's own words.
      EXPECT_TRUE(picture.error().message.starts_with(c.error == limit ? "openai error: " + limit : c.error))
          << picture.error().message;
    }
  }
  // A failed status takes the same path as in chat, so a 402 shows the service's sentence with no
  // provider or status in front.
  service.image_failure({.status = 402, .type = "insufficient_quota", .message = "You exceeded your current quota."});
  auto credit = client.generate_image("x", {});
  ASSERT_FALSE(credit);
  EXPECT_EQ(credit.error().message, "You exceeded your current quota.");
}

TEST(OpenAiImages, DecodesStrictBase64) {
  EXPECT_EQ(decode_image_base64("TWFu", "p"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decode_image_base64("TWE=", "p"), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(decode_image_base64("", "p"), std::vector<std::uint8_t>{});
  // In turn: padding left out, padding before a letter, leftover bits that are not zero (F is
  // 000101 and its last two bits must be 00), one letter holding only six bits, a space, and the
  // URL alphabet.
  for (const char* bad : {"TWF", "TW=u", "TWF=", "T===", "TWE =", "TW-_"}) {
    EXPECT_FALSE(decode_image_base64(bad, "p")) << bad;
  }
}

}  // namespace
}  // namespace qiv::model
