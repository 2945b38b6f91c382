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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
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

TEST(ServedUploads, AnUploadWhosePartFailedIsNotAddedUntilThatPartArrivesWhole) {
  qiv::testing::TempDir home;
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  served::Program program = start_held(home.path(), kRoom);
  served::StopOnExit stop(program);
  const std::string line = served::Program::read_line(program.out, 60s);
  const served::Address at = served::address_of(line);
  ASSERT_NE(at.port, 0) << line << served::Program::read_line(program.err, 1s);
  const Json added_project = served::rpc(at, "add_project", Json{{"name", "work"}, {"path", work.string()}});
  ASSERT_TRUE(added_project.value("ok", false)) << added_project.dump();
  const Json location = served::hello_location(at);

  std::string file(3 * kPart, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  const auto bytes_at = [&](std::uint64_t offset, std::uint64_t size = kPart) { return file.substr(offset, size); };
  const auto upload = [&](std::string_view kind, Json input) {
    input["upload"] = "up0";
    return served::rpc(at, "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "file"}, {"id", ""}}},
                            {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}},
                       60s);
  };
  const auto send = [&](std::uint64_t offset, const std::string& bytes) {
    return upload("upload_parts",
                  Json{{"parts", Json::array({Json{{"path", "up0.bin"}, {"offset", offset}, {"data", base64_encode(bytes)}}})}});
  };
  const auto written = [](std::uint64_t n) { return Json{{"ok", true}, {"result", Json{{"written", n}}}}; };
  const auto refused = [](const std::string& error) { return Json{{"ok", false}, {"error", error}}; };
  const fs::path held = home.path() / "store" / "uploads";
  const auto held_size = [&] {
    for (const auto& entry : fs::directory_iterator(held)) {
      if (entry.is_directory() && fs::exists(entry.path() / "up0.bin")) return fs::file_size(entry.path() / "up0.bin");
    }
    return std::uintmax_t{0};
  };
  const Json missing =
      refused("the upload is not added: `up0.bin` lacks its part from byte 8388608, which did not arrive whole; "
              "send that part again");

  EXPECT_EQ(send(0, bytes_at(0)), written(kPart));
  EXPECT_EQ(send(kPart, bytes_at(kPart)), written(kPart));
  const Json full = send(2 * kPart, bytes_at(2 * kPart));
  EXPECT_FALSE(full.value("ok", true)) << full.dump();
  EXPECT_EQ(held_size(), 2 * kPart);
  EXPECT_EQ(upload("upload_add", Json::object()), missing);
  EXPECT_FALSE(fs::exists(work / "up0.bin"));

  // Room is made again.
  struct rlimit open_ended {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &open_ended), 0);
  ASSERT_EQ(::prlimit(program.pid, RLIMIT_FSIZE, &open_ended, nullptr), 0);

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
      "the upload is not added: `up0.bin` is still being written from byte 8388608; wait until that part has arrived");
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

}  // namespace
}  // namespace qiv::ui
