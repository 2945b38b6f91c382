/*
 * Runs tool calls for a project and keeps a stored record of each one that gets past its checks. A
 * call goes through run_call: the adapter list yields a descriptor, the guard and the caller's
 * approval decide whether it runs now or is stored as pending, and a call that runs is recorded as
 * running before its tool starts on a thread of its own. The result, or a record the tool
 * published itself, then settles the row. Engines made by derive share one Shared block, with the
 * store, registry, pictures and tool threads, but hold their own settings, guard and optional
 * fixed adapter list. A pending call is taken up later by resume_pending, which asks for a
 * decision and sends an approved call through the same path. Sources and plugins are asked for
 * their tools with the registry lock released.
 */
#include "qiv/runtime/engine/engine.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <exception>
#include <set>
#include <utility>

#include "qiv/core/ids.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/plugins/tool_registry.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::runtime {
namespace {

constexpr std::string_view kEngineLog = "qiv_runtime::engine";

// Values by invocation id, the oldest forgotten past `bound` entries.
template <typename V>
class LatestCalls {
 public:
  explicit LatestCalls(std::size_t bound) : bound_(bound) {}

  // Writing an id again replaces its value but keeps its place in the order, so age counts from
  // the first put. With a bound of 2, putting a, b, a and then c drops a, although a was written
  // after b.
  void put(const std::string& invocation, V value) {
    auto [it, inserted] = values_.insert_or_assign(invocation, std::move(value));
    if (inserted) order_.push_back(invocation);
    // Both containers hold the same ids, so each step removes one from both. With a bound of 0 the
    // entry just added goes as well.
    while (order_.size() > bound_) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::optional<V> take(const std::string& invocation) {
    auto it = values_.find(invocation);
    if (it == values_.end()) return std::nullopt;
    V value = std::move(it->second);
    values_.erase(it);
    // The id has to leave the order too. If it stayed, a later put of the same id would queue it
    // twice, and evicting the older copy would erase the newer value.
    std::erase(order_, invocation);
    return value;
  }

  // The pointer leads into the map and holds only until that entry is erased or replaced, so a
  // caller sharing the object must keep its lock while reading.
  const V* find(const std::string& invocation) const {
    auto it = values_.find(invocation);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  // Counts invocation ids, not the pictures or file states stored under one id.
  std::size_t bound_;
  std::map<std::string, V> values_;
  std::deque<std::string> order_;
};

constexpr std::string_view kChanged = "the reviewed action changed before execution";
constexpr std::string_view kNoRoute = "this operation has no guarded approval route";
constexpr std::string_view kClaimed = "another execution already claimed this approval";
// Stored as the failure text when a tool reported success and said it had published, but no
// publication can be found.
constexpr std::string_view kNotCommitted = "Atomic publication was not committed";
constexpr std::string_view kCancelledBefore = "the action was cancelled before it ran";
constexpr std::string_view kCancelledWhile = "the action was cancelled while it ran";

RuntimeError store_failure(const store::StoreError& error) { return RuntimeError::from_store(error); }

// The answer when the store holds something other than this call expects under its id: a
// publication of a different identity, or no row where one was written.
RuntimeError immutable_conflict() {
  return RuntimeError::from_store(store::store_error(store::StoreErrorKind::ImmutableConflict));
}

std::expected<std::string, RuntimeError> invocation_text(const Invocation& invocation) {
  std::string text;
  if (auto written = invocation.write_json(text); !written) {
    return std::unexpected(RuntimeError::from_json(written.error()));
  }
  return text;
}

// Compares fields that are settled before the tool starts and leaves out status, output, produced
// artifacts and finish time, which a finished record has changed. The pid fields are filled in by
// Call::run, so the comparison makes sense only for a call that has passed it.
bool same_identity(const Invocation& a, const Invocation& b) {
  return a.id == b.id && a.action == b.action && a.risk == b.risk && json_equal(a.input, b.input) &&
         a.consumed == b.consumed && a.created_at.unix_nanos() == b.created_at.unix_nanos() && a.pid == b.pid &&
         a.pid_start == b.pid_start && a.work == b.work && a.narration == b.narration;
}

// The artifact reference a call's input names, when it names one.
const std::string* artifact_reference(const Json& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("artifact");
  if (it == input.end() || !it->is_string()) return nullptr;
  // Points into the input itself, so it must not be used after that input is moved or its artifact
  // entry is overwritten.
  return &it->get_ref<const std::string&>();
}

// Removes repeated prefixes as well: "art:art:ab" becomes "ab", and "art:" becomes empty, which
// resolve_artifact_reference handles apart.
std::string_view strip_art_prefixes(std::string_view text) {
  while (text.starts_with("art:")) text.remove_prefix(4);
  return text;
}

bool indexed_kind(const ArtifactKind& kind) {
  return std::holds_alternative<artifact_kind::Text>(kind) || std::holds_alternative<artifact_kind::Json>(kind) ||
         std::holds_alternative<artifact_kind::Source>(kind) || std::holds_alternative<artifact_kind::Other>(kind);
}

// Runs the adapter's call; anything it throws is the crash of the tool.
ToolResult call_adapter(const ToolAdapter& adapter, const std::string& action, const Json& input,
                        const CallContext& context) {
  // An exception that got past here would skip the two steps that follow in the tool thread:
  // handing over the result, which the caller is waiting for, and lowering the in-flight count.
  try {
    return adapter.call(action, input, context);
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::tool("`" + action + "` crashed: " + e.what()));
  } catch (...) {
    return std::unexpected(ToolError::tool("`" + action + "` crashed: unknown cause"));
  }
}

// Holds the first picture of a call only; the full set is kept in Shared::pictures until it is
// taken.
struct RecentPicture {
  std::string invocation;
  CallPicture picture;
};

}  // namespace

// ---- Shared state ----

struct Engine::Shared {
  std::shared_ptr<store::Store> store;
  EngineServices services;

