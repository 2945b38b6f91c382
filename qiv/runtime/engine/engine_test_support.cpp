/*
 * Test doubles for what an Engine depends on, and a fixture that builds engines over them. The
 * fixture passes its blobs, index and publications in through services() and reads invocations
 * straight back from the store. The doubles either record what reached them or replay configured
 * results, so a test configures them, runs the engine, then inspects the recordings.
 */
#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::runtime::testing {

FolderBlobs::FolderBlobs(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

std::expected<std::string, store::StoreError> FolderBlobs::put(std::string_view bytes) const {
  // The counter rises before the comparison and includes the failing call: with fail_on_put at 3,
  // the third put fails without writing a file and the fourth goes through.
  if (++puts_ == fail_on_put) return std::unexpected(store::io_error(store::StoreErrorKind::Io, "disk full"));
  // The name is the hash of the content, so putting equal bytes twice yields the same id and one
  // file.
  const std::string id = blake3_hex(bytes);
  std::ofstream(folder_ / id, std::ios::binary) << bytes;
  return id;
}

std::optional<std::filesystem::path> FolderBlobs::find(std::string_view name) const {
  auto path = folder_ / std::string(name);
  if (std::filesystem::exists(path)) return path;
  return std::nullopt;
}

std::expected<std::string, store::StoreError> FolderBlobs::read(std::string_view name) const {
  return store::detail::read_blob(folder_, name);
}

void RecordingIndex::add_artifact_text(std::string_view, std::string_view artifact_id, std::string_view,
                                       std::string_view kind, std::string_view) const {
  std::lock_guard lock(mutex_);
  // Entries keep call order and duplicates; id "a1" with kind "log" is stored as "a1:log".
  added_.push_back(std::string(artifact_id) + ":" + std::string(kind));
}

std::vector<std::string> RecordingIndex::added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::expected<std::optional<Invocation>, store::StoreError> MapPublications::publication(std::string_view project,
                                                                                         std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(project) + "/" + std::string(id));
  // An unknown key is a successful result holding an empty optional, not a StoreError.
  if (it == map_.end()) return std::optional<Invocation>();
  return it->second;
}

void MapPublications::publish(std::string_view project, const Invocation& final_state) {
  std::lock_guard lock(mutex_);
  map_[std::string(project) + "/" + final_state.id] = final_state;
}

TestAdapter::TestAdapter(std::string ns, std::vector<ActionDescriptor> descriptors, Behaviour behaviour)
    : ns_(std::move(ns)), descriptors_(std::move(descriptors)), behaviour_(std::move(behaviour)) {}

std::string TestAdapter::namespace_name() const { return ns_; }

std::vector<ActionDescriptor> TestAdapter::descriptors() const {
  // The lock lets set_descriptors() swap the list while another thread is taking its copy here.
  std::lock_guard lock(mutex_);
  return descriptors_;
}

ToolResult TestAdapter::call(std::string_view action, const Json& input, const CallContext& context) const {
  // Counted before the behaviour runs, so a call whose behaviour throws still counts.
  ++calls;
  if (behaviour_) return behaviour_(action, input, context);
  ToolOutput out;
  out.value = Json::object({{"done", std::string(action)}});
  return out;
}

void TestAdapter::set_descriptors(std::vector<ActionDescriptor> d) {
  std::lock_guard lock(mutex_);
  descriptors_ = std::move(d);
}

GuardVerdict RecordingGuard::check(std::string_view, const Json&, const ActionDescriptor&) {
  log("check");
  return verdict;
}

GuardAnswer RecordingGuard::reserve(std::string_view, const EffectReservation&) {
  return answer("reserve", refuse_reserve);
}

GuardAnswer RecordingGuard::start(std::string_view, const EffectReservation&) { return answer("start", refuse_start); }

GuardAnswer RecordingGuard::finish(std::string_view, const EffectReservation& r) {
  // Captured before the answer is chosen, so the status is kept even when finish is refused.
  finished_status = r.invocation().status;
  return answer("finish", refuse_finish);
}

GuardAnswer RecordingGuard::abandon(std::string_view, const EffectReservation&, bool started) {
  return answer(started ? "abandon(started)" : "abandon", refuse_abandon);
}

std::vector<std::string> RecordingGuard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingGuard::log(std::string e) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

GuardAnswer RecordingGuard::answer(std::string e, const std::optional<std::string>& refusal) {
  // Logged before the refusal is looked at, so refused steps also show up in events().
  log(std::move(e));
  if (refusal) return std::unexpected(*refusal);
  return {};
}

ScriptedAsker::ScriptedAsker(std::vector<ApprovalDecision> answers) : answers_(std::move(answers)) {}

std::optional<ApprovalDecision> ScriptedAsker::ask_person(const ApprovalRequest& request, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  requests.push_back(request);
  if (before_answer) {
    auto hook = before_answer;
    // The hook runs unlocked so that it can call asked(), which takes the same mutex and would
    // otherwise deadlock. The request is already recorded, so the hook sees it counted.
    lock.unlock();
    hook();
    lock.lock();
  }
  if (next_ < answers_.size()) return answers_[next_++];
  std::condition_variable_any cv;
  // Once the script runs out, the predicate never turns true, so only a stop request ends the
  // wait. With two answers, the third question blocks here and then returns nullopt. Waiting
  // releases the mutex, so asked() still works meanwhile.
  cv.wait(lock, stop, [] { return false; });
  return std::nullopt;
}

std::size_t ScriptedAsker::asked() const {
  std::lock_guard lock(mutex_);
  return requests.size();
}

StoreFixture::StoreFixture() = default;

EngineServices StoreFixture::services() const { return {blobs, index, publications}; }

std::shared_ptr<Engine> StoreFixture::engine(EngineSettings settings) const {
  // Each call builds a new Engine over the same store, so engines from one fixture share its
  // state.
  return std::make_shared<Engine>(store, services(), std::move(settings));
}

std::vector<Invocation> StoreFixture::invocations(std::string_view project) const {
  // value() throws on a store error, so a failed read can't pass for an empty list.
  return store::store_invocation_list(*store, project).value();
}

std::optional<Invocation> StoreFixture::invocation(std::string_view project, std::string_view id) const {
  return store::store_invocation_get(*store, project, id).value();
}

}  // namespace qiv::runtime::testing
