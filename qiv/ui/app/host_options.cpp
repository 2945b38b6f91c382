#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/app/host_options.hpp"

#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/app/product_resources.hpp"
#include "qiv/interact/interaction/capabilities.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/skills/packages/skill_home.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/reach/folder.hpp"
#include "qiv/ui/places/computers/computers.hpp"
#include "qiv/ui/places/computers/setup_task.hpp"
#include "qiv/ui/places/copy/copy_place.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/groups/group_run.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/places/held/held_watch.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/schedule_wording.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/turns/task_approvals.hpp"
#include "qiv/ui/resources/watchers.hpp"
#include "qiv/ui/resources/file_arms.hpp"
#include "qiv/ui/resources/file_versions.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/resources/process_arms.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/notify/notifier.hpp"
#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/connect/keys/api_key_store.hpp"

namespace qiv::ui {
namespace {

interact::OpenOptions open_options(const LaunchOptions& launch) {
  return interact::OpenOptions{.model = launch.model,
                               .project = launch.project,
                               .session = launch.extra,
                               .resume = launch.resume,
                               .in_first_commit = {}};
}

// Each host method answers the window's `ext` call of its name, each
// project method the `extension` operation on a project. The handlers are
// copied: the host may outlive the app record it was built from.
std::shared_ptr<const ExtensionTable> desktop_extensions(const DevirirApp& app,
                                                         std::shared_ptr<runtime::Engine> actions) {
  auto table = std::make_shared<ExtensionTable>();
  for (const std::string& name : app.method_names()) {
    const DevirirHandler* handler = app.method_handler(name);
    if (handler == nullptr) continue;
    const bool project = app.method_scope(name) == DevirirScope::project;
    (*table)[name] = ExtensionHandler{
        project ? ExtensionScope::project : ExtensionScope::window,
        [handler = *handler, actions](const ExtensionContext& cx, Json params,
                                      std::stop_token stop) -> std::expected<Json, UiError> {
          // The calling host's hub: a job started here keeps publishing to its pages.
          auto answer = handler(
              DevirirCallContext{.project = cx.project, .engine = actions, .hub = cx.hub, .stop = stop}, params);
          // The app's method refuses in its own words.
          if (!answer) return std::unexpected(ui_refusal(std::move(answer).error()));
          return std::move(*answer);
        }};
  }
  return table;
}

// A copy coming in, or a Bring of a place's changes, keeps each file it
// replaces or deletes as a version the person can restore.
std::expected<void, std::string> keep_replaced_file(store::Store& store, const Project& project,
                                                    const std::filesystem::path& folder, const std::string& path) {
  auto kept = keep_file_version(store, project.id, folder, path);
  if (!kept) return std::unexpected(std::move(kept).error().full_text());
  return {};
}

// The copy methods another runtime calls here, and its parts sent raw.
void add_place_copy_routes(CallRoutes& routes) {
  auto services = std::make_shared<CopyPlaceServices>();
  services->keep = keep_replaced_file;
  routes.copy = [services](Host& host, std::string_view method, const Json& params,
                           std::stop_token stop) -> CallResult {
    return copy_answer(host, method, params, std::move(stop), *services);
  };
  routes.copy_raw = [services](Host& host, const Json& params, std::span<const std::uint8_t> bytes,
                               std::stop_token stop) -> CallResult {
    return copy_put_raw(host, params, bytes, std::move(stop), *services);
  };
}

}  // namespace

CopyBringServices product_bring_services() {
  CopyBringServices services;
  services.keep = keep_replaced_file;
  // The file views open on the project read the paths a Bring settled again.
  services.files_changed = [](Host& host, const std::string& project, const std::vector<std::string>& paths) {
    publish_files_changed(host, resource_services(host).registry, project, paths);
  };
  return services;
}

WorkStop product_work_stop(std::shared_ptr<runtime::Engine> actions, std::shared_ptr<const InteractionEngine> engine) {
  WorkStop stop;
  stop.cancel = [actions] { actions->root_scope()->cancel(); };
  stop.running = [actions, engine] {
    if (actions->actions_in_flight() > 0) return true;
    for (const auto& orch : engine->orchestration().orchestrators()) {
      for (const auto& task : orch->tasks().list()) {
        if (task.state == orchestrate::TaskState::running) return true;
      }
    }
    return false;
  };
  return stop;
}

HostOptions desktop_host_options(const DevirirApp& app) {
  HostOptions options;
  auto engine = std::make_shared<InteractionEngine>(app.host_config().interaction, open_options(app.launch()));
  options.resources = product_resource_services(engine);
  auto turn_services = std::make_shared<ChatTurnServices>();
  turn_services->project_orchestrator = product_project_orchestrators(engine);
  const auto& runtime = app.host_config().interaction.runtime;
  // The page words tool calls, results and approvals as the engine does: the
  // app's label providers first, then a stored schedule's own wording.
  std::vector<interact::SharedLabelProvider> label_providers = app.host_config().interaction.label_providers;
  if (runtime) label_providers.push_back(std::make_shared<interact::StoredScheduleLabels>(runtime->store()));
  turn_services->labels = interact::Labels(std::move(label_providers));
  if (runtime) options.work_stop = product_work_stop(runtime->runtime().engine(), engine);
  if (auto code_runs = runtime ? runtime->runtime().code_runs : nullptr) {
    // Ended before the work is cancelled: a call still waiting for its turn
    // is refused, not admitted while the program winds down.
    options.work_stop.cancel = [cancel = std::move(options.work_stop.cancel), code_runs] {
      code_runs->end();
      if (cancel) cancel();
    };
  }
  if (auto processes = runtime ? runtime->runtime().processes : nullptr) {
    options.resources->processes = processes;
    // After the grace, the project processes are stopped with everything
    // they started.
    options.work_stop.stop_processes = [processes] { proc::stop_all(*processes); };
    options.start_hooks.push_back(
        [processes](const std::shared_ptr<Host>& host) { start_process_event_watcher(host, processes); });
  }
  if (runtime) {
    // The person's view and the agents share one fresh browser.
    options.resources->browser = runtime->runtime().browser_sessions;
    options.resources->plugins = runtime->runtime().plugins;
    options.resources->plugin_engine = runtime->runtime().engine();
    options.resources->actions = runtime->runtime().engine();
    const sdk::QivRuntime& built = runtime->runtime();
    options.resources->tool_sources = built.tool_sources;
    options.resources->skills = std::make_shared<const runtime::skills::SkillHome>(runtime::skills::SkillHome{
        built.engine(), built.skill_packages, built.skill_folders, built.skill_patterns});
  }
  // Every open project's orchestrator events and the links' changes reach
  // the pages as they happen; the current project's events (its posts and
  // streamed text among them) come through the host's project forwarder.
  // A post in a member's group session is mirrored into its group.
  options.start_hooks.push_back([engine](const std::shared_ptr<Host>& host) {
    start_orchestrator_watcher(host, engine->orchestration(),
                               WatcherHooks{.group_relay = mirror_session_post,
                                            .attention_nudge = [](const std::shared_ptr<Host>& h) { h->push_kick(); }});
  });
  options.start_hooks.push_back([engine](const std::shared_ptr<Host>& host) { start_link_watcher(host, engine->links()); });
  // The group runs a stop or a crash cut short go on where they were.
  options.start_hooks.push_back([](const std::shared_ptr<Host>& host) { resume_group_runs(*host); });
  // A Terminal that exits ends the project routes bound to it.
  options.start_hooks.push_back([](const std::shared_ptr<Host>& host) { start_terminal_exit_watcher(*host); });
  options.resources->extensions = desktop_extensions(app, runtime ? runtime->runtime().engine() : nullptr);
  // Webhook signing credentials are kept with the runtime's other secrets.
  if (const auto& connections = app.host_config().connections) {
    options.webhooks = std::make_shared<WebhookState>(connections->secrets());
    // Saved secrets that cannot be opened are told at the opening, not first
    // by a refused delivery.
    options.start_hooks.push_back([secrets = connections->secrets()](const std::shared_ptr<Host>& host) {
      start_secrets_check(host, secrets);
    });
    // The tokens of other computers' runtimes too; the saved computers are
    // linked as the host opens.
    options.computers = [secrets = connections->secrets(), program = app.host_config().remote_program,
                         builds = app.host_config().remote_builds](const std::shared_ptr<Host>& host) {
      auto links = host->engine().links();
      if (!links) return std::shared_ptr<Computers>();
      ComputersOptions settings;
      settings.reach_folder = reach::reach_folder_default(reach::reach_process_env()).value_or("");
      settings.secrets = secrets;
      // Set-ups over ssh run as the host's tasks, and link through tunnels.
      settings.program = program;
      settings.builds = builds;
      if (program && builds) settings.ssh = std::make_shared<SshSetup>(host);
      auto computers = Computers::open(std::move(settings), host->store_handle(), std::move(links),
                                       host->event_hub_handle());
      computers->link_all();
      return computers;
    };
  }
  options.engine = std::move(engine);
  options.page_config.welcome.title = app.empty_heading();
  options.page_config.welcome.subtitle = app.empty_line();
  for (const auto& starter : app.starters()) {
    options.page_config.welcome.suggestions.emplace_back(starter.title, starter.prompt);
  }
  // Paired devices hear of what waits for the person: a Notifier for the
  // host, kicked after every turn and whenever the watchers see a change.
  options.push.make = [](Host& host) {
    return native_push_relay_config(host, std::make_shared<connect::KeychainSecrets>());
  };
  options.push.kick = [](Host& host, Notifier& notifier) { notifier.kick(host); };
  turn_services->wake_push = [](const std::weak_ptr<Host>& weak) {
    if (auto host = weak.lock()) host->push_kick();
  };
  // Dictation with the app's speech service, if it has one; idle uploads
  // are swept from the opening on.
  options.dictation = std::make_shared<DictationTable>(app.transcriber());
  options.start_hooks.push_back(start_dictation_sweeper);
  options.pending_attention = host_pending_work_attention;
  options.routes.work_approvals = workspace_task_approvals;
  options.routes.begin_turn = begin_chat_turn;
  add_place_copy_routes(options.routes);
  HeldChatServices held;
  held.saved_key = [keys = app.host_config().api_keys](std::string_view provider) {
    return keys ? keys->saved_key(provider) : std::nullopt;
  };
  held.bring = product_bring_services();
  add_held_chat_routes(options.routes, std::move(held));
  // A watcher per place that holds chats follows its events from the host's opening.
  add_held_place_watchers(options);
  options.chat_opened = forward_chat_approvals();
  ChatCallServices calls = desktop_chat_services();
  calls.api_keys = app.host_config().api_keys;
  calls.model_accounts = app.host_config().model_accounts;
  calls.workers = app.host_config().workers;
  calls.connections = app.host_config().connections;
  if (runtime) {
    calls.tool_namespaces = [held = runtime->runtime_handle()](std::string_view project) {
      return interact::namespaces_at_hand(*held, project);
    };
    calls.plugins = runtime->runtime().plugins;
  }
  options.dispatcher = method_dispatcher(std::move(calls));
  turn_services->prompts =
      std::make_shared<const runtime::harness::PromptSet>(app.host_config().agent_config.prompts);
  options.turn_services = std::move(turn_services);
  return with_host_defaults(std::move(options));
}

ChatCallServices desktop_chat_services(model::ProviderRowsContext rows) {
  ChatCallServices services;
  services.model_rows = offered_model_rows(std::move(rows));
  return services;
}

}  // namespace qiv::ui
