/*
 * Answers the page's plugin and marketplace methods. The two listing calls read the registry
 * directly and return; a call that changes something reads its params first and packs the work
 * into a closure for run_change. That closure runs on a host task with the registry and engine
 * passed in, and its result comes back through a one-shot shared by the task and the waiting call.
 * Calls that can lead to a program being started are refused before anything else unless the
 * `_person` flag is set.
 */
#include "qiv/ui/resources/plugin_calls.hpp"

#include <functional>
#include <memory>

#include "qiv/core/oneshot.hpp"
#include "qiv/interact/interaction/plugin_command.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using Registry = std::shared_ptr<runtime::PluginRegistry>;
using Change = std::function<CallResult(runtime::PluginRegistry&, const runtime::Engine*)>;

CallResult no_plugins() { return std::unexpected(std::string("this app has no plugins")); }

// Runs the change on a task of the host and waits for its result; the task
// owns what it needs, so it goes on to its end when the caller stops waiting.
CallResult run_change(const ArmContext& arm, Change change) {
  const Registry registry = arm.services.plugins;
  if (!registry) return no_plugins();
  // Shared because either side may leave first: the task still sets its result here after the
  // caller has stopped waiting.
  auto done = std::make_shared<OneShot<CallResult>>();
  // The fallback answer for a task that ends without setting one, so the waiting call gets an
  // error instead of waiting on.
  SetOnDrop<CallResult> answer(done, std::unexpected(std::string(interact::kEndedUnanswered)));
  // Captures copies of the shared pointers and no reference to `arm`, which belongs to the caller
  // and may be gone while the change still runs.
  auto body = [registry, engine = arm.services.plugin_engine, change = std::move(change),
               answer = std::move(answer)](std::stop_token) {
    (*answer).set(change(*registry, engine.get()));
  };
  if (!arm.tasks.spawn("plugin change", std::move(body))) return std::unexpected(std::string("stopped"));
  auto result = done->wait(arm.stop);
  // An empty result means the wait ended, not that the change failed. It can still take effect, so
  // a caller should list the plugins before trying again.
  if (!result) return std::unexpected(std::string("the plugin change goes on; this call stopped waiting for it"));
  return std::move(*result);
}

CallResult statuses_json(const std::vector<runtime::PluginStatus>& statuses) {
  Json out = Json::array();
  for (const auto& status : statuses) out.push_back(status.to_json());
  return out;
}

std::expected<runtime::PluginStatus, std::string> add_one(runtime::PluginRegistry& registry,
                                                         const runtime::Engine* engine, runtime::PluginSpec spec) {
  // With an engine the add goes through it, so a name held by one of the engine's own tool
  // families is refused; without one the registry decides alone.
  auto added = engine ? runtime::engine_plugin_add(*engine, &registry, std::move(spec)) : registry.add(std::move(spec), {});
  if (!added) return std::unexpected(added.error().message());
  return std::move(*added);
}

}  // namespace

CallResult plugins_call(const ArmContext& arm, const Json&) {
  const Registry registry = arm.services.plugins;
  // Null tells the page that there is no registry at all, while an empty array means that no
  // plugin has been added yet.
  if (!registry) return Json(nullptr);
  return statuses_json(registry->list());
}

CallResult marketplace_plugins_call(const ArmContext& arm, const Json&) {
  const Registry registry = arm.services.plugins;
  if (!registry) return Json(nullptr);
  Json out = Json::array();
  for (const auto& choice : registry->marketplace_choices()) out.push_back(choice.to_json());
  return out;
}

CallResult plugin_add_call(const ArmContext& arm, const Json& params) {
  const Params p(params);
  // Every plugin is a program started here with the person's rights.
  if (!p.flag("_person")) return std::unexpected(ui_persons_own(kPluginsAdded));
  std::vector<runtime::PluginSpec> specs;
  const Json* spec = p.find("spec");
  // A `spec` that is missing or not an object falls through to `text`. With neither given, the
  // import fails with the usage line.
  if (spec && spec->is_object()) {
    auto read = runtime::PluginSpec::from_json(*spec);
    if (!read) return std::unexpected(read.error());
    specs.push_back(std::move(*read));
  } else {
    auto imported = interact::plugins_import_json(p.text("text"));
    if (!imported) return std::unexpected(imported.error());
    specs = std::move(*imported);
  }
  // Checked after the input is read, so malformed input gets its own error even without a
  // registry. It also keeps run_change's shorter text from being the answer here.
  if (!arm.services.plugins) {
    return std::unexpected(std::string("this app was not opened on a store root; it has no plugins"));
  }
  return run_change(
      arm,
      [specs = std::move(specs)](runtime::PluginRegistry& registry, const runtime::Engine* engine) -> CallResult {
        std::vector<runtime::PluginStatus> added;
        // Adds in order and stops at the first failure without undoing the earlier ones: if the
        // third of three fails, the first two stay added and the answer is only the error.
        for (const auto& one : specs) {
          auto status = add_one(registry, engine, one);
          if (!status) return std::unexpected(status.error());
          added.push_back(std::move(*status));
        }
        return statuses_json(added);
      });
}

CallResult plugin_remove_call(const ArmContext& arm, const Json& params) {
  // No `_person` check: removing a plugin starts no program. The name is copied into the closure
  // because the params may not outlive the call.
  return run_change(
      arm,
      [name = Params(params).text("name")](runtime::PluginRegistry& registry, const runtime::Engine*) -> CallResult {
        // A missing name is read as empty text and refused by the registry like any unknown name.
        if (auto removed = registry.remove(name); !removed) return std::unexpected(removed.error().message());
        return Json::object();
      });
}

CallResult plugin_restart_call(const ArmContext& arm, const Json& params) {
  // A restart starts the plugin's program again.
  if (!Params(params).flag("_person")) return std::unexpected(ui_persons_own(kPluginsRestarted));
  return run_change(
      arm,
      [name = Params(params).text("name")](runtime::PluginRegistry& registry, const runtime::Engine*) -> CallResult {
        auto status = registry.restart(name);
        if (!status) return std::unexpected(status.error().message());
        return status->to_json();
      });
}

CallResult marketplace_add_call(const ArmContext& arm, const Json& params) {
  // A source's plugins are programs started here; removing one stays open.
  if (!Params(params).flag("_person")) {
    return std::unexpected(ui_persons_own("marketplace sources, whose plugins start programs here, are added"));
  }
  return run_change(
      arm,
      [id = Params(params).text("id")](runtime::PluginRegistry& registry, const runtime::Engine*) -> CallResult {
        // An id that is already kept gives back its first record, with `added_at` unchanged, so
        // repeating the call is harmless.
        auto choice = registry.marketplace_choices_update(id);
        if (!choice) return std::unexpected(choice.error().message());
        return choice->to_json();
      });
}

CallResult marketplace_remove_call(const ArmContext& arm, const Json& params) {
  // Open to callers without the person's flag, as plugin_remove_call is.
  return run_change(
      arm,
      [id = Params(params).text("id")](runtime::PluginRegistry& registry, const runtime::Engine*) -> CallResult {
        if (auto removed = registry.marketplace_choice_remove(id); !removed) {
          return std::unexpected(removed.error().message());
        }
        return Json::object();
      });
}

}  // namespace qiv::ui
