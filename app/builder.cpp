#include "app/builder.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "app/blender/blender.hpp"
#include "app/cad/cad.hpp"
#include "app/cloud/desktop_account.hpp"
#include "app/cloud/integrations.hpp"
#include "app/desktop_methods.hpp"
#include "app/games/meshy.hpp"
#include "app/games/service.hpp"
#include "app/git/methods.hpp"
#include "app/integration_labels.hpp"
#include "app/prompts.hpp"
#include "app/remote_program.hpp"
#include "app/setup_jobs.hpp"
#include "app/skill_packages.hpp"
#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/connect/secrets/kept_secrets.hpp"
#include "qiv/core/log.hpp"
#include "qiv/exec/tool.hpp"
#include "qiv/interact/interaction/link_watch.hpp"
#include "qiv/model/account_clients.hpp"
#include "qiv/model/backends/anthropic.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/backends/opencode_go.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/catalog/source.hpp"
#include "qiv/model/cli/client.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/key_source.hpp"
#include "qiv/runtime/models/router.hpp"
#include "qiv/runtime/skills/packages/package_service.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/transcribe/transcriber.hpp"
#include "qiv/ui/places/links/runtime_links.hpp"
#include "qiv/ui/serve/page_assets.hpp"

namespace qiv::app {
namespace {

struct Starter {
  std::string_view title;
  std::string_view prompt;
};

constexpr std::array<Starter, 3> kStarters = {{
    {"Make a checklist", "Make a packing checklist for a three-day work trip and save it as packing.md."},
    {"Research on the web",
     "Search the web for three good free tools to send a small newsletter, and compare them in a short table."},
    {"A writer and an editor",
     "Set up a writer and an editor. The writer drafts a short welcome note for new customers of a small bakery, "
     "the editor improves it, and you save the final version as welcome-note.md."},
}};

// What the frame page names beside itself (served path, page file).
struct FrameFile {
  std::string_view served;
  std::string_view from;
};

constexpr std::array<FrameFile, 3> kFrameFiles = {{
    {"file-frame.css", "css/file_frame.css"},
    {"vendor/maplibre/maplibre-gl.css", "vendor/maplibre/maplibre-gl.css"},
    {"file-frame.js", "js/file_frame.js"},
}};

// The runtime's two tiers: the model the launch options name (one client for
// both), else the pair the environment names.
std::expected<runtime::ModelPair, model::ModelError> runtime_models(const ui::LaunchOptions& options) {
  register_model_back_ends();
  if (options.model) {
    // A provider no back end serves was refused before anything was built;
    // a model that cannot be served yet (no key, no tool, a model its
    // provider does not list) does not stop the start, and each turn says
    // what it lacks until it is given.
    const auto parts = model::provider_factory().split(*options.model, "");
    model::SharedClient shared = QIV_TRY(
        model::model_client_or_stand_in(parts.provider, parts.model, model::StandIn::always));
    return runtime::ModelPair{shared, shared};
  }
  return runtime::model_pair_from_env(model::provider_factory());
}

}  // namespace

void register_model_back_ends() {
  static std::once_flag once;
  std::call_once(once, [] {
    model::register_anthropic_back_end();
    model::register_openai_back_end();
    model::register_ollama_back_end();
    model::register_opencode_go_back_end();
    model::install_named_endpoints();
    model::cli::register_cli_back_ends();
    // The Models view asks the tools, the Codex app server and the accounts.
    model::model_catalog_install();
  });
}

std::expected<ui::DevirirApp, sdk::QivError> devirir_build(const std::filesystem::path& home,
                                                           const ui::LaunchOptions& options,
                                                           connect::SharedSecrets secrets) {
  // Without --tokens: the system keyring, or the sealed file of the home
  // folder on a computer where no keyring answers.
  if (!secrets) secrets = std::make_shared<connect::KeptSecrets>(home.empty() ? std::filesystem::path(".") : home);
  // Saved keys serve the model layer from the first request on; a key in
  // the environment still wins.
  // The connected accounts carry the API-key and model-account stores of
  // the same home and secrets.
  auto connections = connect::ConnectionStore::open(home.empty() ? std::filesystem::path(".") : home,
                                                    connect::Catalog::builtin(connect::GoogleAddresses::from_env()),
                                                    secrets);
  auto api_keys = connections->api_keys();
  model::model_key_source_register(api_keys);
  // The QIV account and its cloud: the endpoint "qiv" is put back from the
  // stored models key when the account or the cloud is first asked for;
  // the cloud runtime is not offered here.
  auto cloud = cloud_client_new(devirir_account_setup(secrets), secrets,
                                home.empty() ? std::filesystem::path(".") : home, /*runtime_offered=*/false);

  ui::AgentConfig agent_config = desktop_agent_config();

  auto models = runtime_models(options);
  if (!models) return std::unexpected(sdk::QivError::model(models.error().message));

  // The connected accounts opened above are the runtime's, so the saved
  // keys already serve the models it is built with. The outside agent
  // programs tasks can be handed to are part of this program. An empty home
  // folder names the working folder.
  const std::filesystem::path store_root = home.empty() ? std::filesystem::path(".") : home;
  sdk::QivBuilder builder;
  builder.workspace(store_root)
      .router(models->fast, models->strong)
      .files(true)
      .web(true)
      .connections(true)
      .browser(true)
      .workers(true)
      .processes(true)
      .secret_backend(secrets)
      .connection_store(connections)
      .tool_source(std::make_shared<IntegrationToolSource>(cloud));
  // Contained code runs: Debian's Python, or a managed one where uv lies
  // beside the program.
  const auto exec_root = store_root / "exec";
  // CAD, games and Blender: their services back both the page's methods and
  // the agents' tools.
  auto cad = std::make_shared<CadService>(exec_root, uv_beside_executable());
  auto games = std::make_shared<GamesService>(store_root, secrets, meshy_transport());
  auto blender = std::make_shared<BlenderEngine>(store_root);
  builder.adapter(std::make_shared<CadTool>(cad))
      .adapter(std::make_shared<GamesTool>(games))
      .adapter(std::make_shared<MeshyTool>(games))
      .adapter(std::make_shared<BlenderTool>(blender));
  // Without uv the runtime's own code runs serve, over Debian's Python.
  if (const auto uv = uv_beside_executable()) {
    if (auto code_tools =
            exec::run_code_tools_new(exec_root / "runs", {exec::PythonEnvironment::create(exec_root / "python", uv)})) {
      builder.code_tools(std::move(*code_tools));
    }
  } else {
    builder.exec(true);
  }
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(built.error());
  auto runtime = std::make_shared<sdk::QivRuntime>(std::move(*built));
  auto workers = runtime->workers;

  // The reviewed skill packages ship with the program: one that does not
  // register is a broken build.
  for (auto& package : application_skill_packages()) {
    if (auto added = runtime::skills::skill_package_register(runtime->skill_packages, std::move(package)); !added) {
      fatal("built-in skill package: " + added.error());
    }
  }
  // The desktop's empty tool source (its three lists all empty) joins the
  // engine here, while the runtime alone holds it; a refusal leaves the
  // build as it is.
  (void)runtime->engine_mut().try_register_source(std::make_shared<qiv::runtime::ToolSource>());

  ui::HostConfig host_config;
  interact::InteractionConfig& interaction = host_config.interaction;
  interaction.name = std::string(kAssistantName);
  interaction.tagline = std::string(kTagline);
  interaction.greeting = std::string(kIntroduction);
  interaction.with_runtime(sdk::AgentRuntime(std::move(runtime)));
  interaction.add_label_provider(std::make_shared<IntegrationLabels>());
  interaction.project_chooser = std::make_shared<PersonalProjectChooser>();
  interaction.orchestrator_opener = std::make_shared<DevirirOrchestratorOpener>(options.model.value_or(""));
  // Links to other computers call their runtimes over HTTP, each followed by
  // its own watcher.
  interaction.runtime_client = ui::runtime_client_factory();
  interaction.link_watcher = interact::link_watch_start();
  host_config.agent_config = std::move(agent_config);
  // The Models view's accounts are the ones the key source answers for.
  host_config.model_accounts = std::shared_ptr<connect::ModelAccountStore>(api_keys, &api_keys->account_store());
  host_config.api_keys = std::move(api_keys);
  host_config.connections = std::move(connections);
  // The Models view offers the runtime's agent programs.
  host_config.workers = std::move(workers);
  // A computer set up over ssh gets the served program of this build.
  host_config.remote_program = std::make_shared<ThisProgram>();
  host_config.remote_builds = std::make_shared<ExecutableBuild>(served_program_beside_this_one(), QIV_VERSION);
  ui::DevirirApp app(std::move(host_config));

  // Dictation transcribes on this computer, with the speech model it
  // downloads once into the home folder.
  transcribe::TranscriberOptions speech;
  speech.home = store_root;
  app.set_transcriber(std::make_shared<transcribe::Transcriber>(std::move(speech)));
  // The embedded page files are not part of this program: the web page
  // stands in for them.
  dress_desktop_app(app, options);
  cloud_methods_register(app, cloud);
  devirir_account_methods_register(app, cloud);
  register_desktop_methods(app, DevirirChoice::load(home));
  register_cad_methods(app, std::move(cad));
  register_games_methods(app, std::move(games));
  register_blender_methods(app, std::move(blender));
  std::make_shared<SetupJobs>(SetupSettings{})->register_methods(app);
  return app;
}

std::optional<std::filesystem::path> uv_beside(const std::filesystem::path& executable) {
  auto uv = executable.parent_path() / "uv";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(uv, ec)) return std::nullopt;
  return uv;
}

