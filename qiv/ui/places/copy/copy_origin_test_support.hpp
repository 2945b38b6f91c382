// The place of the origin's tests: "lab" at https://lab.example, answering
// the copy methods as the wire describes them, each call recorded and open
// to a script. Its bodies are in copy_origin_test_support.cpp.
//
//   copy_state   `state` as it stands
//   copy_put     a part at the stream file's length is appended, any other
//                offset answers that length; the last part applies the pack
//                to `folder` (`.git` only with `first`) and answers what it did
//   copy_pack    packs the asked files and deletions of `folder`, at `epoch`
//   copy_part    up to 1 MiB of a pack at an offset
//   copy_settle  ok for a pack it made at the current epoch, else stale
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui::testing {

struct ScriptedCall {
  std::string method;
  Json params;       // as sent, without `data`
  std::string data;  // the decoded part, unless the place keeps no data
  std::size_t bytes = 0;
  bool raw = false;  // a copy_put part that came raw, its params read from its query
};

class ScriptedPlace final : public PlaceLinks {
 public:
  ScriptedPlace();

  std::vector<PlaceLink> snapshot() override;
  [[nodiscard]] std::expected<Json, UiError> forward(const PlaceLink& place, std::string_view method, Json params,
                                                     std::stop_token stop) override;
  [[nodiscard]] std::expected<Json, UiError> forward_held(const interact::HeldChat& held, std::string_view method,
                                                          Json params, std::stop_token stop) override;
  // Parts raw, taken as copy_put calls when `takes_raw`; otherwise none,
  // as an older version answers.
  [[nodiscard]] std::expected<std::optional<Json>, UiError> forward_copy_part(const PlaceLink& place,
                                                                              std::string_view query,
                                                                              std::string_view body,
                                                                              std::stop_token stop) override;

  std::optional<std::string> address = "https://lab.example";
  // What a held chat's `chat_read` answers (the only held-chat call taken).
  std::expected<Json, UiError> chat_read = Json{{"summary", Json::object()}};
  Json state;  // {project, first, changes, busy, epoch}
  // Answers first when it gives an answer.
  std::function<std::optional<std::expected<Json, UiError>>(const std::string& method, const ScriptedCall& call)>
      script;
  std::vector<ScriptedCall> calls;
  // Calls come in and not yet answered, counted before they queue for the
  // place, and the most there were at once.
  std::atomic<std::size_t> out{0};
  std::atomic<std::size_t> most_out{0};
  bool keep_data = true;
  bool takes_raw = false;
  // A part ahead of its stream file's end waits for the parts before it, as
  // a running place lets it, rather than being answered at once.
  bool waits_for_turns = false;
  std::atomic<std::size_t> raw_tries{0};
  std::filesystem::path folder;   // the copy the place holds
  std::filesystem::path uploads;  // its stream files
  // Paths answered as refused with the reason rather than written.
  std::map<std::string, std::string> refuse;
  // The marker's deletions and the entries of the last pack applied.
  std::vector<std::string> last_marker_deleted;
  std::vector<std::string> last_pack_entries;
  // The packs copy_pack made (stream -> epoch) and those settled.
  std::map<std::string, std::uint64_t> packs;
  std::vector<std::string> settled;

 private:
  [[nodiscard]] std::expected<Json, UiError> take(const PlaceLink& place, std::string_view method, Json params,
                                                  bool raw, std::stop_token stop);
  [[nodiscard]] std::expected<Json, UiError> answer(const std::string& method, const ScriptedCall& call,
                                                    const Json& params);
  [[nodiscard]] std::expected<Json, UiError> put(const ScriptedCall& call);
  [[nodiscard]] std::expected<Json, UiError> pack(const Json& params);
  [[nodiscard]] std::expected<Json, UiError> part(const Json& params);
  [[nodiscard]] std::expected<Json, UiError> settle(const Json& params);
  qiv::testing::TempDir root_;
  std::recursive_mutex mutex_;
  std::condition_variable_any turn_;
};

// A pack made by Python's tarfile in GNU form, with entries a pack of ours
// never holds: (name, kind, content) where kind is f (mode 0o644), x (mode
// 0o755), d, l (symlink), h (hard link) or p (fifo), content the data or the
// link's target.
void python_pack(const std::filesystem::path& out, const std::string& marker,
                 const std::vector<std::array<std::string, 3>>& entries);

// Packs a lying place answers with when `a.txt` alone was asked for, while
// `c.txt` is kept here as mine and `b.txt` is a file here: each holds
// `a.txt` and one thing more, which refuses it whole with `error`.
struct HostilePack {
  std::string name;
  std::string marker;
  std::vector<std::array<std::string, 3>> entries;
  std::string error;
};
std::vector<HostilePack> hostile_packs();

// The methods called, in order.
std::vector<std::string> methods_of(const ScriptedPlace& place);

// The built program served with saved tokens, as the place an origin
// runtime copies to over /rpc (`at`, with a token made for it), its home in
// `home`, beside the origin's folder `origin`.
class ServedPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  qiv::testing::TempDir home;
  qiv::testing::TempDir origin;
  served::Program program;
  std::optional<served::StopOnExit> stop;
  served::Address at;
};

// A host over a store, its project "Work" in `work`, its places the
// scripted place.
class CopyOriginFixture : public ::testing::Test, protected HostFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  PlaceLink lab() { return place->snapshot().front(); }
  // The chat "s1" held at lab, on the project.
  interact::HeldChat held() const;

  qiv::testing::TempDir work;
  Project project;
  // The held-chat counts the host was told: (session, count).
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::shared_ptr<ScriptedPlace> place;
  std::shared_ptr<Host> host;
};

}  // namespace qiv::ui::testing
