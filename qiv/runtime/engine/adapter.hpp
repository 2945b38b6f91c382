// Tool adapters: the families of actions the engine carries out.
//
// An adapter owns one namespace (the text before the first "." of its action
// names: "files" serves "files.read" and "files.write"; an action without a
// "." is its own namespace), lists its actions as descriptors and carries out
// a call. Adapters are shared and called from many threads at once.
//
//   class FilesAdapter final : public ToolAdapter {
//     std::string namespace_name() const override { return "files"; }
//     std::vector<ActionDescriptor> descriptors() const override { ... }
//     ToolResult call(std::string_view action, const Json& input, const CallContext& cx) const override {
//       if (cx.stop.stop_requested()) return std::unexpected(ToolError::tool("cancelled"));
//       ... work in *cx.workspace ...
//       ToolOutput out; out.value = Json::object({{"ok", true}}); return out;
//     }
//   };
//
// A call runs on a thread of its own and must return soon after cx.stop is
// requested (the call was cancelled or abandoned): by then the engine has
// already answered its caller and drops whatever the call returns.
//
// A tool source hands out adapters on demand (one per outside-service
// connection, say) and may reserve namespaces for itself; a file-view
// resolver names the view a produced file opens in; the plugin set is the
// registry of outside tool servers, each plugin's name a namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/errors.hpp"
#include "qiv/runtime/engine/presentation.hpp"
#include "qiv/runtime/engine/store_services.hpp"

namespace qiv::runtime {

// What a running tool may report to whoever started the call (progress of a
// long run, for instance). The turn layer defines the concrete observer;
// tools that know it downcast.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
};

// A picture a call produced (a screenshot and the like).
struct CallPicture {
  std::string media_type;
  model::SharedBytes bytes;
};

// One item a call produced: a file or text it made, or (`before`) the
// earlier content of a file it changed. A producer that does not know the
// kind gives blob and the engine decides it.
struct ProducedItem {
  std::string name;
  std::string content;  // bytes
  std::optional<std::string> path;  // the project file the item stands for
  std::optional<Provenance> provenance;  // default: produced by this call
  ArtifactKind kind = artifact_kind::Blob{};
  bool before = false;
};

// The prior state of one project file a call changed, kept by the engine
// under the call's invocation id.
struct FileState {
  std::string path;
  std::shared_ptr<const std::string> content;
};

// What a successful call returns.
struct ToolOutput {
  std::vector<ProducedItem> produced;
  std::vector<FileState> befores;
  std::optional<std::vector<std::string>> command;
  std::optional<ExternalEffect> effect;
  std::vector<CallPicture> pictures;
  Json value;  // the call's result: the invocation's output

  // The paths the call ran (the invocation's command), replacing any.
  ToolOutput with_paths(std::vector<std::string> paths) && {
    command = std::move(paths);
    return std::move(*this);
  }
  // Appends one produced item.
  ToolOutput with_artifact(ProducedItem item) && {
    produced.push_back(std::move(item));
    return std::move(*this);
  }
  // Appends one picture, its bytes moved into a shared buffer.
  ToolOutput with_image(std::string media_type, std::vector<std::uint8_t> bytes) && {
    pictures.push_back(
        CallPicture{std::move(media_type), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))});
    return std::move(*this);
  }
  // The command the call ran, verb or program first, replacing any.
  ToolOutput with_command(std::vector<std::string> words) && {
    command = std::move(words);
    return std::move(*this);
  }
  // The outside effect the call caused, replacing any.
  ToolOutput with_effect(ExternalEffect caused) && {
    effect = std::move(caused);
    return std::move(*this);
  }
  static ToolOutput of(Json result) {
    ToolOutput out;
    out.value = std::move(result);
    return out;
  }
};

using ToolResult = std::expected<ToolOutput, ToolError>;

// What a call receives, built afresh for each call. Fields in this order:
// the engine's extras, the project's working folder, the engine's work, the
// invocation id, the project id, the blob folder, the observer, the
// publication cell; then the caller's cancel scope and the call's stop
// token.
struct CallContext {
  std::vector<std::string> extras;
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> work;
  std::optional<std::string> invocation;
  std::optional<std::string> project;
  std::shared_ptr<const BlobStore> blobs;
  std::shared_ptr<CallObserver> observer;
  // Set by a tool that commits the call's final record itself, in one store
  // transaction with its own changes; the engine then reads that record
  // back instead of writing a result.
  std::shared_ptr<std::atomic<bool>> published;
  std::shared_ptr<CancelScope> scope;
  std::stop_token stop;

  CallContext with_workspace(std::filesystem::path folder) && {
    workspace = std::move(folder);
    return std::move(*this);
  }
  CallContext with_settings(std::optional<std::string> work_text, std::vector<std::string> extra_texts) && {
    work = std::move(work_text);
    extras = std::move(extra_texts);
    return std::move(*this);
  }
  CallContext with_invocation(std::string id) && {
    invocation = std::move(id);
    return std::move(*this);
  }
  CallContext with_project(std::string id) && {
    project = std::move(id);
    return std::move(*this);
  }
  CallContext with_observer(std::shared_ptr<CallObserver> o) && {
    observer = std::move(o);
    return std::move(*this);
  }
  CallContext with_cell(std::shared_ptr<std::atomic<bool>> cell) && {
    published = std::move(cell);
    return std::move(*this);
  }
};

struct AdapterHealth {
  std::string detail;
  bool ok = true;
};

// An adapter's actions as one list that every reader shares. A list is never
// changed once handed out: an adapter whose actions change hands out a new
// one.
using DescriptorList = std::shared_ptr<const std::vector<ActionDescriptor>>;

