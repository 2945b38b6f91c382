// One `codex app-server` child and the JSON-RPC 2.0 lines we exchange with
// it: the handshake, one request at a time with its reply recognised by its
// number, the server's other messages handed to the caller, its own
// requests refused (the host runs its own tools), and the end of the child.
//
//   auto server = QIV_TRY(CodexAppServer::start(codex, account, stop));
//   auto models = QIV_TRY(server->list_models(stop));
//   CodexAppServer::shutdown(std::move(server));
//
// One owner uses a connection at a time; there is no reader thread. Every
// wait ends on the stop token, and every write is bounded by its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/codex_app/records.hpp"
#include "qiv/model/cli/live_process.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model::cli {

struct AppServerError {
  // unavailable: not started, a write or read failed, its output ended.
  // failed: the server answered with an error, or the account was refused.
  // timed_out: the deadline passed. stopped: the caller's stop token.
  enum class Kind { unavailable, failed, timed_out, stopped };
  Kind kind = Kind::unavailable;
  std::string text;

  static AppServerError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static AppServerError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static AppServerError timed_out() { return {Kind::timed_out, {}}; }
  static AppServerError stopped() { return {Kind::stopped, "stopped"}; }
  friend bool operator==(const AppServerError&, const AppServerError&) = default;
};

template <typename T>
using AppServerResult = std::expected<T, AppServerError>;

// The waits of a connection and of the turns over it (tests shorten them).
struct AppServerTimes {
  std::chrono::milliseconds request{std::chrono::seconds(60)};  // each request, the handshake's too
  std::chrono::milliseconds turn{std::chrono::seconds(600)};    // a whole turn, from its start
  std::chrono::milliseconds shutdown{std::chrono::seconds(5)};  // the child's exit after it is ended
};

inline constexpr std::string_view kAppServerClientVersion = "0.55.0";
inline constexpr std::string_view kServerRequestRefusal = "not available: the host runs its own tools";

class CodexAppServer {
 public:
  // Starts `codex app-server` (for the account when one is given) and
  // performs the handshake: "initialize", then "initialized". The caller's
  // first request gets number 2.
  [[nodiscard]] static AppServerResult<std::unique_ptr<CodexAppServer>> start(
      const std::filesystem::path& program, const std::optional<ModelAccount>& account, std::stop_token stop,
      AppServerTimes times = {}, std::string_view client_version = kAppServerClientVersion,
      const Environment& env = process_environment());

  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;
  ~CodexAppServer() = default;  // the child is killed at once

  // Sends the request and waits for its reply until the time-out: the
  // result ("null" without one), or Failed "{method}: {error message}".
  // Every other message meanwhile is dropped.
  [[nodiscard]] AppServerResult<Json> request(std::string_view method, const Json& params, std::stop_token stop);
  [[nodiscard]] AppServerResult<Json> request(std::string_view method, const Json& params,
                                              std::chrono::milliseconds timeout, std::stop_token stop);
  // Writes the request and gives its number, without waiting.
  [[nodiscard]] AppServerResult<std::uint64_t> send_request(std::string_view method, const Json& params,
                                                            std::stop_token stop,
                                                            os::Deadline deadline = std::nullopt);
  // The next message that is not a request of the server (those are refused
  // here); lines that do not parse are skipped.
  [[nodiscard]] AppServerResult<Json> next_message(std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop);
  [[nodiscard]] AppServerResult<void> notify(std::string_view method, std::stop_token stop);
  // Writes the value as one compact line.
  [[nodiscard]] AppServerResult<void> send(const Json& value, std::stop_token stop, os::Deadline deadline = std::nullopt);

  // The overrides that keep a thread away from the host's tools, read from
  // "config/read" once per process; Unavailable with the refusal's text when
  // the configuration cannot be isolated.
  [[nodiscard]] AppServerResult<Json> host_config(std::stop_token stop);
  // Every visible model, paging "model/list" (at most 20 pages).
  [[nodiscard]] AppServerResult<std::vector<CodexModelEntry>> list_models(std::stop_token stop);
  // Files the rate limits the value holds in the usage table, under the
  // server's account when it has one.
  void record_rate_limits(const Json& value) const;

  // The threads started or resumed on this process.
  std::set<std::string>& loaded_threads() { return loaded_threads_; }
  const std::optional<ModelAccount>& account() const { return account_; }
  LiveProcess& process() { return *process_; }
  const AppServerTimes& times() const { return times_; }

  // Ends the child (waiting at most times().shutdown) and releases it.
  static void shutdown(std::unique_ptr<CodexAppServer> server);

 private:
  CodexAppServer() = default;

  std::unique_ptr<LiveProcess> process_;
  std::optional<ModelAccount> account_;
  std::optional<Json> host_config_;
  std::set<std::string> loaded_threads_;
  std::uint64_t last_id_ = 0;
  AppServerTimes times_;
};

// The model error of a failed request or turn: "codex app-server: {text}"
// and " ({last standard-error line})" for Unavailable, the text for Failed,
// "no reply within 600s" for TimedOut, the cancelled error for a stop; then
// the sign-in hint and the limit classification of the tool's own errors.
ModelError app_server_error_text(const AppServerError& error, std::string_view stderr_last_line);

}  // namespace qiv::model::cli
