// Image generation of the OpenAI-compatible client.
#include "qiv/core/base64.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/model/backends/wire_tools.hpp"

namespace qiv::model {

// The three size checks of generate_image (announced length, body read, base64 text) all end here,
// so they fail with the same words.
ModelError image_limit_error(std::string_view provider) {
  return provider_error(std::string(provider), "image generation response exceeds the 25 MB image limit");
}

std::expected<std::vector<std::uint8_t>, ModelError> decode_image_base64(std::string_view text,
                                                                         std::string_view provider) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(provider_error(std::string(provider), "image generation returned invalid base64"));
  return std::move(*bytes);
}

ImageResult OpenAiClient::generate_image(std::string_view prompt, std::stop_token stop) const {
  // Holds for no picture at all rather than an error, and comes before the key is read, so such a
  // client needs no credential here.
  if (!is_openai_gen5()) return std::nullopt;
  const std::string url = config_.base_url + "/images/generations";
  // The lambda is called on the spot: each early return and QIV_TRY inside it leaves only the
  // lambda, so naming_host receives the outcome together with the URL.
  return naming_host(
      [&]() -> ImageResult {
        Json body = Json::object();
        body["model"] = process_environment().text("QIV_IMAGE_MODEL").value_or(std::string(kDefaultImageModel));
        body["prompt"] = std::string(prompt);
        body["n"] = 1;
        body["response_format"] = "b64_json";
        body["output_format"] = "png";
        const std::string key = QIV_TRY(key_for_request(config_.saved_key, config_.api_key));
        // The key becomes part of a header line, so one that cannot stand there has to end the
        // call before the request is opened.
        QIV_TRY(check_api_key(key, "the API key of " + config_.provider));
        http::Headers headers;
        headers.add("authorization", "Bearer " + key);
        auto response =
            QIV_TRY(open_model_request(url, std::move(headers), print_json(body), config_.timeouts, false, stop));
        if (!is_success(response.status())) return std::unexpected(response_failure(response));
        // An early way out before the body is read. A length that does not parse counts as 0 and
        // passes, which leaves the decision to the capped read below.
        if (auto announced = response.headers().get("content-length")) {
          std::uint64_t length = 0;
          if (auto parsed = parse_unsigned(*announced)) length = *parsed;
          if (length > kMaxImageReplyBytes) return std::unexpected(image_limit_error(config_.provider));
        }
        auto read = read_body_capped(response, kMaxImageReplyBytes);
        if (!read) {
          if (read.error() == BodyReadFailure::too_large) return std::unexpected(image_limit_error(config_.provider));
          auto again = response.next_chunk();  // the failure, again, with its text
          return std::unexpected(http_error(again ? http::HttpError(http::HttpErrorKind::Receive, "the reply broke off")
                                                  : std::move(again).error()));
        }
        auto reply = parse_json(*read);
        if (!reply) return std::unexpected(decode_error(reply.error().message));
        const Json* data = json_member(&*reply, "data");
        // Element 0 may be touched only once "data" is known to be a non-empty array; otherwise
        // b64 stays null and the call ends in "no image bytes".
        const std::string* b64 = (data != nullptr && data->is_array() && !data->empty())
                                     ? json_string(json_member(&(*data)[0], "b64_json"))
                                     : nullptr;
        if (b64 == nullptr) {
          return std::unexpected(provider_error(config_.provider, "image generation returned no image bytes"));
        }
        // Measured on the text, so an over-long picture is refused before memory is spent on its
        // decoded bytes.
        if (b64->size() > kMaxImageBase64Chars) return std::unexpected(image_limit_error(config_.provider));
        auto bytes = QIV_TRY(decode_image_base64(*b64, config_.provider));
        return GeneratedImage{.media_type = "image/png", .bytes = std::move(bytes)};
      }(),
      url);
}

}  // namespace qiv::model
