#include "app/games/meshy.hpp"

#include <cstdlib>

#include "app/refusal.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::app {
namespace {

namespace http = model::http;

// The status is judged before a byte of the body is read.
std::expected<std::string, std::string> read_body(http::StreamedResponse& response, std::size_t limit) {
  if (response.status() < 200 || response.status() > 299) {
    return std::unexpected("Meshy request failed (HTTP " + std::to_string(response.status()) +
                           "). Check the connection, credits and request");
  }
  std::string bytes;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error().full_text());
    if (!*chunk) return bytes;
    if (bytes.size() + (*chunk)->size() > limit) return refuse("Meshy response exceeds its size limit");
    bytes += **chunk;
  }
}

bool ipv4_mapped(const tools::web::IpAddress& address) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

}  // namespace

MeshySettings meshy_settings_from_env() {
  MeshySettings settings;
  if (const char* base = std::getenv("QIV_MESHY_API_BASE"); base && *base) settings.api_base = base;
  if (const char* host = std::getenv("QIV_MESHY_ASSET_HOST"); host && *host) settings.asset_host = host;
  return settings;
}

bool meshy_address_public(const tools::web::IpAddress& address) {
  if (address.v6 && !ipv4_mapped(address) && (address.bytes[0] < 0x20 || address.bytes[0] > 0x3F)) return false;
  return !tools::web::ip_is_private(address);
}

std::expected<std::string, std::string> HttpsMeshy::request(std::string_view key, std::string_view path,
                                                            const std::optional<Json>& body, std::stop_token stop) const {
  http::Request request;
  request.url = settings_.api_base + std::string(path);
  request.headers.add("Authorization", "Bearer " + std::string(key));
  if (body) {
    request.method = "POST";
    request.headers.add("Content-Type", "application/json");
    request.body = print_json(*body);
  }
  http::Options options;
  options.total_timeout = settings_.total_timeout;
  options.https_only = true;
  options.proxy = "";
  options.ca_file = settings_.ca_file;
  auto response = http::open(request, options, std::move(stop));
  if (!response) {
    return refuse(
        "Meshy could not be reached. Submission may have occurred; check the recorded request before creating another");
  }
  auto bytes = read_body(*response, kMeshyMostReplyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The reply must be JSON; the caller reads what it needs of it.
  if (auto parsed = parse_json(*bytes); !parsed) return std::unexpected(parsed.error().message);
  return std::move(*bytes);
}

std::expected<void, std::string> HttpsMeshy::asset_url_check(std::string_view text) const {
  auto url = tools::web::parse_url(text);
  if (!url) return std::unexpected(std::string(tools::web::url_error_text(url.error())));
  const bool port_ok = !url->port || *url->port == 443;
  if (url->scheme != "https" || url->host != ascii_lowered(settings_.asset_host) || !port_ok ||
      !url->username.empty() || !url->password.empty()) {
    return refuse("Meshy returned an unsupported asset location");
  }
  return {};
}

std::expected<std::string, std::string> HttpsMeshy::download(std::string_view text, std::stop_token stop) const {
  if (auto checked = asset_url_check(text); !checked) return std::unexpected(checked.error());
  const auto deadline = std::chrono::steady_clock::now() + settings_.resolve_timeout;
  auto addresses = settings_.resolver(settings_.asset_host, deadline, stop);
  if (std::chrono::steady_clock::now() >= deadline) return refuse("deadline has elapsed");
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return refuse("Meshy asset host did not resolve to a public address");
  std::string pin = settings_.asset_host + ":" + std::to_string(settings_.asset_port) + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto& address = (*addresses)[i];
    if (!meshy_address_public(address)) return refuse("Meshy asset host did not resolve to a public address");
    pin += (i ? "," : "") + (address.v6 ? "[" + address.text() + "]" : address.text());
  }
  http::Request request;
  request.url = std::string(text);
  http::Options options;
  options.total_timeout = settings_.total_timeout;
  options.https_only = true;
  options.proxy = "";
  options.ca_file = settings_.ca_file;
  options.resolve_pins = {std::move(pin)};
  // Asset locations name port 443 only; a test's host listens elsewhere.
  if (settings_.asset_port != 443) {
    options.connect_to = {settings_.asset_host + ":443:" + settings_.asset_host + ":" +
                          std::to_string(settings_.asset_port)};
  }
  // Every socket once more, just before it connects: only a checked address.
  options.check_address = [checked = *addresses](const sockaddr* address) -> std::optional<std::string> {
    const auto ip = tools::web::IpAddress::from_sockaddr(address);
    for (const auto& kept : checked) {
      if (ip && kept == *ip) return std::nullopt;
    }
    return std::string("Meshy asset host did not resolve to a public address");
  };
  auto response = http::open(request, options, std::move(stop));
  if (!response) return refuse("Meshy asset download failed. Retry the download, not generation");
  return read_body(*response, kMeshyMostAssetBytes);
}

std::shared_ptr<const MeshyTransport> meshy_transport(MeshySettings settings) {
  return std::make_shared<HttpsMeshy>(std::move(settings));
}

}  // namespace qiv::app
