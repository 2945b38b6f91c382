// The Meshy client: one API call with the person's key, and one asset
// download from Meshy's asset host, over HTTPS only and following no
// redirect. A creation costs credits, so an API call whose answer is lost is
// reported as possibly submitted; an asset address comes from Meshy's reply,
// so a download goes only to the asset host and only to public addresses,
// the connection pinned to the addresses checked.
//
//   auto meshy = meshy_transport();                       // the settings of the environment
//   auto balance = meshy->request(key, "v1/balance", std::nullopt, stop);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/games/service.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::app {

inline constexpr std::size_t kMeshyMostReplyBytes = 524'288;
inline constexpr std::size_t kMeshyMostAssetBytes = 16'777'216;

struct MeshySettings {
  // Ends in "/openapi/"; a call's path is appended.
  std::string api_base = "https://api.meshy.ai/openapi/";
  // Downloads come only from this host, on port 443.
  std::string asset_host = "assets.meshy.ai";
  std::chrono::milliseconds total_timeout{90'000};
  std::chrono::milliseconds resolve_timeout{10'000};
  tools::web::Resolver resolver = tools::web::system_resolver();
  // Only tests set these: a test CA, and the port the asset host is reached on.
  std::optional<std::string> ca_file;
  std::uint16_t asset_port = 443;
};

// QIV_MESHY_API_BASE and QIV_MESHY_ASSET_HOST override the two addresses.
MeshySettings meshy_settings_from_env();

class HttpsMeshy final : public MeshyTransport {
 public:
  explicit HttpsMeshy(MeshySettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] std::expected<std::string, std::string> request(std::string_view key, std::string_view path,
                                                                const std::optional<Json>& body,
                                                                std::stop_token stop) const override;
  [[nodiscard]] std::expected<std::string, std::string> download(std::string_view url, std::stop_token stop) const;
  [[nodiscard]] std::expected<void, std::string> asset_url_check(std::string_view url) const;

 private:
  MeshySettings settings_;
};

std::shared_ptr<const MeshyTransport> meshy_transport(MeshySettings settings = meshy_settings_from_env());

// Outside this machine, the person's networks and shared address space; an
// IPv6 address only in 2000::/3 or as an IPv4-mapped public address.
bool meshy_address_public(const tools::web::IpAddress& address);

}  // namespace qiv::app