  // Guards the generation and the five registry members that follow. Readers copy what they need
  // and release it before calling into an adapter, source or plugin; the shared pointers in the
  // copy keep those objects alive meanwhile.
  mutable std::mutex registry_mutex;
  // Rises with every change of the lists below, so a registration that asked
  // the sources and plugins outside the lock can tell whether they changed.
  std::uint64_t registry_generation = 0;
  std::vector<std::shared_ptr<ToolAdapter>> adapters;
  std::vector<std::shared_ptr<ToolSource>> sources;
  std::vector<std::shared_ptr<FileViewResolver>> resolvers;
  std::shared_ptr<PluginSet> plugins;
  std::vector<std::shared_ptr<PerAgentTools>> per_agent;

  // Handed out once by take_pictures, which removes the entry.
  qiv::Guarded<LatestCalls<std::vector<CallPicture>>> pictures{"call pictures", kPendingPictureCalls};
  // Ordered oldest first and trimmed by Call::finish. Taking a call's pictures does not touch this
  // list, so picture_by_locator can still find one afterwards.
  qiv::Guarded<std::deque<RecentPicture>> recent_pictures{"recent pictures"};
  // Read through Engine::befores without being removed; an entry goes only when newer calls push
  // it past the bound.
  qiv::Guarded<LatestCalls<std::vector<FileState>>> befores{"prior file states", kPriorStateCalls};

  // Cancelled when the runtime ends: no call starts any more and the calls
  // waiting for their tools stop waiting.
  const std::shared_ptr<CancelScope> root = CancelScope::make();
  // Tool runs not yet ended, whether or not their call still waits for them.
  const std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);

  // Declared last: destroyed first, so tool runs still going are stopped and
  // joined before anything they might reach goes away.
  ThreadSet tool_runs;
};

// Makes a fresh Shared block with no guard and no fixed adapter list. Further engines on the same
// block come from derive.
Engine::Engine(std::shared_ptr<store::Store> store, EngineServices services, EngineSettings settings)
    : shared_(std::make_shared<Shared>()), settings_(std::move(settings)) {
  shared_->store = std::move(store);
  shared_->services = std::move(services);
}

Engine::Engine(std::shared_ptr<Shared> shared, EngineSettings settings, std::shared_ptr<ActionGuard> guard,
               std::shared_ptr<const AdapterList> fixed)
    : shared_(std::move(shared)), settings_(std::move(settings)), fixed_(std::move(fixed)), guard_(std::move(guard)) {}

Engine::~Engine() = default;

// Common to the derived engines as well: once it is cancelled, run_call turns new calls away in
// each of them and Call::tool stops waiting.
const std::shared_ptr<CancelScope>& Engine::root_scope() const { return shared_->root; }

// Counts tool threads rather than waiting callers. A call given up on after cancellation stays in
// the number until its adapter returns.
std::size_t Engine::actions_in_flight() const { return shared_->in_flight->load(); }

// The new engine takes the guard as it stands at this moment. A later add_guard assigns only the
// member of the engine it is called on.
std::shared_ptr<Engine> Engine::derive(EngineSettings settings) const {
  return std::shared_ptr<Engine>(new Engine(shared_, std::move(settings), guard(), fixed_));
}

// The given list replaces the registry for lookups in the new engine, so adapters, sources and
// plugins registered later do not show up there.
std::shared_ptr<Engine> Engine::derive(EngineSettings settings, AdapterList adapters) const {
  return std::shared_ptr<Engine>(
      new Engine(shared_, std::move(settings), guard(), std::make_shared<const AdapterList>(std::move(adapters))));
}

std::shared_ptr<Engine> Engine::with_adapters(AdapterList adapters) const { return derive(settings_, std::move(adapters)); }

std::shared_ptr<Engine> Engine::with_turn_adapters(std::string_view project, AdapterList adapters) const {
  EngineSettings settings = settings_;
  // A binding that already exists is kept, so this cannot move an engine to another project. An
  // engine bound to "a" and asked here for "b" stays bound to "a", and run_call answers a call for
  // "b" with a scope mismatch.
  if (!settings.bound_project) settings.bound_project = std::string(project);
  return derive(std::move(settings), std::move(adapters));
}

const std::shared_ptr<store::Store>& Engine::store() const { return shared_->store; }

const std::shared_ptr<const BlobStore>& Engine::blobs() const { return shared_->services.blobs; }

std::shared_ptr<ActionGuard> Engine::guard() const {
  // Returns a copy of the pointer, so the caller can go on using that guard after the lock is gone
  // even if add_guard puts another in its place.
  std::lock_guard lock(guard_mutex_);
  return guard_;
}

void Engine::add_guard(std::shared_ptr<ActionGuard> guard) {
  std::lock_guard lock(guard_mutex_);
  // The old guard is moved out and the combined one stored under a single lock, so a concurrent
  // guard() cannot see the emptied pointer in between and take the engine for one without a guard.
  guard_ = combine_guards(std::move(guard_), std::move(guard));
}

bool Engine::has_guard() const { return guard() != nullptr; }

// ---- Registration ----

// Sources and plugins are asked for their names outside the registry's lock
// (they may take their own locks, or be slow); the check is then confirmed
// under the lock against the generation it was made for, and made again when
// the lists changed meanwhile.
template <typename Check, typename Add>
std::expected<void, RuntimeError> Engine::register_checked(Check&& check, Add&& add) {
  // Each round copies the lists, checks the copy and adds only if nothing changed. If the copy was
  // made at generation 4 and another thread registers meanwhile, the counter reads 5 and the round
  // starts over. The check may therefore run several times and must have no side effects, while
  // add runs at most once and may move its argument away.
  for (;;) {
    std::unique_lock lock(shared_->registry_mutex);
    const std::uint64_t generation = shared_->registry_generation;
    auto adapters = shared_->adapters;
    auto sources = shared_->sources;
    auto plugins = shared_->plugins;
    lock.unlock();
    QIV_TRY(check(adapters, sources, plugins));
    lock.lock();
    if (shared_->registry_generation != generation) continue;
    // Adding and raising the counter happen under the lock that confirmed the generation, so two
    // registrations checked against the same lists cannot both go in.
    add();
    ++shared_->registry_generation;
    return {};
  }
}

