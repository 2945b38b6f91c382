// Image generation of the OpenAI-compatible client.
#include <array>

#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/model/backends/wire_tools.hpp"

namespace qiv::model {

namespace {

constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

}  // namespace

ModelError image_limit_error(std::string_view provider) {
  return provider_error(std::string(provider), "image generation response exceeds the 25 MB image limit");
}

std::expected<std::vector<std::uint8_t>, ModelError> decode_image_base64(std::string_view text,
                                                                         std::string_view provider) {
  static constexpr auto kValues = base64_values();
  auto invalid = [&] {
    return std::unexpected(provider_error(std::string(provider), "image generation returned invalid base64"));
  };
  if (text.size() % 4 != 0) return invalid();
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::int8_t v = 0;
      if (c == '=' && last && j >= 4 - padding) {
        v = 0;
      } else {
        v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) return invalid();
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    const std::size_t bytes = last ? 3 - padding : 3;
    // Canonical padding: the bits the padding stands over are zero.
    if (last && padding == 1 && (group & 0xFF) != 0) return invalid();
    if (last && padding == 2 && (group & 0xFFFF) != 0) return invalid();
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

ImageResult OpenAiClient::generate_image(std::string_view prompt, std::stop_token stop) const {
  if (!is_openai_gen5()) return std::nullopt;
  const std::string url = config_.base_url + "/images/generations";
  return naming_host(
      [&]() -> ImageResult {
        Json body = Json::object();
        body["model"] = process_environment().text("QIV_IMAGE_MODEL").value_or(std::string(kDefaultImageModel));
        body["prompt"] = std::string(prompt);
        body["n"] = 1;
        body["response_format"] = "b64_json";
        body["output_format"] = "png";
        QIV_TRY(check_api_key(config_.api_key, "the API key of " + config_.provider));
        http::Headers headers;
        headers.add("authorization", "Bearer " + config_.api_key);
        auto response =
            QIV_TRY(open_model_request(url, std::move(headers), print_json(body), config_.timeouts, false, stop));
        if (!is_success(response.status())) return std::unexpected(response_failure(response));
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
        const std::string* b64 = (data != nullptr && data->is_array() && !data->empty())
                                     ? json_string(json_member(&(*data)[0], "b64_json"))
                                     : nullptr;
        if (b64 == nullptr) {
          return std::unexpected(provider_error(config_.provider, "image generation returned no image bytes"));
        }
        if (b64->size() > kMaxImageBase64Chars) return std::unexpected(image_limit_error(config_.provider));
        auto bytes = QIV_TRY(decode_image_base64(*b64, config_.provider));
        return GeneratedImage{.media_type = "image/png", .bytes = std::move(bytes)};
      }(),
      url);
}

}  // namespace qiv::model