std::optional<std::filesystem::path> uv_beside_executable() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return uv_beside(executable);
}

ui::AgentConfig desktop_agent_config() {
  ui::AgentConfig config = devirir_agent_config();
  config.prompts.start_actions.assign(kPreloadedActions.begin(), kPreloadedActions.end());
  return config;
}

orchestrate::AgentSettings coordinator_settings_build() {
  const auto coordinator = devirir_agent_config();
  std::vector<std::string> tools;
  for (const auto& family : coordinator.tools) tools.push_back(family + ".*");
  return orchestrate::AgentSettings{coordinator.prompts.instructions, std::move(tools)};
}

std::expected<Project, interact::InteractError> PersonalProjectChooser::open(const sdk::AgentRuntime& runtime) {
  auto refused = [](std::string message) {
    return std::unexpected(interact::InteractError(interact::InteractErrorKind::Runtime, std::move(message)));
  };
  // Only a project of the person's own counts: an agent's project (made
  // under the project of its maker) may carry the same name. Only the
  // projects of that name or id are read, however many the home holds.
  auto named = store::store_projects_named(*runtime.store(), kPersonalProject);
  if (!named) return refused(named.error().full_text());
  for (auto& project : *named) {
    if (!project.parent) return std::move(project);
  }
  auto made = runtime.create_project(std::string(kPersonalProject), "");
  if (!made) return refused(made.error().message());
  return std::move(*made);
}