// Refuses only a namespace that a source has reserved. One already used by another adapter or a
// plugin passes this check, and collect_tools is what leaves a single provider per namespace.
std::expected<void, RuntimeError> Engine::try_register_adapter(std::shared_ptr<ToolAdapter> adapter) {
  const std::string ns = adapter->namespace_name();
  return register_checked(
      [&](const auto&, const auto& sources, const auto&) -> std::expected<void, RuntimeError> {
        for (const auto& source : sources) {
          for (const auto& reserved : source->reserved_namespaces()) {
            if (reserved == ns) {
              return std::unexpected(RuntimeError::not_allowed("Tool namespace `" + ns + "` is reserved"));
            }
          }
        }
        return {};
      },
      [&] { shared_->adapters.push_back(std::move(adapter)); });
}

std::expected<void, RuntimeError> Engine::try_register_source(std::shared_ptr<ToolSource> source) {
  // Asked once, before the loop, so each repeated check judges the same names.
  const std::vector<std::string> wanted = source->reserved_namespaces();
  return register_checked(
      [&](const auto& adapters, const auto& sources, const auto& plugins) -> std::expected<void, RuntimeError> {
        // Gathers the names of adapters, plugins and other sources, both what those sources
        // reserve and what their adapters currently use.
        std::set<std::string> in_use;
        for (const auto& adapter : adapters) in_use.insert(adapter->namespace_name());
        if (plugins) {
          for (auto& name : plugins->names()) in_use.insert(std::move(name));
        }
        for (const auto& other : sources) {
          for (auto& reserved : other->reserved_namespaces()) in_use.insert(std::move(reserved));
          for (const auto& adapter : other->adapters()) in_use.insert(adapter->namespace_name());
        }
        for (const auto& reserved : wanted) {
          // The insert tests and records in one step, so a name listed twice by the new source is
          // caught too: for {"x", "x"} the second insert fails. An empty namespace is refused with
          // the same message.
          if (reserved.empty() || !in_use.insert(reserved).second) {
            return std::unexpected(RuntimeError::not_allowed("Tool namespace `" + reserved + "` is already in use"));
          }
        }
        return {};
      },
      [&] { shared_->sources.push_back(std::move(source)); });
}

// Leaves the generation alone, since register_checked passes only adapters, sources and plugins to
// its checks.
void Engine::add_view_resolver(std::shared_ptr<FileViewResolver> resolver) {
  std::lock_guard lock(shared_->registry_mutex);
  shared_->resolvers.push_back(std::move(resolver));
}

void Engine::set_plugins(std::shared_ptr<PluginSet> plugins) {
  std::lock_guard lock(shared_->registry_mutex);
  shared_->plugins = std::move(plugins);
  // Makes a registration that was checked against the former plugin set start over. The new
  // plugins' own names are not compared with anything here.
  ++shared_->registry_generation;
}

void Engine::add_per_agent_tools(std::shared_ptr<PerAgentTools> provider) {
  std::lock_guard lock(shared_->registry_mutex);
  shared_->per_agent.push_back(std::move(provider));
}

std::vector<std::shared_ptr<PerAgentTools>> Engine::per_agent_tools() const {
  std::lock_guard lock(shared_->registry_mutex);
  return shared_->per_agent;
}

// ---- Adapters ----

namespace {

// The registered adapters, then the running plugins', then the sources',
// each namespace from one provider (ToolRegistry::collect_tools). The sources
// and plugins are asked outside the registry's lock: they may take their own
// locks, or be slow.
std::vector<std::shared_ptr<ToolAdapter>> collect(std::vector<std::shared_ptr<ToolAdapter>> own,
                                                  const std::vector<std::shared_ptr<ToolSource>>& sources,
                                                  const std::shared_ptr<PluginSet>& plugins,
                                                  std::optional<std::string_view> project) {
  return ToolRegistry::collect_tools(own, sources, plugins.get(), project);
}

}  // namespace

std::vector<std::shared_ptr<ToolAdapter>> Engine::adapters_for_project(std::string_view project) const {
  // The binding comes before the fixed list, so an engine bound elsewhere offers no tools at all,
  // not even the ones it was given.
  if (settings_.bound_project && *settings_.bound_project != project) return {};
  if (fixed_) return *fixed_;
  std::unique_lock lock(shared_->registry_mutex);
  auto adapters = shared_->adapters;
  auto sources = shared_->sources;
  auto plugins = shared_->plugins;
  lock.unlock();
  return collect(std::move(adapters), sources, plugins, project);
}

// Names from registered adapters and from the sources' reservations. Plugin names and the fixed
// list are left out, and a name may appear more than once.
std::vector<std::string> Engine::own_namespaces() const {
  std::unique_lock lock(shared_->registry_mutex);
  auto adapters = shared_->adapters;
  auto sources = shared_->sources;
  lock.unlock();
  std::vector<std::string> names;
  for (const auto& adapter : adapters) names.push_back(adapter->namespace_name());
  for (const auto& source : sources) {
    for (auto& reserved : source->reserved_namespaces()) names.push_back(std::move(reserved));
  }
  return names;
}

std::shared_ptr<PluginSet> Engine::plugins() const {
  std::lock_guard lock(shared_->registry_mutex);
  return shared_->plugins;
}

// Unlike adapters_for_project, this pays no heed to the bound project and collects without naming
// one. resume_pending uses it to find what a pending action looks like; run_call then searches
// again within the project.
std::vector<std::shared_ptr<ToolAdapter>> Engine::all_adapters() const {
  if (fixed_) return *fixed_;
  std::unique_lock lock(shared_->registry_mutex);
  auto adapters = shared_->adapters;
  auto sources = shared_->sources;
  auto plugins = shared_->plugins;
  lock.unlock();
  return collect(std::move(adapters), sources, plugins, std::nullopt);
}

