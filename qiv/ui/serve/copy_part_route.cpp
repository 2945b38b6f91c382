/*
 * Receives one part of a copied file as a raw request body and passes it to the host's copy_raw
 * route. copy_part_head checks the caller and the query before any body is taken, then returns a
 * sink made for this one part. The sink gathers and hashes the pieces in take, and done compares
 * length and digest before it calls the host. The byte buffers come from a pool shared by all
 * sinks in the process and go back to it when a sink is destroyed.
 */
#include "qiv/ui/serve/copy_part_route.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/copy/copy_place.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/serve/http_request.hpp"

namespace qiv::ui {

namespace {

// What copy_put's params would hold, with the part's length and digest.
struct RawPart {
  Json params;
  std::uint64_t length = 0;
  std::string sha256;
};

bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::expected<RawPart, std::string> raw_part_of(const HttpRequest& request) {
  RawPart part;
  part.params = Json::object();
  for (const auto key : kCopyRawPartTexts) {
    // A missing key is read as empty text and stored as such; only text that does not decode is
    // refused here.
    const auto decoded = path_segment_decode(query_value(request, key).value_or(""));
    if (!decoded) return std::unexpected("a part's origin, origin_project, name and stream are percent-encoded UTF-8");
    part.params[std::string(key)] = *decoded;
  }
  const auto offset = query_count(request, "offset");
  const auto length = query_count(request, "length");
  if (!offset || !length) return std::unexpected(std::string(kPartPlaceUnread));
  part.params["offset"] = *offset;
  part.length = *length;
  // The epoch is optional: when absent it stays out of the params, but one that is present and
  // unreadable refuses the part.
  if (query_value(request, "epoch")) {
    const auto epoch = query_count(request, "epoch");
    if (!epoch) return std::unexpected("a part's epoch is a decimal");
    part.params["epoch"] = *epoch;
  }
  // Only the exact value "1" makes this true; an absent key or any other value gives false.
  part.params["first"] = query_value(request, "first") == std::optional<std::string_view>("1");
  const auto digest = query_value(request, "sha256");
  if (!digest || !lower_hex_digest(*digest)) {
    return std::unexpected("a part names its SHA-256 in 64 lower-case hexadecimal digits");
  }
  part.sha256 = std::string(*digest);
  return part;
}

// The parts a sender has out at once come in one after another: their
// buffers go round between them.
CopyPartBuffers& part_buffers() {
  static CopyPartBuffers buffers(kCopyPartsInFlight);
  return buffers;
}

Answer part_refused(std::string error) {
  return json_answer("400 Bad Request", Json{{"ok", false}, {"error", std::move(error)}});
}

class CopyPartSink final : public BodySink {
 public:
  CopyPartSink(std::shared_ptr<Host> host, RawPart part, std::stop_token stop)
      : host_(std::move(host)), part_(std::move(part)), stop_(std::move(stop)), bytes_(part_buffers().take()) {
    // Reserving the full length up front avoids regrowth while pieces arrive. copy_part_head has
    // already held the length to kCopyPutMaxBytes, so the query cannot ask for more memory than
    // that.
    bytes_.reserve(static_cast<std::size_t>(part_.length));
  }
  CopyPartSink(const CopyPartSink&) = delete;
  CopyPartSink& operator=(const CopyPartSink&) = delete;
  // Runs on every way out, including a connection that ends before done, so the buffer returns to
  // the pool even for a part cut short.
  ~CopyPartSink() override { part_buffers().give(std::move(bytes_)); }

  std::optional<Answer> take(std::span<const std::uint8_t> piece) override {
    // The route admitted a Content-Length equal to the part's length, so
    // the server hands no more; a sink is still not the place to trust it.
    if (bytes_.size() + piece.size() > part_.length) {
      return part_refused("the part is longer than its " + std::to_string(part_.length) + " bytes");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
    bytes_.append(bytes);
    digest_.update(bytes);
    return std::nullopt;
  }

  Answer done() override {
    // take refuses bytes beyond the length, so this catches a body that fell short: 90 bytes for a
    // part of 100 is refused before the digest is finished.
    if (bytes_.size() != part_.length) {
      return part_refused("the part has " + std::to_string(bytes_.size()) + " bytes, not " +
                          std::to_string(part_.length));
    }
    if (digest_.finish_hex() != part_.sha256) return part_refused("the part's bytes do not match its SHA-256");
    const auto& route = host_->routes().copy_raw;
    // The span points into bytes_, which leaves for the pool with this sink, so it is good only
    // while the sink lives.
    auto answer = route(*host_, part_.params,
                        std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()), stop_);
    if (!answer) return part_refused(answer.error().full_text());
    return json_answer("200 OK", Json{{"ok", true}, {"result", std::move(*answer)}});
  }

 private:
  std::shared_ptr<Host> host_;
  RawPart part_;
  std::stop_token stop_;
  std::string bytes_;
  Sha256 digest_;
};

}  // namespace

// The order matters: the caller is checked before anything in the query is read, and the size
// limit before the sink reserves its buffer. The Content-Length must agree with the named length
// before a body is accepted.
HeadStep copy_part_head(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  if (!a.signed_in) return plain_answer("401 Unauthorized", "token");
  if (!cx.host->routes().copy_raw) return plain_answer("404 Not Found", "not found");
  auto part = raw_part_of(request);
  if (!part) return part_refused(std::move(part).error());
  if (part->length > kCopyPutMaxBytes) return part_refused(std::string(kCopyPartTooBig));
  if (auto mismatch = part_length_mismatch(request, part->length)) return part_refused(std::move(*mismatch));
  return BodyRoute{.kind = BodyRoute::Kind::sink,
                   .cap = kCopyPutMaxBytes,
                   .admission = a,
                   .sink = std::make_shared<CopyPartSink>(cx.host, std::move(*part), cx.stop)};
}

}  // namespace qiv::ui
