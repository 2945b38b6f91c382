// JSON text: what parse_json takes prints to text that parses to the same
// value and prints to the same bytes again, compact and pretty alike.
#include "fuzz/driver.hpp"
#include "qiv/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qiv::parse_json(text);
  if (!parsed) {
    QIV_FUZZ_CHECK(parsed.error().message.find(" at line ") != std::string::npos, "a parse error without its place");
    return 0;
  }
  qiv::fuzz::accepted();
  const std::string printed = qiv::print_json(*parsed);
  auto again = qiv::parse_json(printed);
  QIV_FUZZ_CHECK(again.has_value(), "printed JSON does not parse: " + printed);
  QIV_FUZZ_CHECK(qiv::json_equal(*parsed, *again), "printed JSON parses to another value: " + printed);
  QIV_FUZZ_CHECK(qiv::print_json(*again) == printed, "printing the reparsed value gives other bytes: " + printed);

  auto pretty = qiv::parse_json(qiv::print_json_pretty(*parsed));
  QIV_FUZZ_CHECK(pretty.has_value() && qiv::json_equal(*parsed, *pretty), "pretty JSON does not come back: " + printed);

  // The form that keeps repeated keys reads the same text without failing.
  auto kept = qiv::parse_json(text, qiv::JsonParseOptions{.keep_duplicate_keys = true});
  QIV_FUZZ_CHECK(kept.has_value(), "keeping repeated keys refuses what the default reading takes");
  return 0;
}