// The first adapter that knows the action wins, so the order of the list is the order of
// precedence. The adapter is returned along with its descriptor because Call::tool has to run that
// same one.
std::optional<FoundAction> Engine::find_descriptor(const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                                   std::string_view action) {
  for (const auto& adapter : adapters) {
    if (auto descriptor = adapter->descriptor(action)) return FoundAction{adapter, std::move(*descriptor)};
  }
  return std::nullopt;
}

// ---- Folders, artifacts, pictures ----

std::expected<std::filesystem::path, RuntimeError> Engine::project_workspace(std::string_view project) const {
  return runtime::project_workspace(*shared_->store, project);
}

// A second request for the same call gets an empty list, as the first one removed the entry.
std::vector<CallPicture> Engine::take_pictures(std::string_view invocation) const {
  if (auto found = shared_->pictures.lock()->take(std::string(invocation))) return std::move(*found);
  return {};
}

std::optional<CallPicture> Engine::picture_by_locator(std::string_view locator) const {
  while (locator.starts_with("inv:")) locator.remove_prefix(4);
  auto recent = shared_->recent_pictures.lock();
  // Searches from the newest entry backwards, so if an id occurs twice its latest picture is
  // returned.
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    if (it->invocation == locator) return it->picture;
  }
  return std::nullopt;
}

std::vector<FileState> Engine::befores(std::string_view invocation) const {
  auto befores = shared_->befores.lock();
  const auto* found = befores->find(std::string(invocation));
  // Copied while the lock is still held, because the pointer leads into the guarded map.
  return found == nullptr ? std::vector<FileState>{} : *found;
}

// ---- Steps of a call ----

std::expected<Json, RuntimeError> Engine::resolve_artifact_reference(std::string_view project, Json input) const {
  // Being guarded changes how strict this is. With a guard, a reference that cannot be found or
  // looked up ends the call; without one, the input goes on unchanged and the tool deals with it.
  const std::string* reference = artifact_reference(input);
  if (!reference) return input;
  const bool guarded = has_guard();
  // Whitespace is trimmed only without a guard. " art:ab " then becomes "ab", while a guarded
  // engine looks up the text as written, because with the leading space the prefix does not match.
  std::string_view key = guarded ? std::string_view(*reference) : trim_unicode_whitespace(*reference);
  key = strip_art_prefixes(key);
  // An empty key would match every artifact; it names none.
  if (key.empty()) {
    if (guarded) return std::unexpected(RuntimeError::artifact_not_found(*reference));
    return input;
  }
  auto found = store::store_artifact_find(*shared_->store, project, key);
  if (!found) {
    if (guarded) return std::unexpected(store_failure(found.error()));
    return input;
  }
  if (!*found) {
    if (guarded) return std::unexpected(RuntimeError::artifact_not_found(*reference));
    return input;
  }
  // Has to come last: the reference and the key both point into the string that is replaced here.
  input["artifact"] = (*found)->id;
  return input;
}

// Contents go into the blob store first, because a row needs the id that returns; then the rows
// are committed in one transaction; the index is fed after that. The ids come back in the order of
// the items.
std::expected<std::vector<std::string>, RuntimeError> Engine::publish_produced(std::string_view project,
                                                                               const Invocation& invocation,
                                                                               std::vector<ProducedItem> items) const {
  // Comes before the blob check, so a call that produced nothing also succeeds in an engine
  // without a blob store.
  if (items.empty()) return std::vector<std::string>{};
  if (!shared_->services.blobs) return std::unexpected(RuntimeError::io("this store has no blob folder"));
  std::vector<std::shared_ptr<FileViewResolver>> resolvers;
  {
    std::lock_guard lock(shared_->registry_mutex);
    // Copied so that view_kind, which gets the whole content, runs without the registry lock.
    resolvers = shared_->resolvers;
  }

  struct Pending {
    Artifact artifact;
    std::string text;  // indexed after the rows are committed, when not empty
    // This flag alone decides whether add_artifact_text is called. An empty text with the flag set
    // is passed on too.
    bool index = false;
  };
  std::vector<Pending> pending;
  for (auto& item : items) {
    // An item that brings no provenance of its own is recorded as produced by this invocation.
    Provenance provenance = item.provenance ? std::move(*item.provenance) : Provenance(provenance::Produced{invocation.id});
    ArtifactKind kind = std::move(item.kind);
    // Only the general blob kind is narrowed down; a more specific kind given by the tool stays.
    // The first resolver that answers decides, and the content is used for a guess when none does.
    if (std::holds_alternative<artifact_kind::Blob>(kind)) {
      std::optional<std::string> view;
      for (const auto& resolver : resolvers) {
        if ((view = resolver->view_kind(item.name, item.content))) break;
      }
      kind = view ? ArtifactKind(artifact_kind::Other{std::move(*view)}) : artifact_kind_guess(item.content);
    }
    auto id = shared_->services.blobs->put(item.content);
    if (!id) return std::unexpected(store_failure(id.error()));
    // Moves the name and kind out of the item, so the resolvers must have been asked by now and
    // the index test below reads artifact.kind. The content stays in place, since it is still
    // needed for its text.
    Artifact artifact =
        Artifact::make(std::move(*id), std::move(item.name), std::move(kind), item.content.size(), std::move(provenance));
    if (item.path) {
      artifact.meta = Json::object({{"path", *item.path}});
      if (item.before) artifact.meta["before"] = true;
    }
    // An item marked as a before state is stored as an artifact but kept out of the index, as is
    // content that is not valid UTF-8.
    const bool index = !item.before && indexed_kind(artifact.kind) && utf8::is_valid(item.content);
    pending.push_back({std::move(artifact), index ? std::move(item.content) : std::string(), index});
  }

  // Every row or none: a failure part-way leaves no artifact of this call.
  auto committed = store::store_guarded_txn(
      *shared_->store, project, [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
        for (const auto& p : pending) {
          if (auto put = store::store_tx_artifact_put(tx, p.artifact); !put) return put;
        }
        return {};
      });
  if (!committed) return std::unexpected(store_failure(committed.error()));

  std::vector<std::string> ids;
  for (const auto& p : pending) {
    ids.push_back(p.artifact.id);
    // Runs only after the commit, so text of rows that were rolled back does not reach the index.
    if (p.index && shared_->services.index) {
      shared_->services.index->add_artifact_text(project, p.artifact.id, p.artifact.name,
                                                artifact_kind_text(p.artifact.kind), p.text);
    }
  }
  return ids;
}

