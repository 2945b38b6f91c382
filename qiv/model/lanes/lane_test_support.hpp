// Test doubles for the lane tests: a session back end that records what it
// is asked and answers from a script, a vendor source over such back ends,
// and a lane store that counts its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qiv/core/wait.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/session_backend.hpp"

namespace qiv::model::lanes_test {

using namespace std::chrono_literals;

// A bound on waits for another test thread, so a broken lane fails the test
// instead of hanging it; never reached when the code under test works.
inline constexpr auto kPatience = 20s;

struct Identity {
  std::string spec = "claude:opus";
  std::string account = "claude";
  std::uint64_t revision = 0;
};

// One call the back end received.
struct BackendCall {
  std::string op;      // open, open_streamed, open_on_base, resume, resume_streamed
  std::string vendor;  // resume: the vendor id named
  bool sink = false;   // a sink was given (and is not empty)
  std::string system;  // open: the system text; open_on_base, resume: the base's
  LaneDelta delta;     // open_on_base, resume
  std::size_t messages = 0;
};

// Answers every open with a new vendor id ("v1", "v2", ...) and every call
// with the next scripted reply or error (by default "answer <n>" without
// usage). hold() makes the calls wait, after telling entered(), until
// release() or until stop is requested (then they fail as cancelled).
class FakeBackend final : public SessionBackend {
 public:
  explicit FakeBackend(Identity identity = {}, std::optional<std::uint32_t> window = 200000)
      : identity_(std::move(identity)), window_(window) {}

