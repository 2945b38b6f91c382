// The built program served, sent an upload as the page and any other client
// send one: in parts over /rpc and as raw bytes over PUT /upload. A part
// whose write fails (the file may grow no further: a disk with no room left
// for it) is remembered by its file and offset until it is sent again, and
// the upload is not added while such a part is missing or still being
// written: the project stays as it was.
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kPart = 4 * 1024 * 1024;
// Room for two parts of the file and a little more, as on a disk with
// 10 MB free: its files may grow to this many bytes.
constexpr rlim_t kRoom = 10'000'000;

// The program served with its files held to `room` bytes each: a write
// past that fails, as on a full disk, rather than stopping the program.
served::Program start_held(const fs::path& home, rlim_t room) {
  struct rlimit was {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit held = {room, was.rlim_max};
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &held), 0);
  served::Program program = served::start(home, "1");
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, handler);
  return program;
}

// The program served as above with a project "work", and the page's
// upload "up0" of the file up0.bin (three parts of kPart bytes) into it.
class ServedUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    program = start_held(home.path(), kRoom);
    stop.emplace(program);
    const std::string line = served::Program::read_line(program.out, 60s);
    at = served::address_of(line);
    ASSERT_NE(at.port, 0) << line << served::Program::read_line(program.err, 1s);
    const Json added_project = served::rpc(at, "add_project", Json{{"name", "work"}, {"path", work.string()}});
    ASSERT_TRUE(added_project.value("ok", false)) << added_project.dump();
    location = served::hello_location(at);
    file.assign(3 * kPart, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  }

  std::string bytes_at(std::uint64_t offset, std::uint64_t size = kPart) const { return file.substr(offset, size); }
  // An operation on the page's upload `name`, whose file is `name`.bin.
  Json upload(std::string_view kind, Json input, const std::string& name = "up0") const {
    input["upload"] = name;
    return served::rpc(at, "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "file"}, {"id", ""}}},
                            {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}},
                       60s);
  }
  Json send(std::uint64_t offset, const std::string& bytes, const std::string& name = "up0") const {
    return upload("upload_parts",
                  Json{{"parts", Json::array({Json{
                                     {"path", name + ".bin"}, {"offset", offset}, {"data", base64_encode(bytes)}}})}},
                  name);
  }
  static Json written(std::uint64_t n) { return Json{{"ok", true}, {"result", Json{{"written", n}}}}; }
  static Json refused(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
  // The size of `name`.bin in its upload's folder; 0 while there is none.
  std::uintmax_t held_size(const std::string& name = "up0") const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(held, ec)) {
      const fs::path file = entry.path() / (name + ".bin");
      if (entry.is_directory() && fs::exists(file)) return fs::file_size(file);
    }
    return 0;
  }
  // The program's files may grow to `room` bytes from now on.
  void hold_files_to(rlim_t room) const {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    if (room != RLIM_INFINITY) limit.rlim_cur = room;
    ASSERT_EQ(::prlimit(program.pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  }

  qiv::testing::TempDir home;
  const fs::path work = home.path() / "work";
  const fs::path held = home.path() / "store" / "uploads";
  served::Program program;
  std::optional<served::StopOnExit> stop;
  served::Address at;
  Json location;
  std::string file;
};

TEST_F(ServedUploads, AnUploadWhosePartFailedIsNotAddedUntilThatPartArrivesWhole) {
  const Json missing =
      refused("the upload is not added: `up0.bin` lacks bytes 8388608 to 12582911, which did not arrive whole; "
              "send that part again");

  EXPECT_EQ(send(0, bytes_at(0)), written(kPart));
  EXPECT_EQ(send(kPart, bytes_at(kPart)), written(kPart));
  const Json full = send(2 * kPart, bytes_at(2 * kPart));
  EXPECT_FALSE(full.value("ok", true)) << full.dump();
  EXPECT_EQ(held_size(), 2 * kPart);
  EXPECT_EQ(upload("upload_add", Json::object()), missing);
  EXPECT_FALSE(fs::exists(work / "up0.bin"));

  // Room is made again.
  hold_files_to(RLIM_INFINITY);

  // Parts that leave it missing: the upload is still not added.
  struct Case {
    std::string what;
    std::function<Json()> send;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"the second part again", [&] { return send(kPart, bytes_at(kPart)); }, written(kPart)},
      {"a part past the missing one", [&] { return send(2 * kPart + 1024, bytes_at(2 * kPart + 1024, 1024)); },
       refused("`up0.bin` has 8388608 bytes here, not 8389632; send it again from the start")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(), c.answer);
    EXPECT_EQ(upload("upload_add", Json::object()), missing);
    EXPECT_EQ(held_size(), 2 * kPart);
  }

  // The missing part as raw bytes: cut off short of its length, it is still
  // missing; held open, it is being written, and no other part of its file
  // is taken meanwhile.
  const std::string query = "/upload?runtime=" + location.value("runtime", "") + "&session=" +
                            location.value("session", "") + "&upload=up0&path=up0.bin&offset=8388608&length=" +
                            std::to_string(kPart);
  const std::string head = "PUT " + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) +
                           "\r\nx-qiv-token: " + at.token + "\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kPart) + "\r\n\r\n";
  const std::string third = bytes_at(2 * kPart);
  // upload_add answers `refusal` once the program has taken in what the
  // raw part brought so far.
  const auto add_comes_to = [&](const Json& refusal) {
    Json answer;
    EXPECT_TRUE(qiv::testing::eventually(
        [&] {
          answer = upload("upload_add", Json::object());
          return answer == refusal;
        },
        10s, 20ms))
        << answer.dump();
  };
  {
    testing::RawClient cut(at.port);
    cut.send(head + third.substr(0, 1000));
    cut.half_close();
    cut.read_until_close(10s);
  }
  add_comes_to(missing);
  EXPECT_EQ(held_size(), 2 * kPart);

  testing::RawClient whole(at.port);
  whole.send(head + third.substr(0, kPart / 2));
  const Json writing = refused(
      "the upload is not added: `up0.bin` lacks bytes 8389632 to 8390655, which did not arrive whole; send that part "
      "again; `up0.bin` is still being written from byte 8388608; wait until that part has arrived");
  add_comes_to(writing);
  EXPECT_EQ(send(2 * kPart, third),
            refused("`up0.bin` is being written from byte 8388608; send this part once that one has ended"));
  EXPECT_EQ(send(0, bytes_at(0)),
            refused("`up0.bin` is being written from byte 8388608; send this part once that one has ended"));
  whole.send(third.substr(kPart / 2));
  const std::string reply = whole.read_until_close(30s);
  EXPECT_EQ(testing::status_of(reply), "200 OK") << reply;
  EXPECT_EQ(parse_json(testing::body_of(reply)).value_or(Json()), written(kPart));

  const Json added = upload("upload_add", Json::object());
  EXPECT_EQ(added.dump(), R"({"ok":true,"result":{"added":["up0.bin"],"as":{"up0.bin":"up0.bin"}}})");
  EXPECT_EQ(fs::file_size(work / "up0.bin"), file.size());
  EXPECT_TRUE(qiv::testing::read_file(work / "up0.bin") == file) << "up0.bin did not arrive whole";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(held)) {
    if (entry.path().extension() != ".done") left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// Parts that did not arrive, at any step, keep the upload from being added
// until they have, each road an upload of its own: a part refused for want
// of room before its first byte (no room even for its record), and one
// refused as a gap after a part that failed, each sent twice. Every range
// still missing is named, and the file is added whole once all came. An
// offset that is no byte position is refused in words and leaves the file
// as it was.
TEST_F(ServedUploads, APartRefusedForWantOfRoomOrAsAGapIsRemembered) {
  const auto add = [&](const std::string& name) { return upload("upload_add", Json::object(), name); };
  const auto lacks = [](const std::string& what) {
    return refused("the upload is not added: " + what + ", which did not arrive whole; send that part again");
  };
  const auto added = [](const std::string& name) {
    return Json{{"ok", true},
                {"result", Json{{"added", Json::array({name + ".bin"})}, {"as", Json{{name + ".bin", name + ".bin"}}}}}};
  };
  const auto arrived_whole = [&](const std::string& name) {
    EXPECT_EQ(fs::file_size(work / (name + ".bin")), file.size()) << name;
    EXPECT_TRUE(qiv::testing::read_file(work / (name + ".bin")) == file) << name << ".bin did not arrive whole";
  };

  {
    SCOPED_TRACE("no room for the part's record");
    EXPECT_EQ(send(0, bytes_at(0), "room"), written(kPart));
    // Room for no more than a few bytes in any file.
    hold_files_to(16);
    const Json no_room = refused("the part of `room.bin` from byte 4194304 cannot be taken: " + errno_text(EFBIG));
    EXPECT_EQ(send(kPart, bytes_at(kPart), "room"), no_room);
    EXPECT_EQ(send(kPart, bytes_at(kPart), "room"), no_room);
    hold_files_to(RLIM_INFINITY);
    EXPECT_EQ(held_size("room"), kPart);
    EXPECT_EQ(add("room"), lacks("`room.bin` lacks bytes 4194304 to 8388607"));
    EXPECT_FALSE(fs::exists(work / "room.bin"));
    EXPECT_EQ(send(kPart, bytes_at(kPart), "room"), written(kPart));
    EXPECT_EQ(send(2 * kPart, bytes_at(2 * kPart), "room"), written(kPart));
    EXPECT_EQ(add("room"), added("room"));
    arrived_whole("room");
  }

  {
    SCOPED_TRACE("a gap after a part that failed");
    EXPECT_EQ(send(0, bytes_at(0), "gap"), written(kPart));
    // Room for a little of the second part: it fails as it is written.
    hold_files_to(kPart + 1000);
    const Json failed = send(kPart, bytes_at(kPart), "gap");
    EXPECT_FALSE(failed.value("ok", true)) << failed.dump();
    hold_files_to(RLIM_INFINITY);
    const Json gap = refused("`gap.bin` has 4194304 bytes here, not 8388608; send it again from the start");
    EXPECT_EQ(send(2 * kPart, bytes_at(2 * kPart), "gap"), gap);
    EXPECT_EQ(send(2 * kPart, bytes_at(2 * kPart), "gap"), gap);
    EXPECT_EQ(add("gap"), lacks("`gap.bin` lacks bytes 4194304 to 12582911"));
    // The part the refusal names, sent again: the third is still missing,
    // where 8 of the file's 12 MiB were added.
    EXPECT_EQ(send(kPart, bytes_at(kPart), "gap"), written(kPart));
    EXPECT_EQ(add("gap"), lacks("`gap.bin` lacks bytes 8388608 to 12582911"));
    EXPECT_FALSE(fs::exists(work / "gap.bin"));
    // A second file's missing part is named beside it.
    const auto other = [&](std::uint64_t offset, std::string_view bytes) {
      return upload("upload_parts",
                    Json{{"parts", Json::array({Json{{"path", "b.bin"}, {"offset", offset},
                                                     {"data", base64_encode(bytes)}}})}},
                    "gap");
    };
    EXPECT_EQ(other(4, "b"), refused("`b.bin` has 0 bytes here, not 4; send it again from the start"));
    EXPECT_EQ(add("gap"), refused("the upload is not added: `b.bin` lacks bytes 4 to 4 and `gap.bin` lacks bytes "
                                  "8388608 to 12582911, which did not arrive whole; send those parts again"));
    EXPECT_EQ(other(0, "bbbbb"), written(5));
    EXPECT_EQ(send(2 * kPart, bytes_at(2 * kPart), "gap"), written(kPart));
    const Json both = add("gap");
    EXPECT_EQ(both.dump(),
              R"({"ok":true,"result":{"added":["b.bin","gap.bin"],"as":{"b.bin":"b.bin","gap.bin":"gap.bin"}}})");
    arrived_whole("gap");
  }

  {
    SCOPED_TRACE("offsets that are no byte position");
    EXPECT_EQ(send(0, bytes_at(0), "offsets"), written(kPart));
    // Read as 0 they would have cut the file to this part.
    const Json refusal = refused("`offsets.bin` needs an offset that is a whole number of bytes, 0 or more");
    for (const std::string offset : {"-1", "0.5", "\"8\"", "null", "true", "18446744073709551616", "1e3"}) {
      SCOPED_TRACE(offset);
      const Json parts =
          parse_json(R"([{"path": "offsets.bin", "offset": )" + offset + R"(, "data": "eHl6"}])").value();
      EXPECT_EQ(upload("upload_parts", Json{{"parts", parts}}, "offsets"), refusal);
      EXPECT_EQ(held_size("offsets"), kPart);
    }
    EXPECT_EQ(send(kPart, bytes_at(kPart), "offsets"), written(kPart));
    EXPECT_EQ(send(2 * kPart, bytes_at(2 * kPart), "offsets"), written(kPart));
    EXPECT_EQ(add("offsets"), added("offsets"));
    arrived_whole("offsets");
  }
}

// Hostile file names: each lands inside the upload or is refused in words,
// nothing is written outside it, and a name refused for its form leaves
// nothing missing: the upload is added with the names that landed.
TEST_F(ServedUploads, HostileFileNamesStayInsideTheUpload) {
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, work / "link");
  const std::vector<std::string> names = {
      "../x",           "../../x",       "/etc/x",     "a/../../x",    "./../x",      "..",
      ".",              "a/..",          "/",          "//x",          "x/",          "a//b",
      "a\\..\\..\\x",   "~/x",           "$HOME/x",    "%2e%2e/x",     "a\nb",        "\u202Ex.txt",
      "CON",            "x:y",           "*?<>|",      std::string(300, 'n'),         "link/x",
      "\xC3\xA9t\xC3\xA9/\xE2\x80\x8B.txt"};
  ASSERT_EQ(names.size(), 24u);
  std::vector<std::string> landed;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Json answer = upload("upload_parts", Json{{"parts", Json::array({Json{
                                                          {"path", name}, {"offset", 0}, {"data", base64_encode("x")}}})}});
    if (answer == written(1)) {
      landed.push_back(name);
    } else {
      ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
      EXPECT_FALSE(answer.value("error", "").empty());
    }
  }
  const Json added = upload("upload_add", Json::object());
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(home.path() / "x"));
  EXPECT_FALSE(fs::exists(home.path() / "store" / "x"));
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    if (entry.is_symlink()) continue;
    const fs::path inside = fs::weakly_canonical(entry.path());
    EXPECT_TRUE(inside.string().starts_with(fs::weakly_canonical(work).string())) << inside;
  }
  EXPECT_FALSE(landed.empty());
}

}  // namespace
}  // namespace qiv::ui