// Has three outcomes: an error, nothing published yet, or the published record. An engine without
// a publication service counts as nothing published.
std::expected<std::optional<Invocation>, RuntimeError> Engine::read_publication(std::string_view project,
                                                                                const Invocation& running) const {
  if (!shared_->services.publications) return std::optional<Invocation>();
  auto published = shared_->services.publications->publication(project, running.id);
  if (!published) return std::unexpected(store_failure(published.error()));
  if (!*published) return std::optional<Invocation>();
  // A record found under this id still has to describe the same call; otherwise its outcome would
  // be returned as the result of this one.
  if (!same_identity(**published, running)) return std::unexpected(immutable_conflict());
  return std::move(*published);
}

// One call between its phases: prepared from the request, gated, recorded
// as running, given its context, run by its tool and finished. Each phase
// answers the call itself when it ends it.
struct Engine::Call {
  // The engine and the options are held by reference, so a Call must not outlive the run_call that
  // made it. The tool thread therefore gets copies and never the Call itself.
  const Engine& engine;
  std::string project;
  std::string action;
  const CallOptions& options;
  FoundAction found;
  Invocation invocation{};
  // A copy of the invocation's input that the guard judges and the tool receives, so both see the
  // same values.
  Json working_input{};
  // Fetched once in gate() and used again in run(), so the guard that gave the verdict is also the
  // one the effect is reserved with, even if add_guard is called in between.
  std::shared_ptr<ActionGuard> guard{};
  std::optional<EffectReservation> reservation{};
  // Once this is set, a phase that ends the call early has to settle the row as well; end_early
  // does nothing to the store before that.
  bool recorded = false;  // the row is stored as running

  store::Store& store() const { return *engine.shared_->store; }

  // Does not ask the root scope: run_call tests that at its start, and tool() links it into its
  // wait.
  bool cancelled() const { return (options.scope && options.scope->is_cancelled()) || options.stop.stop_requested(); }

  // Marks the running row failed (only while it is unchanged) and returns
  // what the store holds afterwards. A publication that landed first wins.
  CallResult fail_recorded(std::string_view text) {
    // On success the caller receives an invocation, not an error, so a cancelled call shows up as
    // the stored record of a failure.
    auto json = QIV_TRY(invocation_text(invocation));
    auto changed = store::store_invocation_update(store(), {invocation, project, std::move(json)}, text);
    if (!changed) return std::unexpected(store_failure(changed.error()));
    // An unchanged result means the row is no longer the running one this call wrote. The likely
    // reason, a publication by the tool, is looked for first; failing that, the row is returned as
    // it now stands.
    if (!*changed) {
      auto published = QIV_TRY(engine.read_publication(project, invocation));
      if (published) return std::move(*published);
    }
    auto row = store::store_invocation_get(store(), project, invocation.id);
    if (!row) return std::unexpected(store_failure(row.error()));
    if (!*row) return std::unexpected(immutable_conflict());
    return std::move(**row);
  }

  // An early end after the row was recorded: the tool never ran (or its
  // result was dropped), so the row must not stay running. The original
  // error is what the caller sees; the marking is best effort.
  RuntimeError end_early(RuntimeError error) {
    if (recorded) {
      if (auto marked = fail_recorded(error.message()); !marked) {
        log::warn(kEngineLog, "could not mark an unfinished call failed",
                  {{"invocation", invocation.id}, {"error", marked.error().message()}});
      }
    }
    return error;
  }

  // The invocation of the request, or the reviewed one when it still is
  // the request (same action, input, work, risk and descriptor).
  std::expected<void, RuntimeError> prepare(Json input, const std::optional<Invocation>& reviewed_invocation) {
    const ActionDescriptor& descriptor = found.descriptor;
    const std::string digest = descriptor_digest(descriptor);
    // execute_decided may come without a stored record. The invocation is then made new here,
    // while gate() still counts the call as reviewed.
    if (!reviewed_invocation) {
      // Only a new call has its artifact reference resolved. A reviewed call must arrive with the
      // input as stored: if resolving replaced "art:ab" with a full id back then, passing "art:ab"
      // again is a mismatch and is refused below.
      Json resolved = QIV_TRY(engine.resolve_artifact_reference(project, std::move(input)));
      invocation = Invocation::make(action, descriptor.risk, std::move(resolved));
      // Keeps the digest of the descriptor with the record, so a later approval can be tied to the
      // exact action that was shown.
      invocation.descriptor = digest;
      invocation.work = engine.settings_.work;
      invocation.narration = engine.settings_.narration;
    } else {
      const Invocation& r = *reviewed_invocation;
      if (r.action != action || !json_equal(r.input, input) || r.work != engine.settings_.work ||
          r.risk != descriptor.risk || r.descriptor != digest) {
        return std::unexpected(RuntimeError::not_allowed(std::string(kChanged)));
      }
      invocation = r;
    }
    working_input = invocation.input;
    if (const std::string* reference = artifact_reference(working_input)) invocation.consumed.push_back(*reference);
    return {};
  }

