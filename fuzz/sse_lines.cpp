// The streamed-reply lines of the model back ends: the body cut at its line
// feeds, each line as its handler sees it, read as a server-sent "data:"
// event and as a JSON line. A line is valid UTF-8 without a line end, and
// an event is one JSON value that prints and parses back.
#include "fuzz/driver.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/backends/line_reader.hpp"

namespace {

void check_event(const std::expected<std::optional<qiv::Json>, qiv::model::ModelError>& event) {
  if (!event || !*event) return;
  qiv::fuzz::accepted();
  const std::string printed = qiv::print_json(**event);
  auto again = qiv::parse_json(printed);
  QIV_FUZZ_CHECK(again && qiv::json_equal(**event, *again), "an event does not print back: " + printed);
}

}  // namespace

std::vector<std::string_view> qiv::fuzz::tokens() {
  auto out = json_tokens();
  for (std::string_view t : {"data:", "data: ", "data: [DONE]", "event: ", "id: ", ": ping", "\n", "\r\n", "\n\n",
                             "Data:", "\xc2\xa0", "\xe3\x80\x80", "\xef\xbb\xbf"}) {
    out.push_back(t);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  while (!body.empty()) {
    const auto end = body.find('\n');
    const std::string_view raw = end == std::string_view::npos ? body : body.substr(0, end + 1);
    body.remove_prefix(raw.size());
    const std::string line = qiv::model::stream_line_text(raw);
    QIV_FUZZ_CHECK(qiv::utf8::is_valid(line), "a line handed on is not UTF-8");
    QIV_FUZZ_CHECK(!line.ends_with('\n') && !line.ends_with('\r'), "a line handed on keeps its line end");
    check_event(qiv::model::sse_data_event(line));
    check_event(qiv::model::json_line_event(line));
  }
  return 0;
}
