/*
 * Plays the far end of a folder copy for tests, holding a real folder and an uploads folder on
 * disk and answering the copy calls in process. JSON calls and raw parts both end in one recording
 * step, which lets a test's script answer first and otherwise dispatches by method name. A push
 * appends parts to a tar named after its stream and applies it on the last one; a pull runs the
 * other way, from pack through part to settle, tied together by the stream name and the epoch. The
 * rest builds odd packs with Python and sets up fixtures that run a served program or an
 * in-process host against this place.
 */
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui::testing {

namespace {

// A missing file counts as empty, so the first part of a new stream is expected at offset 0.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

ScriptedPlace::ScriptedPlace() {
  folder = root_ / "place";
  uploads = root_ / "uploads";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(uploads);
  // copy_state returns this object whole. Its epoch is also the live counter that pack reads and
  // settle raises, so a test that edits it changes which packs can still be settled.
  state = Json{{"project", {{"id", "copy-1"}, {"name", "Work"}}},
               {"first", true},
               {"changes", Changes{}.serialize()},
               {"busy", false},
               {"epoch", 0}};
}

std::vector<PlaceLink> ScriptedPlace::snapshot() { return {PlaceLink{"lab", true, true, "rt-lab", address}}; }

std::expected<Json, UiError> ScriptedPlace::forward(const PlaceLink& place, std::string_view method, Json params,
                                                    std::stop_token stop) {
  return take(place, method, std::move(params), false, std::move(stop));
}

// Shared path for JSON calls and raw parts. The call is counted before the lock is taken, so
// callers queued on mutex_ count as being out at the same time.
std::expected<Json, UiError> ScriptedPlace::take(const PlaceLink& place, std::string_view method, Json params,
                                                 bool raw, std::stop_token stop) {
  const std::size_t now = ++out;
  // Raises the high-water mark without a lock. A failed exchange reloads most, so if now is 3 and
  // another thread has just stored 4, the loop ends and 4 stays.
  for (std::size_t most = most_out.load(); now > most && !most_out.compare_exchange_weak(most, now);) {
  }
  // Declared before the lock, so it is destroyed after it: the count drops on every return path,
  // once mutex_ has been released.
  struct Answered {
    std::atomic<std::size_t>& out;
    ~Answered() { --out; }
  } answered{out};
  std::unique_lock lock(mutex_);
  // Each answer may be the turn of a part that waits.
  struct Turn {
    std::condition_variable_any& turn;
    ~Turn() { turn.notify_all(); }
  } turn{turn_};
  if (waits_for_turns && method == "copy_put") {
    const auto file = uploads / ("copy-" + Params(params).text("stream") + ".tar");
    const std::uint64_t offset = Params(params).count("offset").value_or(0);
    // Parts sent in parallel can arrive out of order, so a part waits until the file reaches its
    // offset. The wait releases mutex_, which lets the earlier part be written. After ten seconds
    // it goes on anyway, and put then answers with the length it has.
    turn_.wait_for(lock, stop, std::chrono::seconds(10), [&] { return file_size_or_zero(file) >= offset; });
    // A stopped call leaves before it is recorded, so it never shows up in calls.
    if (stop.stop_requested()) return std::unexpected(call_stopped());
  }
  EXPECT_EQ(place.name, "lab");
  ScriptedCall call{std::string(method), params, {}, 0, raw};
  // The payload is taken out of the recorded params and kept as a byte count, so a test can
  // compare params without the base64 text. put appends call.data, so bytes reach the stream file
  // only while keep_data is set.
  if (auto data = call.params.find("data"); data != call.params.end()) {
    if (data->is_string()) {
      if (auto decoded = base64_decode(data->get<std::string>())) {
        call.bytes = decoded->size();
        if (keep_data) call.data.assign(decoded->begin(), decoded->end());
      }
    }
    call.params.erase(data);
  }
  calls.push_back(call);
  if (script) {
    // The script sees the call already recorded and runs with mutex_ held. An empty result falls
    // through to the built-in answer.
    if (auto scripted = script(call.method, call)) return std::move(*scripted);
  }
  return answer(call.method, calls.back(), params);
}

// Turns a raw part into the params of a copy_put, so both transports share one answer path. An
// empty optional, as opposed to an error, says this place does not take raw parts; the try is
// counted either way.
std::expected<std::optional<Json>, UiError> ScriptedPlace::forward_copy_part(const PlaceLink& place,
                                                                            std::string_view query,
                                                                            std::string_view body,
                                                                            std::stop_token stop) {
  ++raw_tries;
  if (!takes_raw) return std::optional<Json>();
  std::map<std::string, std::string> values;
  // Splits the query on `&`, then on `=`: `offset=5&first=1` gives offset 5 and then first 1. A
  // value that cannot be decoded becomes `?`.
  for (std::string_view rest = query; !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    values[std::string(piece.substr(0, eq))] = path_segment_decode(piece.substr(eq + 1)).value_or("?");
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  // The length and digest in the query must describe the body exactly as it arrived.
  EXPECT_EQ(values["length"], std::to_string(body.size()));
  EXPECT_EQ(values["sha256"], sha256_hex(body));
  Json params = Json::object();
  for (const char* key : {"origin", "origin_project", "name", "stream"}) params[key] = values[key];
  params["offset"] = std::stoull(values["offset"]);
  // A raw part is never the last one, so the pack is applied only by a copy_put that arrives
  // through forward with last set.
  params["last"] = false;
  params["first"] = values["first"] == "1";
  if (values.contains("epoch")) params["epoch"] = std::stoull(values["epoch"]);
  params["data"] = base64_encode(body);
  auto answer = take(place, "copy_put", std::move(params), true, std::move(stop));
  if (!answer) return std::unexpected(std::move(answer).error());
  return std::optional<Json>(std::move(*answer));
}

// Records the call beside the others but leaves the in-flight counts alone. Only chat_read gets an
// answer.
std::expected<Json, UiError> ScriptedPlace::forward_held(const interact::HeldChat&, std::string_view method,
                                                         Json params, std::stop_token) {
  std::lock_guard lock(mutex_);
  calls.push_back({std::string(method), std::move(params), {}, 0});
  if (method != "chat_read") return std::unexpected(ui_refusal("no held chat asks " + std::string(method)));
  return chat_read;
}

std::expected<Json, UiError> ScriptedPlace::answer(const std::string& method, const ScriptedCall& call,
                                                   const Json& params) {
  if (method == "copy_state") return state;
  if (method == "copy_put") return put(call);
  if (method == "copy_pack") return pack(params);
  if (method == "copy_part") return part(params);
  if (method == "copy_settle") return settle(params);
  return std::unexpected(ui_refusal("unknown method `" + method + "`"));
}

// Appends only at the exact end of the file. With 100 bytes held, a part at offset 50 or 150
// writes nothing and is told next is 100, so the sender can resume from there.
std::expected<Json, UiError> ScriptedPlace::put(const ScriptedCall& call) {
  const Params p(call.params);
  const auto file = uploads / ("copy-" + p.text("stream") + ".tar");
  const std::uint64_t length = file_size_or_zero(file);
  const std::uint64_t offset = p.count("offset").value_or(0);
  if (offset != length) return Json{{"done", false}, {"next", length}};
  {
    // The inner block closes the stream, so the bytes are flushed before tar reads the file.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << call.data;
  }
  if (!p.flag("last")) return Json{{"done", false}, {"next", offset + call.bytes}};
  // Entries and marker are read from the tar before it is applied, because the file is removed
  // afterwards. They show what was sent, whatever the apply step makes of it.
  std::istringstream listed(qiv::testing::run_program("/bin/tar", {"-tf", file.string()}).out);
  last_pack_entries.clear();
  for (std::string line; std::getline(listed, line);) last_pack_entries.push_back(line);
  auto marker = parse_json(qiv::testing::run_program("/bin/tar", {"-xOf", file.string(), ".qiv-copy.json"}).out);
  last_marker_deleted = marker ? orchestrate::input_strings(*marker, "deleted") : std::vector<std::string>{};
  auto applied = apply_copy_pack(folder, file, p.flag("first"), [](const std::string&) {
    return std::expected<void, std::string>{};
  });
  // Removed even when applying failed, so a retry of the same stream starts again at offset 0.
  std::filesystem::remove(file);
  if (!applied) return std::unexpected(std::move(applied).error());
  // Only the report changes here: a listed path moves from written to refused after the pack has
  // already been applied to the folder.
  for (const auto& [path, reason] : refuse) {
    std::erase(applied->written, path);
    applied->refused.emplace_back(path, reason);
  }
  return Json{{"done", true}, {"applied", applied->serialize()}};
}

std::expected<Json, UiError> ScriptedPlace::pack(const Json& params) {
  const Params p(params);
  const auto files = orchestrate::input_strings(params, "files");
  const auto deleted = orchestrate::input_strings(params, "deleted");
  auto manifest = manifest_of_paths(folder, files);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const std::uint64_t epoch = Params(state).count("epoch").value_or(0);
  const Json plan{{"epoch", epoch}, {"files", files}, {"deleted", deleted}, {"manifest", manifest->serialize()}};
  // The name is a digest of the epoch, file list, deletions and manifest. Asking again with
  // nothing changed gives the same stream, while a new epoch gives a new one.
  const std::string stream = sha256_hex(print_json(plan));
  const auto file = uploads / ("copy-" + stream + ".tar");
  if (auto built = build_copy_pack(folder, files, deleted, false, file); !built) {
    return std::unexpected(std::move(built).error());
  }
  // Remembers the epoch the pack was made at, which settle compares with the current one.
  packs[stream] = epoch;
  return Json{{"stream", stream},
              {"size", file_size_or_zero(file)},
              {"epoch", epoch},
              {"manifest", manifest->serialize()},
              {"deleted", deleted}};
}

std::expected<Json, UiError> ScriptedPlace::part(const Json& params) {
  const Params p(params);
  const auto file = uploads / ("copy-" + p.text("stream") + ".tar");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ui_refusal(file.string() + ": No such file or directory"));
  const std::uint64_t size = file_size_or_zero(file);
  const std::uint64_t offset = p.count("offset").value_or(0);
  std::string bytes;
  // Serves at most 1,048,576 bytes a call. A pack of 2,500,000 bytes takes three: two full parts,
  // then 402,848 bytes from offset 2,097,152 with done set. An offset at or past the end gives
  // empty data and done.
  if (offset < size) {
    bytes.resize(std::min<std::uint64_t>(size - offset, 1'048'576));
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return Json{{"data", base64_encode(std::string_view(bytes))}, {"done", offset + bytes.size() >= size}};
}

std::expected<Json, UiError> ScriptedPlace::settle(const Json& params) {
  const std::string stream = Params(params).text("stream");
  // Settling twice is answered ok without raising the epoch again, so a caller that lost the first
  // answer can repeat it.
  if (std::find(settled.begin(), settled.end(), stream) != settled.end()) return Json{{"ok", true}};
  const auto it = packs.find(stream);
  const std::uint64_t epoch = Params(state).count("epoch").value_or(0);
  // Two packs made at epoch 0 cannot both settle: the first moves the epoch to 1, and the second
  // is then stale.
  if (it == packs.end() || it->second != epoch) return Json{{"ok", false}, {"stale", true}};
  packs.erase(it);
  settled.push_back(stream);
  state["epoch"] = epoch + 1;
  std::filesystem::remove(uploads / ("copy-" + stream + ".tar"));
  return Json{{"ok", true}};
}

// A pack made by Python's tarfile in GNU form, with entries a pack of ours
// never holds: (name, kind, content) where kind is f, d, l (symlink), h
// (hard link) or p (fifo), content the data or the link's target.
void python_pack(const std::filesystem::path& out, const std::string& marker,
                 const std::vector<std::array<std::string, 3>>& entries) {
  std::string script = "import tarfile,io,sys\nt=tarfile.open(sys.argv[1],'w',format=tarfile.GNU_FORMAT)\n";
  auto add = [&](const std::string& name, const std::string& kind, const std::string& data) {
    // Names and data go in as JSON strings, whose quotes and escapes Python reads as string
    // literals.
    script += "i=tarfile.TarInfo(" + Json(name).dump() + ");d=" + Json(data).dump() + ".encode()\n";
    if (kind == "f") script += "i.size=len(d);i.mode=0o644;t.addfile(i,io.BytesIO(d))\n";
    // Kind x is a regular file like f, but with the executable mode 0755.
    if (kind == "x") script += "i.size=len(d);i.mode=0o755;t.addfile(i,io.BytesIO(d))\n";
    if (kind == "d") script += "i.type=tarfile.DIRTYPE;t.addfile(i)\n";
    if (kind == "l") script += "i.type=tarfile.SYMTYPE;i.linkname=d.decode();t.addfile(i)\n";
    if (kind == "h") script += "i.type=tarfile.LNKTYPE;i.linkname=d.decode();t.addfile(i)\n";
    if (kind == "p") script += "i.type=tarfile.FIFOTYPE;t.addfile(i)\n";
  };
  // An empty marker text leaves the marker entry out altogether.
  if (!marker.empty()) add(".qiv-copy.json", "f", marker);
  for (const auto& [name, kind, data] : entries) add(name, kind, data);
  script += "t.close()\n";
  qiv::testing::TempDir tmp;
  tmp.write("make.py", script);
  // A failed assertion returns only from this helper, so the caller carries on.
  ASSERT_EQ(std::system(("python3 '" + (tmp / "make.py").string() + "' '" + out.string() + "'").c_str()), 0);
}

// Each row pairs a pack with the exact refusal text. All of them also carry the requested a.txt,
// so a test can see that one bad entry keeps the good one from being taken too.
std::vector<HostilePack> hostile_packs() {
  const std::string plain = R"({"deleted":[],"version":1})";
  const auto holds = [](const std::string& path) {
    return "the copy holds `" + path + "`, which was not asked for; nothing of it was taken";
  };
  const std::array<std::string, 3> asked = {"a.txt", "f", "theirs a.txt"};
  return {
      {"a file kept here as mine", plain, {asked, {"c.txt", "f", "theirs, forced"}}, holds("c.txt")},
      {"a file not among the changes", plain, {asked, {"evil.txt", "f", "x"}}, holds("evil.txt")},
      {"a deletion of a file here", R"({"deleted":["b.txt"],"version":1})", {asked},
       "the copy deletes `b.txt`, which was not asked for; nothing of it was taken"},
      {"a repository hook", plain, {asked, {".GIT/hooks/pre-commit", "f", "#!/bin/sh\n"}},
       holds(".GIT/hooks/pre-commit")},
      {"a folder", plain, {asked, {"sub", "d", ""}}, holds("sub")},
  };
}

void ServedPlaceTest::SetUp() {
  std::filesystem::create_directories(home.path() / "store");
  AccessFile access(home.path() / "store" / "access.json");
  // The token is created before the program starts, so it is already in the store under the
  // program's home.
  const std::string token = access.create_token("origin runtime").value();
  program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  stop.emplace(program);
  at = {served::loopback_port(program), token};
  // Port 0 means no listening port was found; the message then waits up to a second for a line
  // from the program's error output.
  ASSERT_NE(at.port, 0) << served::Program::read_line(program.err, std::chrono::seconds(1));
}

// Reads calls without taking the lock, so use it once no call is in flight.
std::vector<std::string> methods_of(const ScriptedPlace& place) {
  std::vector<std::string> out;
  for (const auto& call : place.calls) out.push_back(call.method);
  return out;
}

void CopyOriginFixture::SetUp() {
  project = Project::make("Work", "");
  project.workspace = work.path().string();
  ASSERT_TRUE(store::store_project_put(*store, project));
  place = std::make_shared<ScriptedPlace>();
  HostOptions options;
  options.engine = engine;
  options.places.links = place;
  // The callback writes into this fixture, so the host must not outlive it.
  options.routes.held_chat_changes = [this](Host&, const std::string& session, std::uint64_t count) {
    counts.emplace_back(session, count);
  };
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  host = opened->host;
}

interact::HeldChat CopyOriginFixture::held() const {
  interact::HeldChat chat;
  chat.session = "s1";
  // The same name that snapshot lists and take expects.
  chat.place = "lab";
  chat.project = project.id;
  return chat;
}

void CopyOriginFixture::TearDown() {
  // TearDown also runs after a failed SetUp, when host may still be null.
  if (host) host->close();
}

}  // namespace qiv::ui::testing