  // The gate: whether the call runs now (false: it waits for the person).
  std::expected<bool, RuntimeError> gate(bool reviewed) {
    const ActionDescriptor& descriptor = found.descriptor;
    guard = engine.guard();
    const bool mutate = descriptor.risk == RiskTier::mutate;
    // Approval alone is not enough here: the call must also have come through execute_decided or
    // resume_pending.
    const bool reviewed_and_approved = reviewed && options.approved;
    bool run_now = true;
    if (guard) {
      const auto verdict = guard->check(action, working_input, descriptor);
      if (verdict.kind == GuardVerdict::Kind::refused) {
        return std::unexpected(RuntimeError::not_allowed(verdict.sentence));
      }
      // A call that does not mutate is never held for approval by this gate, so one the guard does
      // not cover has nowhere to wait and is refused outright.
      if (verdict.kind == GuardVerdict::Kind::not_covered && !mutate) {
        return std::unexpected(RuntimeError::not_allowed(std::string(kNoRoute)));
      }
      if (mutate) {
        const bool covered = verdict.kind == GuardVerdict::Kind::covered;
        // With a guard, a covered mutation runs without approval unless it is reserved to a
        // person. An uncovered or person-only one runs only when reviewed and approved, and is
        // held otherwise.
        run_now = covered && !descriptor.person_only ? true : reviewed_and_approved;
      }
    } else if (mutate) {
      // Without a guard, options.approved is enough for an ordinary mutation, even through plain
      // execute; a person-only one still has to be reviewed as well. A call that does not mutate
      // keeps the initial true.
      run_now = descriptor.person_only ? reviewed_and_approved : options.approved;
    }
    // The last exit before this call writes to the store: a new call cancelled here leaves no row,
    // and a reviewed one stays pending.
    if (cancelled()) return std::unexpected(RuntimeError::not_allowed(std::string(kCancelledBefore)));
    return run_now;
  }

  // Stores the call as waiting for the person's decision.
  CallResult hold() {
    invocation.status = InvocationStatus::pending_approval;
    if (auto inserted = store::store_invocation_insert(store(), project, invocation); !inserted) {
      return std::unexpected(store_failure(inserted.error()));
    }
    // Waiting is a normal outcome, so the caller gets the pending record and must look at its
    // status. Its id is what resume_pending needs later.
    return std::move(invocation);
  }

  // Run: the call's effect is reserved and its row recorded as running.
  std::expected<void, RuntimeError> run(const std::optional<Invocation>& reviewed_invocation) {
    // The order matters: the effect is reserved before anything is stored, the row is stored
    // before the reservation starts, and the tool runs after both. A refusal to reserve thus
    // leaves no running row behind.
    invocation.status = InvocationStatus::running;
    invocation.pid = qiv::current_process_id();
    // Kept next to the pid because the system reuses process ids; the start time tells this
    // process from a later one with the same number.
    invocation.pid_start = qiv::current_process_start();
    if (guard) {
      reservation.emplace(guard, project, invocation);
      if (auto reserved = reservation->reserve(); !reserved) {
        return std::unexpected(RuntimeError::not_allowed(reserved.error()));
      }
    }
    if (!reviewed_invocation) {
      if (auto inserted = store::store_invocation_insert(store(), project, invocation); !inserted) {
        return std::unexpected(store_failure(inserted.error()));
      }
    } else {
      // Only a call still waiting for approval may be claimed; the
      // transition compares the whole stored record, its pending status
      // included, in one write transaction, so exactly one execution moves
      // it to running.
      if (reviewed_invocation->status != InvocationStatus::pending_approval) {
        return std::unexpected(RuntimeError::not_allowed(std::string(kClaimed)));
      }
      auto moved = store::store_invocation_transition(store(), project, *reviewed_invocation, invocation);
      if (!moved) return std::unexpected(store_failure(moved.error()));
      // False means the stored record is no longer the one reviewed. If two callers both read it
      // as pending, the first transition succeeds and the second caller ends here, before its tool
      // runs.
      if (!*moved) return std::unexpected(RuntimeError::not_allowed(std::string(kClaimed)));
    }
    recorded = true;
    if (reservation) {
      if (auto started = reservation->start(); !started) {
        // The row already says running by now, so this refusal has to mark it failed, unlike the
        // plain returns above.
        return std::unexpected(end_early(RuntimeError::not_allowed(started.error())));
      }
    }
    return {};
  }

  // Context: what the tool runs with; `cell` tells whether it published.
  std::expected<CallContext, RuntimeError> context(const std::shared_ptr<std::atomic<bool>>& cell) {
    auto workspace = engine.project_workspace(project);
    if (!workspace) return std::unexpected(end_early(std::move(workspace).error()));
    // The stop token is not set here: it belongs to the thread that will run the adapter, and
    // tool() fills it in there.
    CallContext context = CallContext{}
                              .with_workspace(std::move(*workspace))
                              .with_settings(engine.settings_.work, engine.settings_.extras)
                              .with_invocation(invocation.id)
                              .with_project(project)
                              .with_observer(options.observer)
                              .with_cell(cell);
    context.blobs = engine.shared_->services.blobs;
    context.scope = options.scope;
    return context;
  }

