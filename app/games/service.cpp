#include "app/games/service.hpp"

#include <system_error>

#include "app/cad/cad.hpp"
#include "app/cad/platform.hpp"
#include "app/refusal.hpp"
#include "app/games/rules.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app {
namespace {

// A text parameter; anything else reads as empty.
std::string text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(std::string(key));
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hex_digits(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::expected<bool, std::string> key_stored(connect::SecretBackend& secrets) {
  auto got = secrets.get(kMeshyKeySecret);
  if (!got) return std::unexpected(got.error().message);
  return got->has_value();
}

ToolError tool_error(std::string message) { return ToolError::tool(std::move(message)); }

}  // namespace

static_assert(!kAppleSiliconBuild, "game building, previews and Meshy asset work are built only for macOS on Apple silicon");

GamesService::GamesService(const std::filesystem::path& home, connect::SharedSecrets secrets,
                           std::shared_ptr<const MeshyTransport> meshy)
    : root_(home / "games-v1"), secrets_(std::move(secrets)), meshy_(std::move(meshy)) {}

bool meshy_key_valid(std::string_view key) {
  if (key.size() < 16 || key.size() > 256) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::expected<Json, std::string> GamesService::state() {
  auto ready = godot_setup_present(root_);
  if (!ready) return std::unexpected(ready.error());
  auto connected = key_stored(*secrets_);
  if (!connected) return std::unexpected(connected.error());
  return Json{{"supported", kAppleSiliconBuild}, {"ready", *ready}, {"connected", *connected}};
}

std::expected<Json, std::string> GamesService::meshy_connect(const Json& params, std::stop_token stop) {
  // The key as typed: a key with blanks around it is refused, not trimmed.
  const std::string key = text_param(params, "key");
  if (!key.empty()) {
    if (!meshy_key_valid(key)) return refuse("Enter a Meshy API key");
    // Stored only once Meshy accepts it, so a refused key leaves a working one.
    if (auto checked = meshy_->request(key, "v1/balance", std::nullopt, std::move(stop)); !checked) {
      return std::unexpected(checked.error());
    }
    if (auto put = secrets_->put(kMeshyKeySecret, key); !put) return std::unexpected(put.error().message);
  } else if (auto removed = secrets_->remove(kMeshyKeySecret); !removed) {
    return std::unexpected(removed.error().message);
  }
  auto connected = key_stored(*secrets_);
  if (!connected) return std::unexpected(connected.error());
  return Json{{"connected", *connected}};
}

std::expected<Json, std::string> GamesService::remove(const Json& params) {
  if (!approved(params)) return refuse("Choose Remove Godot in Settings");
  auto held = games_lock_.try_acquire();
  if (!held) return refuse("Godot is in use. Stop the build before removing setup");
  return refuse(kCadRequiresMacos);
}

std::expected<Json, std::string> GamesService::play(const Json& params) const {
  auto parts = game_path_check(text_param(params, "revision"));
  if (!parts) return std::unexpected(parts.error());
  if (parts->size() != 3 || (*parts)[0] != "games" || (*parts)[2].size() != 48 || !hex_digits((*parts)[2])) {
    return refuse("Choose a game revision made by QIV");
  }
  if (!game_name_valid((*parts)[1])) return refuse(kGameNameRule);
  return refuse(kCadRequiresMacos);
}

Json GamesService::lease(const Json&) const { return Json{{"playing", false}}; }

void register_games_methods(ui::DevirirApp& app, SharedGames games) {
  app.method("devirir.games_state",
             [games](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult { return games->state(); });
  app.method("devirir.meshy_connect", [games](const ui::DevirirCallContext& context, const Json& params) -> ui::DevirirResult {
    return games->meshy_connect(params, context.stop);
  });
  app.method("devirir.games_remove", [games](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult {
    return games->remove(params);
  });
  app.method(
      "devirir.game_play",
      [games](const ui::DevirirCallContext& context, const Json& params) -> ui::DevirirResult {
        if (!context.engine) return refuse("no runtime");
        if (auto folder = context.engine->project_workspace(context.project); !folder) {
          return std::unexpected(folder.error().message());
        }
        return games->play(params);
      },
      ui::DevirirScope::project);
  app.method(
      "devirir.game_lease",
      [games](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult { return games->lease(params); },
      ui::DevirirScope::project);
}

runtime::ToolResult GamesTool::call(std::string_view action, const Json& input, const runtime::CallContext& context) const {
  if (action == "games.build") {
    auto build = game_build_read(input);
    if (!build) return std::unexpected(tool_error(build.error()));
    if (auto valid = game_project_validate(*build); !valid) return std::unexpected(tool_error(valid.error()));
    return std::unexpected(tool_error("Game building requires a Mac with Apple silicon"));
  }
  if (action == "games.prepare" || action == "games.remove") {
    auto held = games_->games_lock().acquire(context.stop);
    if (!held) return std::unexpected(tool_error("cancelled"));
    return std::unexpected(tool_error(std::string(kCadRequiresMacos)));
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

std::optional<std::string> GamesTool::summary() const {
  return "create, play and revise editable 2D and 3D Godot games with optional Meshy assets";
}

runtime::ToolResult MeshyTool::call(std::string_view, const Json&, const runtime::CallContext& context) const {
  auto held = games_->meshy_lock().acquire(context.stop);
  if (!held) return std::unexpected(tool_error("cancelled"));
  if (!context.workspace) return std::unexpected(tool_error("Select a project folder first"));
  std::error_code ec;
  // The project key is taken from the canonical folder only in the Mac build;
  // a folder that cannot be made canonical is refused in every build.
  (void)std::filesystem::canonical(*context.workspace, ec);
  if (ec) return std::unexpected(tool_error(ec.message()));
  std::filesystem::create_directories(games_->meshy_root(), ec);
  if (ec) return std::unexpected(tool_error(ec.message()));
  return std::unexpected(tool_error(std::string(kCadRequiresMacos)));
}

std::optional<std::string> MeshyTool::summary() const {
  return "generate 3D game assets with the connected Meshy account";
}

}  // namespace qiv::app