  void push(ReplyResult outcome) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(outcome));
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` calls have reached the back end in all.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
  }
  bool wait_closes(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return closes_.size() >= n; });
  }

  std::vector<BackendCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.op);
    return out;
  }
  std::vector<std::string> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // Calls and closes in the order they came.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  bool streams_text() const override { return true; }
  // "provider model", as the interface asks.
  std::string label() const override {
    std::string label = identity_.spec;
    if (auto colon = label.find(':'); colon != std::string::npos) label[colon] = ' ';
    return label;
  }
  std::string spec() const override { return identity_.spec; }
  bool accepts_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return window_; }
  bool keeps_conversation() const override { return true; }
  std::string account_key() const override { return identity_.account; }
  std::uint64_t account_revision() const override { return identity_.revision; }

  [[nodiscard]] OpenResult open(std::string_view system, Tools, Messages messages, std::stop_token stop) const override {
    return opened(take({"open", "", false, std::string(system), {}, messages.size()}, stop));
  }
  [[nodiscard]] ReplyResult resume(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                     std::stop_token stop) const override {
    return take({"resume", std::string(vendor), false, std::string(base.system), delta, delta.messages.size()}, stop);
  }
  [[nodiscard]] OpenResult open_streamed(std::string_view system, Tools, Messages messages, const TextSink& sink,
                           std::stop_token stop) const override {
    auto result = take({"open_streamed", "", bool(sink), std::string(system), {}, messages.size()}, stop);
    if (result && sink) sink(result->text);
    return opened(std::move(result));
  }
  [[nodiscard]] ReplyResult resume_streamed(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                              const TextSink& sink, std::stop_token stop) const override {
    auto result = take(
        {"resume_streamed", std::string(vendor), bool(sink), std::string(base.system), delta, delta.messages.size()},
        stop);
    if (result && sink) sink(result->text);
    return result;
  }
  [[nodiscard]] OpenResult open_on_base(const LaneBase& base, const LaneDelta& delta, Messages messages, const TextSink& sink,
                          std::stop_token stop) const override {
    return opened(take({"open_on_base", "", bool(sink), std::string(base.system), delta, messages.size()}, stop));
  }
  void close_vendor_session(std::string_view vendor, std::stop_token) const override {
    {
      std::lock_guard lock(mutex_);
      closes_.emplace_back(vendor);
      log_.push_back("close " + std::string(vendor));
    }
    cv_.notify_all();
  }
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t, std::stop_token) const override {
    std::lock_guard lock(mutex_);
    log_.push_back("web_search " + std::string(query));
    return std::optional<std::vector<WebHit>>(std::vector<WebHit>{});
  }

 private:
  [[nodiscard]] ReplyResult take(BackendCall call, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    log_.push_back(call.op);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    if (!qiv::wait(cv_, lock, stop, [&] { return !holding_; })) return std::unexpected(cancelled_error());
    if (!script_.empty()) {
      ReplyResult next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    return ModelReply{"answer " + std::to_string(calls_.size()), {}, {}};
  }
  [[nodiscard]] OpenResult opened(ReplyResult result) const {
    if (!result) return std::unexpected(std::move(result).error());
    std::lock_guard lock(mutex_);
    return OpenedSession{"v" + std::to_string(++opens_), std::move(*result)};
  }

  const Identity identity_;
  const std::optional<std::uint32_t> window_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  mutable std::deque<ReplyResult> script_;
  mutable std::vector<BackendCall> calls_;
  mutable std::vector<std::string> closes_;
  mutable std::vector<std::string> log_;
  mutable int opens_ = 0;
  bool holding_ = false;
};

// Serves the providers it was given, each with its back end.
class FakeVendors final : public VendorSource {
 public:
  std::map<std::string, SharedBackend, std::less<>> backends;
  SharedBackend backend_for(std::string_view provider, std::string_view) const override {
    auto it = backends.find(provider);
    return it == backends.end() ? nullptr : it->second;
  }
};

// A MemoryLaneStore that counts what it is asked.
class CountingStore final : public LaneStore {
 public:
  std::optional<LaneRecord> load(std::string_view key) override {
    ++loads;
    return inner.load(key);
  }
  void save(std::string_view key, const LaneRecord& record) override {
    ++saves;
    inner.save(key, record);
  }
  void remove(std::string_view key) override {
    ++removes;
    inner.remove(key);
  }

  MemoryLaneStore inner;
  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  std::atomic<int> removes{0};
};

// Collects the events of a lane.
struct EventLog {
  std::shared_ptr<std::vector<SessionEvent>> events = std::make_shared<std::vector<SessionEvent>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  SharedObserver observer() const {
    return std::make_shared<SessionObserver>([events = events, mutex = mutex](const SessionEvent& event) {
      std::lock_guard lock(*mutex);
      events->push_back(event);
    });
  }
  std::vector<SessionEvent> all() const {
    std::lock_guard lock(*mutex);
    return *events;
  }
  // "opened first", "resumed", "failed", "released <reason>".
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& event : all()) {
      std::visit(
          [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SessionOpened>) {
              out.push_back("opened " + rec::write_value(kind.reason).template get<std::string>());
            } else if constexpr (std::is_same_v<K, SessionResumed>) {
              out.push_back("resumed");
            } else if constexpr (std::is_same_v<K, SessionFailed>) {
              out.push_back("failed");
            } else {
              out.push_back("released " + kind.reason);
            }
          },
          static_cast<const SessionEventKind::variant&>(event.kind));
    }
    return out;
  }
};

// A table on the given clock and store, serving nothing through its vendor
// source unless `vendors` is given.
inline SharedLaneTable make_table(std::shared_ptr<const Clock> clock, SharedLaneStore store,
                                  LaneSettings settings = {}, std::map<std::string, CapacityConfig> capacities = {},
                                  std::shared_ptr<const VendorSource> vendors = std::make_shared<FakeVendors>()) {
  LaneTableOptions options;
  options.capacities = std::move(capacities);
  options.store = std::move(store);
  options.vendors = std::move(vendors);
  options.settings = settings;
  options.clock = std::move(clock);
  return LaneTable::create(std::move(options));
}

inline ChatMessage user(std::string text) { return ChatMessage::with_text(ChatRole::user, std::move(text)); }
inline ChatMessage assistant(std::string text) {
  return ChatMessage::with_text(ChatRole::assistant, std::move(text));
}
inline ToolDef tool(std::string name) { return ToolDef{name, "does " + name, Json::object()}; }

}  // namespace qiv::model::lanes_test
