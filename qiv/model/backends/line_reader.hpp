// Reading a streamed model reply line by line, shared by the back ends that
// stream (Anthropic, OpenAI-compatible, Ollama).
//
// A back end opens its request, checks the status (a failed one goes to
// response_error first), then hands the body to read_stream_lines with its
// own line handler:
//
//   auto state = MyStreamState{};
//   QIV_TRY(read_stream_lines(response, [&](std::string_view line) -> std::expected<void, ModelError> {
//     auto event = QIV_TRY(sse_data_event(line));     // skip, or one JSON event
//     if (!event) return {};
//     return apply(state, *event, sink);
//   }));
//
// Each line is handed on as soon as its line feed has arrived, decoded as
// UTF-8 with malformed sequences replaced by U+FFFD, without its trailing
// carriage returns and line feeds. A last line without a line feed is handed
// on too, without any white space at its end. The first error (of the body,
// or of the handler) stops the read and is returned; the rest of the body is
// not read. Waits are bounded by the idle time-out the request was opened
// with, and stop at once when its stop token is requested (cancelled_error).
//
// A line longer than max_line_bytes fails the read with an Http error that
// names the limit.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/limits.hpp"

namespace qiv::model {

using LineHandler = std::function<std::expected<void, ModelError>(std::string_view line)>;

[[nodiscard]] std::expected<void, ModelError> read_stream_lines(http::StreamedResponse& response, const LineHandler& handler,
                                                  std::size_t max_line_bytes = kMaxStreamLineBytes);

// One raw line of the body (its bytes up to and including its line feed, or
// the last bytes without one) as read_stream_lines hands it to its handler.
std::string stream_line_text(std::string_view raw);


// Adds `bytes` to the count of what a stream collected; past
// kMaxCollectedBytes the read fails with an Http error that names the limit.
[[nodiscard]] std::expected<void, ModelError> count_collected(std::size_t& collected, std::size_t bytes);

// The server-sent-event "data:" convention. A line that does not begin with
// the bytes "data:" (event names, ids, comments, blank lines, "Data:") is
// skipped, and so is an empty payload or "[DONE]"; every other payload,
// trimmed of white space, must be exactly one JSON value (else Decode). Each
// "data:" line is one event by itself: lines are never joined.
[[nodiscard]] std::expected<std::optional<Json>, ModelError> sse_data_event(std::string_view line);

// One JSON document per line: a blank line is skipped, any other must be
// exactly one JSON value (else Decode).
[[nodiscard]] std::expected<std::optional<Json>, ModelError> json_line_event(std::string_view line);

}  // namespace qiv::model