  // The tool: the adapter that declared the descriptor serves the call, and
  // only when it owns the action's namespace. None when the wait for it
  // was given up (the call is then marked failed).
  std::optional<ToolResult> tool(CallContext context) {
    std::shared_ptr<ToolAdapter> adapter = found.adapter;
    // An adapter may have described an action outside its own namespace. Such a call becomes an
    // ordinary tool error, which finish() writes into the row.
    if (adapter->namespace_name() != action_name_split_namespace(action)) adapter = nullptr;
    if (!adapter) return ToolResult(std::unexpected(ToolError::unknown_action(action)));
    // Shared with the thread, because the caller may stop waiting and return before the thread
    // hands over its result.
    auto done = std::make_shared<OneShot<std::shared_ptr<ToolResult>>>();
    const auto in_flight = engine.shared_->in_flight;
    // Raised before the thread exists. Were it raised afterwards, a quick tool could lower it
    // first, and an unsigned count going below 0 wraps round to a huge number.
    in_flight->fetch_add(1);
    auto tool_stop = engine.shared_->tool_runs.spawn(
        "qiv-tool", [adapter, action = action, input = working_input, context = std::move(context), done,
                     in_flight](std::stop_token stop) mutable {
          context.stop = stop;
          // The result is handed over before the count goes down, so a caller may already have its
          // answer while actions_in_flight still includes the run.
          done->set(std::make_shared<ToolResult>(call_adapter(*adapter, action, input, context)));
          in_flight->fetch_sub(1);
        });
    if (!tool_stop) {
      // No thread was started, so nothing else would take back the count raised above.
      in_flight->fetch_sub(1);
      return ToolResult(
          std::unexpected(ToolError::tool_unavailable(adapter->namespace_name(), "the engine is shutting down")));
    }
    // Three things end the wait: the call's own scope, the stop token of its options, and the root
    // scope of the runtime.
    LinkedStop waiting({options.scope ? options.scope->stop_token() : std::stop_token{}, options.stop,
                        engine.shared_->root->stop_token()});
    auto finished = done->wait(waiting.token());
    if (!finished) finished = done->try_get();  // a result that landed with the cancellation still counts
    if (!finished) {
      // Only asks the tool to stop. The thread stays in tool_runs until the adapter returns, and a
      // result it delivers later is dropped.
      tool_stop->request_stop();
      return std::nullopt;
    }
    return std::move(**finished);
  }

  // Finish: the row as the tool left it (its own publication, when it
  // published) or as its result makes it, and the reservation closed.
  CallResult finish(ToolResult result, bool published_by_tool) {
    Invocation final_state;
    // A tool that published has its record read back instead of written from the result, and that
    // record stands even if the tool then returned an error.
    if (published_by_tool) {
      auto published = engine.read_publication(project, invocation);
      if (!published) return std::unexpected(std::move(published).error());
      if (*published) {
        final_state = std::move(**published);
      } else {
        // Nothing was published after all, so the call counts as failed even when the tool
        // reported success; the text says which of the two it was.
        const std::string text = result.has_value() ? std::string(kNotCommitted) : scrub_secrets(result.error().text());
        auto json = QIV_TRY(invocation_text(invocation));
        auto changed = store::store_invocation_update(store(), {invocation, project, std::move(json)}, text);
        if (!changed) return std::unexpected(store_failure(changed.error()));
        if (*changed) {
          auto row = store::store_invocation_get(store(), project, invocation.id);
          if (!row) return std::unexpected(store_failure(row.error()));
          if (!*row) return std::unexpected(immutable_conflict());
          final_state = std::move(**row);
        } else {
          // The row changed between the first look and the update, so a publication may have
          // landed in that gap and is looked for once more. If there is still none, the row was
          // changed by something else.
          auto again = engine.read_publication(project, invocation);
          if (!again) return std::unexpected(std::move(again).error());
          if (!*again) return std::unexpected(immutable_conflict());
          final_state = std::move(**again);
        }
      }
    } else {
      Invocation& inv = invocation;
      // What a tool printed may quote a key (a process that prints its
      // environment): the row, the model and the page all get it scrubbed,
      // as they get model text.
      if (!result.has_value()) {
        inv.fail(scrub_secrets(result.error().text()));
      } else {
        ToolOutput& output = *result;
        scrub_json_strings(output.value);
        if (output.command) {
          for (std::string& word : *output.command) word = scrub_secrets(word);
        }
        inv.command = std::move(output.command);
        inv.effect = std::move(output.effect);
        if (!output.befores.empty()) engine.shared_->befores.lock()->put(inv.id, std::move(output.befores));
        if (!output.pictures.empty()) {
          // Kept as the call ends, so a call nobody takes the pictures of (one
          // the person ran from the page) still shows its picture.
          {
            auto recent = engine.shared_->recent_pictures.lock();
            // Copies the first picture while the list is still whole; the line that fills
            // Shared::pictures moves it away.
            recent->push_back({inv.id, output.pictures.front()});
            while (recent->size() > kRecentPictures) recent->pop_front();
          }
          engine.shared_->pictures.lock()->put(inv.id, std::move(output.pictures));
        }
        // The artifacts are committed before the row that lists them, so a record stored as ok
        // does not name an artifact that was never written.
        auto ids = engine.publish_produced(project, inv, std::move(output.produced));
        if (!ids) return std::unexpected(std::move(ids).error());
        inv.produced.insert(inv.produced.end(), ids->begin(), ids->end());
        inv.output = std::move(output.value);
        inv.status = InvocationStatus::ok;
        inv.finished_at = Timestamp::now();
      }
      if (auto put = store::store_invocation_put(store(), project, inv); !put) {
        return std::unexpected(store_failure(put.error()));
      }
      final_state = inv;
    }

    if (reservation) {
      // Closed with the final record, failed outcomes included, and therefore only after that
      // record has been settled in the store.
      if (auto finished = reservation->finish(final_state); !finished) {
        return std::unexpected(RuntimeError::not_allowed(finished.error()));
      }
    }
    return final_state;
  }
};