// The descriptors moved into a list of their own.
inline DescriptorList share_descriptors(std::vector<ActionDescriptor> descriptors) {
  return std::make_shared<const std::vector<ActionDescriptor>>(std::move(descriptors));
}

// The descriptors an adapter builds from what it reads afresh (its list of
// agents, of boards, the day), or from nothing when they never change, kept
// as one shared list for the texts they were built from: every turn reads an
// adapter's list several times over, and a chat's adapters are made anew for
// each turn and each measurement of the next request, while their schemas
// stay the same until one of the texts changes. `build` is handed the texts
// it is keyed on and must read nothing else that can change. Keep one for
// the program's life and never destroy it, so that a turn still running as
// the program ends finds it whole:
//
//   static auto& kept = *new KeptDescriptors;
//   return kept.get({agents_text(orch)}, [](const auto& texts) { return build(texts[0]); });
class KeptDescriptors {
 public:
  using Build = std::function<std::vector<ActionDescriptor>(const std::vector<std::string>& texts)>;
  // The same list while the texts are those of the last call.
  DescriptorList get(std::vector<std::string> texts, const Build& build);

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  DescriptorList built_;
};

class ToolAdapter {
 public:
  virtual ~ToolAdapter() = default;

  // The namespace served, without a dot.
  virtual std::string namespace_name() const = 0;
  // The actions offered; each name is the namespace, "." and a word.
  virtual std::vector<ActionDescriptor> descriptors() const = 0;
  // The same actions as one shared list. An adapter that keeps its list
  // built (KeptDescriptors) hands out the same object each time, which lets
  // a turn keep what it collected from it (offered_descriptors); by default
  // descriptors() in a list of its own.
  virtual DescriptorList descriptor_list() const { return share_descriptors(descriptors()); }
  // The one of them named `action`, or none: a copy of that one alone.
  virtual std::optional<ActionDescriptor> descriptor(std::string_view action) const {
    const DescriptorList list = descriptor_list();
    for (const ActionDescriptor& d : *list) {
      if (d.name == action) return d;
    }
    return std::nullopt;
  }
  // Whether the adapter can work now; blocking.
  virtual AdapterHealth health(std::stop_token) const { return {}; }
  // Carries out one call; blocking (see the top of this header).
  [[nodiscard]] virtual ToolResult call(std::string_view action, const Json& input, const CallContext& context) const = 0;
  // Lines about what the given work left behind (the work keys of turns
  // that stopped unfinished: "session:<id>/<index>"), such as a process it
  // left running; none by default.
  virtual std::vector<std::string> extras(const std::vector<std::string>& /*work_keys*/ = {}) const { return {}; }
  // One line about the whole family, for people and models.
  virtual std::optional<std::string> summary() const { return std::nullopt; }
};

// ToolAdapter::descriptor for an adapter whose every action is named in its
// namespace `ns`: an action of another namespace is answered at once,
// without building the adapter's descriptors.
inline std::optional<ActionDescriptor> descriptor_in_namespace(const ToolAdapter& adapter, std::string_view ns,
                                                               std::string_view action) {
  if (action.size() <= ns.size() || !action.starts_with(ns) || action[ns.size()] != '.') return std::nullopt;
  return adapter.ToolAdapter::descriptor(action);
}

// Every action descriptor of the adapters, adapter by adapter in list order,
// each adapter's in its own order, as one shared list: the same object again
// while every adapter hands out the same lists as when it was joined, so that
// a turn that finds its adapters unchanged copies no descriptor.
DescriptorList offered_descriptors(std::span<const std::shared_ptr<ToolAdapter>> adapters);

class ToolSource {
 public:
  virtual ~ToolSource() = default;
  virtual std::vector<std::shared_ptr<ToolAdapter>> adapters() const { return {}; }
  // The adapters for one project; by default the general ones.
  virtual std::vector<std::shared_ptr<ToolAdapter>> adapters_for(std::string_view /*project*/) const { return adapters(); }
  virtual std::vector<std::string> reserved_namespaces() const { return {}; }
};

// Names the view a produced file opens in ("markdown", "sheet", "pdf", ...),
// or none.
class FileViewResolver {
 public:
  virtual ~FileViewResolver() = default;
  virtual std::optional<std::string> view_kind(std::string_view name, std::string_view content) const = 0;
};

// The registry of outside tool servers (plugins), as the engine sees it.
class PluginSet {
 public:
  virtual ~PluginSet() = default;
  // Every plugin's name, running or stopped.
  virtual std::vector<std::string> names() const = 0;
  // The adapters of running plugins, for a project or (none) for any.
  virtual std::vector<std::shared_ptr<ToolAdapter>> adapters(std::optional<std::string_view> project) const = 0;
};

// The owners of what per-agent tools keep: the turns of a chat (by its
// session), the turns of a task.
inline std::string chat_turn_tool_owner(std::string_view session) { return "session:" + std::string(session); }
inline std::string task_turn_tool_owner(std::string_view task) { return "task:" + std::string(task); }

// A provider of adapters that keep state per agent (the web, browser and
// computer tools): one adapter shared by no particular owner, one per named
// agent, the renderer of their results, an optional extra adapter by name,
// and the release of what it holds for an owner (blocking; a failure text
// when it could not let go).
class PerAgentTools {
 public:
  virtual ~PerAgentTools() = default;
  virtual std::shared_ptr<ToolAdapter> shared_adapter() const = 0;
  virtual std::shared_ptr<ToolAdapter> adapter_for(std::string_view agent) const = 0;
  virtual std::shared_ptr<const ResultRenderer> renderer() const = 0;
  virtual std::shared_ptr<ToolAdapter> lookup(std::string_view /*name*/) const { return nullptr; }
  [[nodiscard]] virtual std::expected<void, std::string> release(std::string_view /*owner*/, std::stop_token) { return {}; }
};

}  // namespace qiv::runtime
