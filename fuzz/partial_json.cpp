// The partial JSON scanner of structured replies. The first byte says where
// the rest is cut into fragments (at character boundaries, as replies
// arrive); the text the scanner hands out does not depend on the cuts, is
// valid UTF-8, and for a reply that is a JSON object it is the object's
// top-level "text" strings, in order.
#include "fuzz/driver.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/backends/partial_json.hpp"

namespace {

// The length of the UTF-8 character that starts at `at`, or 1 for a byte
// that does not start one.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + n > text.size() || !qiv::utf8::is_valid(text.substr(at, n))) n = 1;
  return n;
}

std::string feed_in_pieces(std::string_view text, unsigned cut) {
  qiv::model::PartialJsonText scanner("text");
  std::string out;
  std::size_t start = 0;
  std::size_t at = 0;
  unsigned counter = 0;
  while (at < text.size()) {
    at += character_length(text, at);
    // Cut after this character when the counter says so: 0 cuts everywhere.
    if (cut == 0 || ++counter % cut == 0 || at == text.size()) {
      out += scanner.feed(text.substr(start, at - start));
      start = at;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> qiv::fuzz::tokens() {
  auto out = json_tokens();
  for (std::string_view t : {"\"text\"", "\"text\":", "{\"text\":\"", "\"action\":", "\"tex\"", "\\\"text\\\""}) {
    out.push_back(t);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned cut = data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  qiv::model::PartialJsonText whole("text");
  const std::string at_once = whole.feed(text);
  QIV_FUZZ_CHECK(qiv::utf8::is_valid(at_once), "the scanner hands out bytes that are not UTF-8");
  QIV_FUZZ_CHECK(feed_in_pieces(text, cut) == at_once, "the scanner's text depends on where the reply was cut");

  // Every top-level entry in text order, repeated keys too: the scanner
  // hands out each "text" string it meets, the plain reading keeps the last.
  auto parsed = qiv::parse_json(text, qiv::JsonParseOptions{.keep_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return 0;
  qiv::fuzz::accepted();
  std::string expected;
  for (const auto& entry : parsed->items()) {
    if (entry.key() == "text" && entry.value().is_string()) expected += entry.value().get<std::string>();
  }
  QIV_FUZZ_CHECK(at_once == expected, "the scanner's text is not the reply's \"text\": " + at_once);
  return 0;
}
