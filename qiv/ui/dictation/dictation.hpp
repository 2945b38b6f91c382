// Dictation: the page records the person's speech and sends it here in
// numbered chunks while they speak, may ask for the text so far, and
// finishes (the whole text comes back) or cancels. Each running recording
// is an upload in the host's table, its audio (16 kHz mono 16-bit
// little-endian samples, no header) in a private temporary file of its own.
//
//   dictation_begin   {}                       -> {id, runtime, max_bytes, chunk_bytes}
//   dictation_chunk   {id, index, data}        -> {next}        data: Base64 of 1..262,144 bytes
//   dictation_preview {id, language?}          -> {text}        waits for the speech service
//   dictation_finish  {id, language?}          -> {text}        waits for the speech service
//   dictation_cancel  {id}                     -> {cancelled}
//   dictation_status  {}                       -> the model's state with `runtime`
//
// Every call acts for the client its carrier stamped in `_dictation_owner`
// (the window's label, the server's access token); a client has at most one
// upload and only it may use that upload. Before any of these runs, the call
// names the computer that records in `place` ("" for this one): the
// held-chat router carries a call for another computer there.
//
// The table's one lock is held only while the table or an upload's file is
// read or changed, never while the speech service works. An upload untouched
// for 600 seconds is dropped by the next begin and by the sweeper, which runs
// every 60 seconds from the host's opening; its file goes with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/ui/dictation/dictation_call.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::transcribe {
class DictationService;
}

namespace qiv::ui {

class Host;

inline constexpr std::chrono::seconds kDictationSweepEvery{60};

// The host's speech service (none: dictation is not part of this app) and
// its table of uploads. Times are read from `clock`; the audio files go to
// `folder` (empty: the system's temporary folder).
class DictationTable {
 public:
  explicit DictationTable(std::shared_ptr<transcribe::DictationService> service,
                          std::shared_ptr<const Clock> clock = system_clock(), std::filesystem::path folder = {});
  ~DictationTable();
  DictationTable(const DictationTable&) = delete;
  DictationTable& operator=(const DictationTable&) = delete;

  const std::shared_ptr<transcribe::DictationService>& service() const { return service_; }

  // Drops the uploads idle for 600 seconds or more, with their files.
  void expire();

  // The operations behind the rows; `runtime` is this runtime's own id.
  [[nodiscard]] CallResult begin(const Json& params, const std::string& runtime);
  [[nodiscard]] CallResult chunk(const Json& params);
  [[nodiscard]] CallResult preview(const Json& params, std::stop_token stop);
  [[nodiscard]] CallResult finish(const Json& params, std::stop_token stop);
  [[nodiscard]] CallResult cancel(const Json& params);
  Json status(const std::string& runtime) const;

  struct Upload;

 private:
  const std::shared_ptr<transcribe::DictationService> service_;
  const std::shared_ptr<const Clock> clock_;
  const std::filesystem::path folder_;
  Guarded<std::map<std::string, std::shared_ptr<Upload>, std::less<>>> uploads_{"dictation uploads"};
};

// The six rows' arms.
[[nodiscard]] CallResult dictation_status_call(const DictationCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult dictation_begin_call(const DictationCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult dictation_chunk_call(const DictationCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult dictation_preview_call(const DictationCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult dictation_finish_call(const DictationCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult dictation_cancel_call(const DictationCall& call, const Json& params, std::stop_token stop);

// The sweeper, a start hook: expires the host's idle uploads at once and
// then every 60 seconds, holding the host only for each sweep; it ends with
// the host.
void start_dictation_sweeper(const std::shared_ptr<Host>& host);

}  // namespace qiv::ui
