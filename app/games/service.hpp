// Games: the one service behind the page's Godot and Meshy entries and its
// game viewer, the games tool and the Meshy tool. Building and playing games
// and Meshy asset work happen only in a build for macOS on Apple silicon;
// here every request is read and checked in full and then refused, while a
// Meshy key can still be connected and disconnected.
//
//   auto games = std::make_shared<GamesService>(home, secrets, meshy);
//   register_games_methods(app, games);
//   builder.adapter(std::make_shared<GamesTool>(games)).adapter(std::make_shared<MeshyTool>(games));
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::ui {
class DevirirApp;
}  // namespace qiv::ui

namespace qiv::app {

inline constexpr std::string_view kMeshyKeySecret = "devirir/meshy/api-key";

// How the service reaches Meshy: one request with the person's key to an API
// path; the answer's body, or the client's one sentence.
class MeshyTransport {
 public:
  virtual ~MeshyTransport() = default;
  [[nodiscard]] virtual std::expected<std::string, std::string> request(std::string_view key, std::string_view path,
                                                                        const std::optional<Json>& body,
                                                                        std::stop_token stop) const = 0;
};

class GamesService {
 public:
  GamesService(const std::filesystem::path& home, connect::SharedSecrets secrets,
               std::shared_ptr<const MeshyTransport> meshy);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path meshy_root() const { return root_ / "meshy"; }
  CancellableMutex& games_lock() { return games_lock_; }
  CancellableMutex& meshy_lock() { return meshy_lock_; }

  [[nodiscard]] std::expected<Json, std::string> state();
  [[nodiscard]] std::expected<Json, std::string> meshy_connect(const Json& params, std::stop_token stop);
  [[nodiscard]] std::expected<Json, std::string> remove(const Json& params);
  // The revision's checks, then the refusal: no preview opens in this build.
  [[nodiscard]] std::expected<Json, std::string> play(const Json& params) const;
  // No preview is ever open here, so no lease plays.
  Json lease(const Json& params) const;

 private:
  std::filesystem::path root_;
  connect::SharedSecrets secrets_;
  std::shared_ptr<const MeshyTransport> meshy_;
  CancellableMutex games_lock_;
  CancellableMutex meshy_lock_;
};

using SharedGames = std::shared_ptr<GamesService>;

// devirir.games_state, devirir.meshy_connect and devirir.games_remove as host
// methods; devirir.game_play and devirir.game_lease as project methods.
void register_games_methods(ui::DevirirApp& app, SharedGames games);

// A Meshy key as accepted: 16 to 256 bytes of printable ASCII without blanks.
bool meshy_key_valid(std::string_view key);

class GamesTool final : public runtime::ToolAdapter {
 public:
  explicit GamesTool(SharedGames games) : games_(std::move(games)) {}
  std::string namespace_name() const override { return "games"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;

 private:
  SharedGames games_;
};

class MeshyTool final : public runtime::ToolAdapter {
 public:
  explicit MeshyTool(SharedGames games) : games_(std::move(games)) {}
  std::string namespace_name() const override { return "meshy"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;

 private:
  SharedGames games_;
};

}  // namespace qiv::app
