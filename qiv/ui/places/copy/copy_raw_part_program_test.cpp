// The built program takes a copy's parts raw from a linked runtime, beside
// copy_put: a part is written only whole and as its digest says, refused in
// words otherwise, and the last part, a copy_put call with the manifest,
// applies what came raw before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/places/copy/copy_wire.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using ServedCopyRawPart = testing::ServedPlaceTest;

// A file that is missing or cannot be read counts as 0 bytes, so a caller comparing lengths gets a
// failed expectation and not an exception.
std::uint64_t stream_length(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// The steps share one stream and depend on their order: bytes 0 to 999 go in raw, every odd
// request is then tried against that 1000-byte file, bytes 1000 to 1015 follow, and the rest goes
// through copy_put, which applies the pack.
TEST_F(ServedCopyRawPart, PartsLandWholeAsTheirDigestSaysOrAreRefusedInWordsAndCutsWriteNothing) {
  const std::string token = at.token;
  const Json base{{"origin", "rt-a"}, {"origin_project", "p-1"}, {"name", "Notes é"}};
  const Json state = served::rpc(at, "copy_state", base);
  ASSERT_EQ(state.value("ok", false), true) << state.dump();
  // The id names the workspace folder in which the applied files are looked for at the end.
  const std::string project = state["result"]["project"]["id"];

  origin.write("a.txt", "alpha");
  // The 3000 bytes make the pack long enough to leave something for the last part after 1016 bytes
  // have gone raw.
  origin.write("src/b.txt", std::string(3000, 'b'));
  const std::vector<std::string> files = {"a.txt", "src/b.txt"};
  const auto pack = origin.path() / "pack.tar";
  ASSERT_TRUE(build_copy_pack(origin.path(), files, {}, false, pack));
  const std::string bytes = qiv::testing::read_file(pack);
  ASSERT_GT(bytes.size(), 1016u);
  // The stream is named by the SHA-256 of the whole pack, and that name is also part of the upload
  // file's name. Each part has a digest of its own besides.
  const std::string stream = sha256_hex(bytes);
  const auto file = home.path() / "store" / "uploads" / ("copy-" + stream + ".tar");

  // Length and digest are given apart from the body, so a case can name values that its body does
  // not match.
  const auto query = [&](std::uint64_t offset, std::uint64_t epoch, std::uint64_t length, std::string_view digest) {
    Json params = base;
    params["stream"] = stream;
    params["offset"] = offset;
    params["first"] = true;
    params["epoch"] = epoch;
    return copy_raw_part_query(params, length, digest);
  };
  // The declared Content-Length is likewise separate from the body's real size. "Connection:
  // close" is needed because exchange reads until the server closes the connection.
  const auto request = [&](const std::string& target, std::string_view body, std::size_t declared,
                           const std::string& credential) {
    return "PUT " + std::string(interact::kCopyPartPath) + "?" + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(at.port) + "\r\nAuthorization: Bearer " + credential +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(body);
  };
  const auto exchange = [&](const std::string& sent) {
    testing::RawClient client(at.port);
    client.send(sent);
    return client.read_until_close(10s);
  };
  // A well-formed part: its length and digest are taken from the very bytes sent, at epoch 0.
  const auto put = [&](std::uint64_t offset, std::string_view part) {
    return exchange(request(query(offset, 0, part.size(), sha256_hex(part)), part, part.size(), token));
  };

  const std::string head = bytes.substr(0, 1000);
  const std::string next = bytes.substr(1000, 16);
  std::string answer = put(0, head);
  ASSERT_EQ(testing::status_of(answer), "200 OK") << answer;
  EXPECT_EQ(testing::body_of(answer), R"({"ok":true,"result":{"done":false,"next":1000}})");

  struct Case {
    std::string what;
    std::string request;
    std::string status;
    std::string body;
  };
  const std::string next_digest = sha256_hex(next);
  // The request that would succeed here is 16 bytes at offset 1000, epoch 0, with their own
  // digest; the cases depart from it. The oversized one sends no body and a Content-Length of 0,
  // yet expects the size refusal, so that check has to come before the two lengths are compared.
  // The last case is no refusal: offset 0 lies before the end, so the answer is 200 with 1000 as
  // the place to go on from.
  const std::vector<Case> cases = {
      {"bytes another digest names", request(query(1000, 0, 16, sha256_hex("other")), next, 16, token),
       "400 Bad Request", R"({"ok":false,"error":"the part's bytes do not match its SHA-256"})"},
      {"a body longer than the part named", request(query(1000, 0, 16, next_digest), next + "x", 17, token),
       "400 Bad Request", R"({"ok":false,"error":"a part of 16 bytes came with a Content-Length of 17"})"},
      {"a body shorter than the part named", request(query(1000, 0, 16, next_digest), next.substr(0, 15), 15, token),
       "400 Bad Request", R"({"ok":false,"error":"a part of 16 bytes came with a Content-Length of 15"})"},
      {"a plan of another epoch", request(query(1000, 3, 16, next_digest), next, 16, token), "400 Bad Request",
       R"({"ok":false,"error":"the project copy changed during this transfer; retry its plan"})"},
      {"more than a part may hold", request(query(1000, 0, kCopyPutMaxBytes + 1, next_digest), "", 0, token),
       "400 Bad Request", R"({"ok":false,"error":"a part is too big"})"},
      {"no digest", request(query(1000, 0, 16, ""), next, 16, token), "400 Bad Request",
       R"({"ok":false,"error":"a part names its SHA-256 in 64 lower-case hexadecimal digits"})"},
      {"an offset that is no number",
       request("stream=" + stream + "&offset=x&length=16&sha256=" + next_digest, next, 16, token), "400 Bad Request",
       R"({"ok":false,"error":"a part needs its offset and length in decimal"})"},
      {"a caller that is not linked", request(query(1000, 0, 16, next_digest), next, 16, std::string(32, 'f')),
       "401 Unauthorized", "token"},
      {"a part from before the file's end writes nothing and names it",
       request(query(0, 0, 16, next_digest), next, 16, token), "200 OK",
       R"({"ok":true,"result":{"done":false,"next":1000}})"},
  };
  for (const auto& c : cases) {
    answer = exchange(c.request);
    EXPECT_EQ(testing::status_of(answer), c.status) << c.what << "\n" << answer;
    EXPECT_EQ(testing::body_of(answer), c.body) << c.what;
    // Checked after each case, since the next one relies on the file still ending at 1000; a file
    // that was removed would show as 0.
    EXPECT_EQ(stream_length(file), 1000u) << c.what;
  }

  // Cut off after every byte of its body, the part leaves nothing: sent
  // whole afterwards, it is taken at the end of the first. Each cut waits
  // for the server to let its connection go: 16 cuts are the server's whole
  // limit of open connections, and a busy machine can leave their handlers
  // running when the whole part comes.
  for (std::size_t cut = 0; cut < next.size(); ++cut) {
    testing::RawClient client(at.port);
    const std::string whole = request(query(1000, 0, 16, next_digest), next, 16, token);
    // The headers always go out whole: cut 0 sends no body byte, cut 15 all but the last.
    client.send(std::string_view(whole).substr(0, whole.size() - next.size() + cut));
    // Ending only the sending side tells the server that no more body will come, while the client
    // can still wait for it to close.
    client.half_close();
    client.read_until_close(10s);
  }
  // Had a cut left 7 bytes behind, the file would end at 1007 and this part would start before its
  // end, so the answer could not be 1016.
  answer = put(1000, next);
  EXPECT_EQ(testing::body_of(answer), R"({"ok":true,"result":{"done":false,"next":1016}})") << answer;

  // The last part is a call with the manifest; it applies the whole pack.
  const Json last = served::rpc(at, "copy_put",
                                [&] {
                                  Json params = base;
                                  params["stream"] = stream;
                                  // JSON cannot carry raw bytes, so the remainder travels as
                                  // base64.
                                  params["data"] = base64_encode(bytes.substr(1016));
                                  params["offset"] = 1016;
                                  params["last"] = true;
                                  params["first"] = true;
                                  // The epoch must still equal the stored one when the pack has
                                  // been applied, or the call is refused with the files already on
                                  // disk.
                                  params["epoch"] = 0;
                                  // The manifest covers both files because a pack that differs
                                  // from it is refused whole, before anything is written.
                                  params["manifest"] = manifest_of_paths(origin.path(), files)->serialize();
                                  return params;
                                }());
  ASSERT_EQ(last.value("ok", false), true) << last.dump();
  EXPECT_EQ(last["result"]["applied"]["written"], Json::array({"a.txt", "src/b.txt"}));
  const auto folder = home.path() / "store" / "workspaces" / project;
  EXPECT_EQ(qiv::testing::read_file(folder / "src/b.txt"), std::string(3000, 'b'));
  // The stream file is removed even when applying it fails, so its absence proves only the
  // clean-up; the checks above prove the result.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qiv::ui