void dress_desktop_app(ui::DevirirApp& app, const ui::LaunchOptions& options) {
  // Every desktop method the page may call is known to the app from the
  // start, so a call of one whose part is not set up answers in words rather
  // than as an unknown method: the Git panel's replace theirs here, and CAD's,
  // the games', Blender's, the account's and the cloud's in devirir_build.
  for (std::string_view name : kDesktopMethods) {
    app.method(std::string(name), [name](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult {
      return std::unexpected("`" + std::string(name) + "` is not built yet");
    });
  }
  git::register_git_methods(app);
  app.set_launch(options);
  app.set_version(std::string(kAppVersion));
  app.set_theme_color(std::string(kThemeColor));
  // The desktop's own page files are named only once their bytes are in the
  // app: the page would otherwise ask for files that answer 404, which a
  // browser reports as errors and a broken logo. Until the embedded page
  // files are built, the web page of page/ stands in without them.
  const auto has = [&](std::string_view path) { return app.page_file(path).has_value(); };
  if (has("logo.svg")) app.icon("logo.svg");
  if (has("devirir.js")) app.script("devirir.js");
  for (std::string_view style : {"devirir.css", "product.css", "brand.css"}) {
    if (has(style)) app.style(std::string(style));
  }
  // The IFC reader runs WebAssembly, which the page's own policy forbids:
  // its worker, a file of the page, is served as a worker under the policy
  // that lets WebAssembly run.
  if (const auto worker = ui::embedded_page_file("js/ifc_worker.js")) app.worker_file("ifc-worker.js", *worker);
  // The file viewers draw in a frame of their own, which reaches no address:
  // its page names its style, script and the map library's style beside it.
  if (const auto frame = ui::embedded_page_file("file_frame.html")) {
    for (const auto [served, from] : kFrameFiles) {
      if (const auto bytes = ui::embedded_page_file(from)) app.file(std::string(served), *bytes);
    }
    app.frame_file("file-frame.html", *frame);
  }
  app.empty_state("What should we work on?", "");
  for (const auto& starter : kStarters) app.starter(std::string(starter.title), std::string(starter.prompt));
}

}  // namespace qiv::app
