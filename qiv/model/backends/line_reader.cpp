#include "qiv/model/backends/line_reader.hpp"

#include <string>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::model {
namespace {

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

std::expected<std::optional<Json>, ModelError> one_document(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(decode_error(parsed.error().message));
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

std::expected<void, ModelError> read_stream_lines(http::StreamedResponse& response, const LineHandler& handler,
                                                  std::size_t max_line_bytes) {
  http::LineReader reader(response, max_line_bytes);
  for (;;) {
    auto next = reader.next_line();
    if (!next) return std::unexpected(http_error(std::move(next).error()));
    if (!*next) return {};
    QIV_TRY(handler(stream_line_text(**next)));
  }
}

std::string stream_line_text(std::string_view raw) {
  std::string line = utf8::decode_lossy(raw);
  std::string_view text = line;
  if (text.ends_with('\n')) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  } else {
    // The body ended without a final line feed.
    text = trim_end(text);
  }
  line.resize(text.size());
  return line;
}

std::expected<void, ModelError> count_collected(std::size_t& collected, std::size_t bytes) {
  if (bytes > kMaxCollectedBytes - collected) {
    return std::unexpected(http_error(http::HttpError(
        http::HttpErrorKind::BodyTooLarge, "the streamed reply holds more than " + std::to_string(kMaxCollectedBytes) +
                                               " bytes of text and tool arguments")));
  }
  collected += bytes;
  return {};
}

std::expected<std::optional<Json>, ModelError> sse_data_event(std::string_view line) {
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  std::string_view payload = trim_unicode_whitespace(line.substr(kData.size()));
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  return one_document(payload);
}

std::expected<std::optional<Json>, ModelError> json_line_event(std::string_view line) {
  std::string_view text = trim_unicode_whitespace(line);
  if (text.empty()) return std::nullopt;
  return one_document(line);
}

}  // namespace qiv::model