CallResult Engine::run_call(std::string_view project, std::string_view action, Json input, const CallOptions& options,
                            bool reviewed, std::optional<Invocation> reviewed_invocation) const {
  // Without the flag a record passed along is dropped, so prepare() and run() treat the call as
  // new and do not claim a pending row.
  if (!reviewed) reviewed_invocation.reset();
  // Tested before the lookup so that the caller learns of the mismatch; adapters_for_project would
  // give an empty list and the answer would be an unknown action.
  if (settings_.bound_project && *settings_.bound_project != project) {
    return std::unexpected(RuntimeError::project_scope_mismatch());
  }
  if ((options.scope && options.scope->is_cancelled()) || options.stop.stop_requested() ||
      shared_->root->is_cancelled()) {
    return std::unexpected(RuntimeError::not_allowed(std::string(kCancelledBefore)));
  }
  auto found = find_descriptor(adapters_for_project(project), action);
  if (!found) return std::unexpected(RuntimeError::unknown_action(std::string(action)));

  Call call{*this, std::string(project), std::string(action), options, std::move(*found)};
  QIV_TRY(call.prepare(std::move(input), reviewed_invocation));
  const bool run_now = QIV_TRY(call.gate(reviewed));
  if (!run_now) return call.hold();
  QIV_TRY(call.run(reviewed_invocation));
  // Shared because the tool's thread may outlive this function and still write to it.
  auto cell = std::make_shared<std::atomic<bool>>(false);
  CallContext context = QIV_TRY(call.context(cell));
  // Asked again because reserving, storing and finding the workspace took time. The row is now
  // recorded as running, so it is marked failed and returned instead of a bare error.
  if (call.cancelled()) return call.fail_recorded(kCancelledBefore);
  std::optional<ToolResult> result = call.tool(std::move(context));
  if (!result) return call.fail_recorded(kCancelledWhile);
  // The flag is read only once the result is in, since the tool may set it at any moment while it
  // runs.
  return call.finish(std::move(*result), cell->load());
}

// ---- Entries ----

CallResult Engine::execute(std::string_view project, std::string_view action, Json input, CallOptions options) const {
  // Never counts as reviewed, so a person-only mutation sent this way is held or refused, whatever
  // options.approved says.
  return run_call(project, action, std::move(input), options, false, std::nullopt);
}

CallResult Engine::execute_decided(std::string_view project, std::string_view action, Json input,
                                   std::optional<Invocation> reviewed, CallOptions options) const {
  return run_call(project, action, std::move(input), options, true, std::move(reviewed));
}

// Takes up a held call: settled ones are returned, the descriptor and guard are checked before
// anyone is asked, and an approved call goes through run_call, which makes its own checks again
// because things may have changed during the wait.
CallResult Engine::resume_pending(std::string_view project, std::string_view invocation_id, Approvals& approvals,
                                  std::stop_token stop) const {
  auto stored = store::store_invocation_get(*shared_->store, project, invocation_id);
  if (!stored) return std::unexpected(store_failure(stored.error()));
  if (!*stored) return std::unexpected(RuntimeError::not_allowed("the pending action is unavailable"));
  Invocation pending = std::move(**stored);

  if (pending.work != settings_.work) {
    return std::unexpected(RuntimeError::not_allowed("the pending action belongs to another work item"));
  }
  switch (pending.status) {
    // Already settled, so the stored outcome is returned and nothing runs a second time.
    case InvocationStatus::ok:
    case InvocationStatus::failed:
    case InvocationStatus::denied:
      return pending;
    // A running row cannot show whether the tool has had its effect yet, so the action is not
    // repeated.
    case InvocationStatus::running:
      return std::unexpected(
          RuntimeError::not_allowed("this action may already have run; review its result before continuing"));
    case InvocationStatus::pending_approval:
      break;
  }

  auto found = find_descriptor(all_adapters(), pending.action);
  if (!found) return std::unexpected(RuntimeError::unknown_action(pending.action));
  // A record without a descriptor digest is refused too, as there is nothing to show that the
  // action is still the one reviewed.
  if (!pending.descriptor || *pending.descriptor != descriptor_digest(found->descriptor)) {
    return std::unexpected(RuntimeError::not_allowed("the pending action changed since it was reviewed"));
  }
  if (auto guard = this->guard()) {
    const auto verdict = guard->check(pending.action, pending.input, found->descriptor);
    // Spares the person a question about a call that gate() would refuse anyway. Other verdicts go
    // on to the question.
    if (verdict.kind == GuardVerdict::Kind::refused) return std::unexpected(RuntimeError::not_allowed(verdict.sentence));
  }

  ApprovalRequest request;
  request.action = pending.action;
  request.summary = found->descriptor.summary;
  std::optional<std::string> rendered;
  if (found->descriptor.grant) rendered = grant_key_render(*found->descriptor.grant, pending.input);
  // Falls back to the action name when the descriptor has no grant, when rendering gives nothing,
  // or when it gives an empty string.
  request.class_ = rendered && !rendered->empty() ? std::move(*rendered) : pending.action;
  request.preview = format_call_brief_with_values(pending.action, pending.input);
  request.invocation = pending.id;
  request.project = std::string(project);
  request.input = pending.input;
  request.ask_each_time = true;
  request.risk = pending.risk;

  auto decision = approvals.decide(request, nullptr, nullptr, stop);
  if (!decision) return pending;  // nobody answered: it stays pending

  if (*decision == ApprovalDecision::deny) {
    Invocation denied = pending;
    denied.status = InvocationStatus::denied;
    denied.finished_at = Timestamp::now();
    // Goes through only if the row still equals the pending record read at the start. If another
    // execution claimed the call while the person was deciding, the denial is not written over it.
    auto moved = store::store_invocation_transition(*shared_->store, project, pending, denied);
    if (!moved) return std::unexpected(store_failure(moved.error()));
    if (!*moved) return std::unexpected(RuntimeError::not_allowed("the approval's action changed before it was declined"));
    auto again = store::store_invocation_get(*shared_->store, project, pending.id);
    if (!again) return std::unexpected(store_failure(again.error()));
    if (!*again) return std::unexpected(RuntimeError::not_allowed("the declined action is unavailable"));
    return std::move(**again);
  }

  // Starts from default options, so the resumed call has no scope or observer from the original
  // one; only the stop token given here can cancel it, besides the root scope.
  CallOptions options;
  options.approved = true;
  options.stop = stop;
  Json input = pending.input;
  // Input and action are copied out first because the record is moved in the same call below, and
  // a view of its own action string would then refer to a moved-from object.
  const std::string action = pending.action;
  return run_call(project, action, std::move(input), options, true, std::move(pending));
}

}  // namespace qiv::runtime
