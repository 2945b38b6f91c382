/*
 * Tests the token command at two levels. The TokenCommand fixture calls token_cli_run in a fresh
 * home folder with a made-up environment and compares the text with what the access file then
 * holds; the TokenProgram tests start the built program and check its streams, its exit codes and
 * what a served runtime accepts. Codes and links are also redeemed through AccessFile, and drawn
 * QR codes are turned into a picture and read back by zbarimg. Listener stands in for the local
 * mobile client, whose port the JSON form needs to find open.
 */
#include "app/token_command.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app {
namespace {

using Args = std::vector<std::string>;
using Kind = TokenCommandOutcome::Kind;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

constexpr std::string_view kCodeRegex = "[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}";
// In milliseconds, the unit of session_ms and expires_ms in the access file.
constexpr std::uint64_t kMinute = 60'000;

// A home folder and the command run in it, with the environment a test sets.
class TokenCommand : public ::testing::Test {
 protected:
  // The command sees only the variables in `env`, so a QIV_PUBLIC_URL set where the tests run has
  // no effect on them.
  TokenCommandOutcome run(const Args& args, std::map<std::string, std::string> env = {}) const {
    const EnvLookup lookup = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return token_cli_run(home(), args, lookup);
  }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path access_path() const { return home() / "access.json"; }
  bool access_file_exists() const { return std::filesystem::exists(access_path()); }
  // Reads the file anew on each call, so it shows what the last command left. If the read fails
  // the test is marked as failed and goes on with an empty state instead of using a missing value.
  ui::AccessState state() const {
    auto read = ui::access_file_read(access_path());
    EXPECT_TRUE(read.has_value()) << read.error().full_text();
    return read.value_or(ui::AccessState{});
  }
  // The name of the phone's code made last; none when there is none.
  std::optional<std::string> last_phone_code_name() const {
    const auto links = state().client_links;
    if (links.empty()) return std::nullopt;
    return links.back().name;
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's tokens.
  qiv::testing::TempDir dir_;
};

// A listening socket on 127.0.0.1 with a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname below then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept. The system completes connections into the backlog by itself, and
    // that is enough for the port to answer.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  // A copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  // May be called more than once: the descriptor is set to -1, so the destructor has nothing left
  // to close after an early call. port_ is kept, because a test asks for the number after closing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(TokenCommand, RefusesEveryFormOutsideTheTableWithTheUsageAndTouchesNothing) {
  // Each form with too few or too many words, no words at all, a wrong capital, and "--json" after
  // the name instead of before it.
  const std::vector<Args> refused = {
      {},
      {"list", "x"},
      {"create"},
      {"create", "a", "b"},
      {"revoke"},
      {"link"},
      {"link", "a", "5", "x"},
      {"pair", "a", "b"},
      {"pair-mobile", "phone", "--json"},
      {"pair-mobile", "--json", "a", "b"},
      {"List"},
      {"--help", "x"},
      {"bogus"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto outcome = run(args);
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.text, kTokenUsage);
  }
  // The usage is refused without creating access.json, not even an empty one.
  EXPECT_FALSE(access_file_exists());
}

TEST_F(TokenCommand, CreatesListsAndRevokesSavedTokens) {
  auto empty = run({"list"});
  EXPECT_EQ(empty.kind, Kind::output);
  EXPECT_EQ(empty.text, "no tokens in " + access_path().string());

  // The name is stored without its outer blanks, while the answer repeats it as typed; the pattern
  // therefore has two spaces before "laptop" at its end.
  auto made = run({"create", " laptop "});
  ASSERT_EQ(made.kind, Kind::output) << made.text;
  EXPECT_THAT(made.text, MatchesRegex("qiv_[0-9a-f]{64}\n\nThe token for ` laptop `\\. It is not shown again\\. "
                                      "Revoke it with: qiv-desktop token revoke  laptop "));
  // "qiv_" and 64 hexadecimal digits make 68 characters.
  const std::string secret = made.text.substr(0, 68);
  EXPECT_EQ(ui::AccessFile(access_path()).token_name(secret), "laptop");
  ASSERT_EQ(run({"create", "desk"}).kind, Kind::output);

  // The first row refuses a second token under a live name, so one name never stands for two
  // secrets. The last two show that revoke compares names exactly, unlike create, which trims
  // them.
  const struct {
    Args args;
    std::string text;
  } refusals[] = {
      {{"create", "laptop"}, "a token named `laptop` exists; revoke it first"},
      {{"create", " \t"}, "a token needs a name"},
      {{"revoke", "nobody"}, "no token named `nobody`"},
      // Revoked as typed: the blanks are part of the name asked for.
      {{"revoke", " laptop"}, "no token named ` laptop`"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.text, c.text);
  }

  // A browser paired under `laptop` goes with it.
  auto code = run({"pair", "laptop"});
  // The code is made under the saved token's own name, which is what ties the paired browser to
  // that token.
  ASSERT_EQ(code.kind, Kind::output) << code.text;
  auto paired = ui::AccessFile(access_path()).redeem_pairing_code_told(code.text.substr(0, 9), "Firefox", false);
  ASSERT_TRUE(paired && paired->issued);
  // The device's entry is the name of the code, the sign "›" and the device's own name; list
  // prints it like any other.
  EXPECT_EQ(paired->issued->name, "laptop \u203a Firefox");
  EXPECT_EQ(run({"list"}).text, "laptop\ndesk\nlaptop \u203a Firefox");

  // One revoke takes away two of the three entries, the token and the browser paired under it, and
  // leaves "desk" alone.
  auto revoked = run({"revoke", "laptop"});
  EXPECT_EQ(revoked.kind, Kind::output);
  EXPECT_EQ(revoked.text, "revoked `laptop`");
  EXPECT_EQ(run({"list"}).text, "desk");
  EXPECT_FALSE(ui::AccessFile(access_path()).lookup(secret));
}

TEST_F(TokenCommand, MakesLinksWhoseSessionIsMinutesOneTo10080) {
  // The empty word is a given MINUTES and refused; only a missing third word means 720. " 30"
  // shows that blanks are not trimmed, and the last value is 2 to the power 64, one more than 64
  // bits can hold.
  for (const std::string minutes : {"0", "10081", "-5", "+", "1.5", "", " 30", "1e3", "18446744073709551616"}) {
    SCOPED_TRACE(minutes);
    const auto outcome = run({"link", "tablet", minutes});
    EXPECT_EQ(outcome.kind, Kind::failure);
    EXPECT_EQ(outcome.text, "MINUTES is 1 to 10080");
  }
  EXPECT_FALSE(access_file_exists()) << "nothing is stored for a refused MINUTES";

  // Both ends of the range, the default, and a leading plus sign.
  const struct {
    Args args;
    std::uint64_t session_minutes;
  } made[] = {
      {{"link", "a", "+30"}, 30},
      {{"link", "b"}, 720},
      {{"link", "c", "1"}, 1},
      {{"link", "d", "10080"}, 10'080},
  };
  for (const auto& c : made) {
    SCOPED_TRACE(c.args[1]);
    // Taken before the command runs, so the link's expiry cannot lie earlier than this moment plus
    // 120,000 ms. The upper bound below allows one more minute for a slow machine.
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto outcome = run(c.args);
    ASSERT_EQ(outcome.kind, Kind::output) << outcome.text;
    EXPECT_THAT(outcome.text,
                MatchesRegex("qivl_[0-9a-f]{64}\n\nEnter this link where the page asks for a code or link within 2 "
                             "minutes\\."));
    const auto links = state().links;
    ASSERT_FALSE(links.empty());
    // Links are appended, so the last one is the one this round made.
    const auto& link = links.back();
    EXPECT_EQ(link.name, c.args[1]);
    EXPECT_FALSE(link.short_code);
    // 30 minutes are stored as 1,800,000 ms.
    EXPECT_EQ(link.session_ms, c.session_minutes * kMinute);
    EXPECT_GE(link.expires_ms, before + 120'000);
    EXPECT_LE(link.expires_ms, before + 120'000 + kMinute);
  }

  // Under a public origin the link is an address that signs a browser in.
  const auto address = run({"link", "e"}, {{"QIV_PUBLIC_URL", "https://q.example:8443/"}});
  ASSERT_EQ(address.kind, Kind::output) << address.text;
  EXPECT_THAT(address.text, MatchesRegex("https://q\\.example:8443/#link=qivl_[0-9a-f]{64}\n\nOpen this link in a "
                                         "browser within 2 minutes\\."));
  // "qivl_" and 64 digits make 69 characters. The link is cut out of the address and redeemed
  // alone, as the page does with the fragment.
  const std::string link = address.text.substr(address.text.find("qivl_"), 69);
  EXPECT_TRUE(ui::AccessFile(access_path()).redeem_pairing_code_told(link, "Firefox", false)->issued);

  // A link may not share its name with a saved token; the refusal comes from the access file,
  // after MINUTES and the origin have passed.
  ASSERT_EQ(run({"create", "saved"}).kind, Kind::output);
  const auto clash = run({"link", "saved"});
  EXPECT_EQ(clash.kind, Kind::failure);
  EXPECT_EQ(clash.text, "a saved token is named `saved`; links need another name");
}

TEST(PublicOrigin, IsAnHttpsOriginShownAsGivenWithoutItsTrailingSlashes) {
  const std::string complete = "QIV_PUBLIC_URL must be a complete HTTPS origin";
  const std::string bare = "QIV_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment";
  const struct {
    std::string text;
    std::optional<std::string> origin;
    std::string refusal;
  } cases[] = {
      {"https://q.example", "https://q.example", ""},
      {" https://q.example/ \n", "https://q.example", ""},
      {"https://Q.Example:8443/", "https://Q.Example:8443", ""},
      {"https://q.example:443", "https://q.example:443", ""},
      {"https://10.0.0.2:9000", "https://10.0.0.2:9000", ""},
      {"q.example", std::nullopt, complete},
      {"https://", std::nullopt, complete},
      {"https:q.example", std::nullopt, complete},
      {"https://q.example:99999", std::nullopt, complete},
      {"https://q ex.example", std::nullopt, complete},
      {"http://q.example", std::nullopt, bare},
      {"ftp://q.example", std::nullopt, bare},
      {"https://me@q.example", std::nullopt, bare},
      {"https://me:pw@q.example", std::nullopt, bare},
      {"https://:pw@q.example", std::nullopt, bare},
      {"https://q.example/app", std::nullopt, bare},
      {"https://q.example//", std::nullopt, bare},
      {"https://q.example/?a=1", std::nullopt, bare},
      {"https://q.example?", std::nullopt, bare},
      {"https://q.example#top", std::nullopt, bare},
      {"mailto:me@q.example", std::nullopt, bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_public_origin(c.text);
    EXPECT_EQ(parsed.origin, c.origin);
    EXPECT_EQ(parsed.refusal, c.refusal);
  }
}

TEST_F(TokenCommand, PairsABrowserWithACodeNamingThePublicOriginWhenSet) {
  // `rest` is everything after the nine characters of the code, compared whole. A blank origin and
  // one that is not UTF-8 must give the same words as none at all.
  const struct {
    std::string name;
    Args args;
    std::map<std::string, std::string> env;
    std::string stored_name;
    std::string rest;
  } cases[] = {
      {"no origin", {"pair"}, {}, "server", "\n\nEnter this code within 10 minutes."},
      {"a blank origin is none", {"pair", "den"}, {{"QIV_PUBLIC_URL", " \t "}}, "den",
       "\n\nEnter this code within 10 minutes."},
      {"an origin not UTF-8 is none", {"pair", "den"}, {{"QIV_PUBLIC_URL", "https://q.\xff"}}, "den",
       "\n\nEnter this code within 10 minutes."},
      {"an origin", {"pair", "den"}, {{"QIV_PUBLIC_URL", "https://q.example:8443/"}}, "den",
       "\n\nOpen https://q.example:8443 on the other device and enter this code within 10 minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(c.args, c.env);
    ASSERT_EQ(outcome.kind, Kind::output) << outcome.text;
    EXPECT_THAT(outcome.text.substr(0, 9), MatchesRegex(std::string(kCodeRegex)));
    EXPECT_EQ(outcome.text.substr(9), c.rest);
    const auto links = state().links;
    ASSERT_FALSE(links.empty());
    const auto& link = links.back();
    EXPECT_EQ(link.name, c.stored_name);
    EXPECT_TRUE(link.short_code);
    // A browser's code carries the owner's scope; the phone's codes, tested further down, carry
    // external_client.
    EXPECT_EQ(link.scope, ui::CredentialScope::owner);
    // 90 days in milliseconds: 7,776,000 seconds times 1000.
    EXPECT_EQ(link.session_ms, 7'776'000'000u);
  }
  // What a browser's sign-in takes, the phone's pairing does not.
  auto code = run({"pair", "den"});
  // The attempt as a phone fails without using the code up: the next line redeems the same one as
  // a browser.
  EXPECT_FALSE(ui::AccessFile(access_path()).redeem_pairing_code_told(code.text.substr(0, 9), "phone", true)->issued);
  EXPECT_TRUE(ui::AccessFile(access_path()).redeem_pairing_code_told(code.text.substr(0, 9), "Firefox", false)->issued);

  // The command passes the name on as it is, and the access file refuses it for being blank.
  auto blank = run({"pair", "  "});
  EXPECT_EQ(blank.kind, Kind::failure);
  EXPECT_EQ(blank.text, "a device needs a name");
}

TEST_F(TokenCommand, RefusesAPublicOriginThatIsNoHttpsOriginBeforeMakingACodeOrLink) {
  const struct {
    std::string url;
    std::string refusal;
  } cases[] = {
      {"http://q.example", "QIV_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"},
      {"https://me@q.example", "QIV_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"},
      {"https://q.example/path", "QIV_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"},
      {"q.example", "QIV_PUBLIC_URL must be a complete HTTPS origin"},
  };
  for (const auto& c : cases) {
    // Every form that prints an address. The JSON form is left out because it does not read the
    // variable.
    for (const Args& args : {Args{"pair"}, Args{"pair-mobile"}, Args{"pair-mobile", "tab"}, Args{"link", "tab"}}) {
      SCOPED_TRACE(c.url + " " + args.front());
      const auto outcome = run(args, {{"QIV_PUBLIC_URL", c.url}});
      EXPECT_EQ(outcome.kind, Kind::failure);
      EXPECT_EQ(outcome.text, c.refusal);
    }
  }
  // Sixteen refused runs later there is still no file, which proves that the origin is checked
  // before a code or link is made.
  EXPECT_FALSE(access_file_exists());
}

// The drawn code as the terminal shows it, one pixel block per module, in a
// PNG; what zbarimg reads from it.
std::string scanned(const std::string& qr, const std::filesystem::path& png_path) {
  // One entry per module row, true for dark. Each line of text yields two of them.
  std::vector<std::vector<bool>> rows;
  for (const auto line : split_lines(qr)) {
    std::vector<bool> top, bottom;
    // Counted in bytes: a space is one byte in UTF-8 and each block character three, so the step
    // depends on what was read.
    for (std::size_t i = 0; i < line.size();) {
      const std::string_view rest = line.substr(i);
      bool t = false, b = false;
      if (rest.starts_with(" ")) {
        i += 1;
      } else if (rest.starts_with("\u2580")) {
        t = true, i += 3;
      } else if (rest.starts_with("\u2584")) {
        b = true, i += 3;
      } else if (rest.starts_with("\u2588")) {
        t = b = true, i += 3;
      } else {
        ADD_FAILURE() << "not a half block at " << i << " of " << line;
        return {};
      }
      top.push_back(t);
      bottom.push_back(b);
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  constexpr int kScale = 4;
  // The first row's width serves for the whole picture, and the loop below indexes every row up to
  // it, so all lines must hold the same number of modules.
  const int width = static_cast<int>(rows.front().size()) * kScale;
  const int height = static_cast<int>(rows.size()) * kScale;
  FILE* file = std::fopen(png_path.c_str(), "wb");
  if (!file) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> pixels(static_cast<std::size_t>(width));
  for (const auto& row : rows) {
    // Four neighbouring pixels share a module: x from 0 to 3 reads row[0], 4 to 7 reads row[1].
    // Dark becomes black (0), light white (255).
    for (std::size_t x = 0; x < pixels.size(); ++x) pixels[x] = row[x / kScale] ? 0 : 255;
    // The same line is written four times, which makes each module a square.
    for (int k = 0; k < kScale; ++k) png_write_row(png, pixels.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closed before zbarimg starts, so that the whole picture is on disk when it is read.
  std::fclose(file);
  qiv::testing::RunOptions options;
  options.timeout = 60s;
  // With --raw it prints the payload alone, followed by a line break; callers therefore expect the
  // payload plus "\n".
  auto read = qiv::testing::run_program("/usr/bin/zbarimg", {"--raw", "-q", png_path.string()}, options);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  return read.out;
}

TEST_F(TokenCommand, PairsThePhoneWithACodeAndUnderAPublicOriginAQrCodeOfIt) {
  auto plain = run({"pair-mobile"});
  ASSERT_EQ(plain.kind, Kind::output) << plain.text;
  EXPECT_THAT(plain.text.substr(0, 9), MatchesRegex(std::string(kCodeRegex)));
  EXPECT_EQ(plain.text.substr(9),
            "\n\nEnter this code in QIV mobile within 10 minutes.\n"
            "Set QIV_PUBLIC_URL to the address to have it printed here with a QR code.");
  // The phone's codes are kept in client_links, apart from the browser's in links, which must stay
  // empty here.
  auto links = state().client_links;
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].name, "server");
  EXPECT_EQ(links[0].scope, ui::CredentialScope::external_client);
  EXPECT_EQ(links[0].session_ms, 7'776'000'000u);
  EXPECT_TRUE(state().links.empty());

  auto drawn = run({"pair-mobile", "tab"}, {{"QIV_PUBLIC_URL", "https://q.example/"}});
  ASSERT_EQ(drawn.kind, Kind::output) << drawn.text;
  const auto tail = drawn.text.find("\n\nScan this QR code with QIV for iPhone.");
  ASSERT_NE(tail, std::string::npos) << drawn.text;
  // All that stands before the first sentence is the drawing. Its top lines are blanks and not
  // empty, so the search for "\n\n" and the words finds the right place.
  const std::string qr = drawn.text.substr(0, tail);
  const auto typed = drawn.text.find("type:\n\n    ");
  ASSERT_NE(typed, std::string::npos) << drawn.text;
  // 11 skips "type:" (5), two line breaks and four spaces; the nine characters after that are the
  // code.
  const std::string code = drawn.text.substr(typed + 11, 9);
  EXPECT_THAT(code, MatchesRegex(std::string(kCodeRegex)));
  EXPECT_EQ(drawn.text.substr(tail), "\n\nScan this QR code with QIV for iPhone.\n\nOpen https://q.example on another "
                                     "device and type:\n\n    " + code + "\n\nThe code works for 10 minutes.");
  EXPECT_EQ(last_phone_code_name(), "tab");

  // What the phone scans is what the person could type: the same code with its hyphen, and the
  // origin without its slash.
  EXPECT_EQ(scanned(qr, dir_ / "qr.png"), "qiv-pair-v1\nhttps://q.example\n" + code + "\n");

  // An origin too long for any QR code still gives the code and the words.
  const std::string long_origin = "https://" + std::string(3000, 'a') + ".example";
  // The origin alone is 3,016 bytes, past the 2,331 that level M can hold. The drawing is then
  // empty, so the answer begins with the break that normally follows it.
  auto undrawn = run({"pair-mobile"}, {{"QIV_PUBLIC_URL", long_origin}});
  ASSERT_EQ(undrawn.kind, Kind::output) << undrawn.text;
  EXPECT_TRUE(undrawn.text.starts_with("\n\nScan this QR code with QIV for iPhone.\n\nOpen " + long_origin))
      << undrawn.text.substr(0, 80);
}

TEST(QrCodeText, DrawsLevelMWithHalfBlocksAndGivesNothingForWhatCannotBeEncoded) {
  qiv::testing::TempDir dir;
  // A payload of the real shape and one of 600 bytes, which needs a larger symbol, so the layout
  // is checked at two sizes.
  for (const std::string& payload : {std::string("qiv-pair-v1\nhttps://h\nABCD-EFGH"), std::string(600, 'x')}) {
    const std::string qr = qr_code_text(payload);
    ASSERT_FALSE(qr.empty());
    EXPECT_EQ(scanned(qr, dir / "p.png"), payload + "\n");
    // Four light modules all round. The finder patterns' dark corners sit
    // right inside: the top left and top right at the start and end of the
    // third line, the bottom left on the third line from the end (a QR
    // side is odd, so the last line holds the last quiet row alone).
    const auto lines = split_lines(qr);
    ASSERT_GT(lines.size(), 6u);
    const std::string blank_line(lines[0].size(), ' ');
    // The four quiet rows on top fill the first two lines. At the bottom the last line holds one
    // row and the line before it two, which leaves the fourth quiet row to share the third line
    // from the end with the symbol's last row.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, lines.size() - 2, lines.size() - 1}) {
      EXPECT_EQ(lines[i], blank_line) << i;
    }
    // line[4] is the first byte of whatever follows the margin; a block character is never a space
    // there.
    auto four_blanks_first = [](std::string_view line) { return line.starts_with("    ") && line[4] != ' '; };
    EXPECT_TRUE(four_blanks_first(lines[2])) << lines[2];
    // Exactly four blanks: a fifth would mean that the margin is too wide or the corner is
    // missing.
    EXPECT_TRUE(lines[2].ends_with("    ") && !lines[2].ends_with("     ")) << lines[2];
    EXPECT_TRUE(four_blanks_first(lines[lines.size() - 3])) << lines[lines.size() - 3];
    for (const auto line : lines) EXPECT_TRUE(line.starts_with("    ") && line.ends_with("    ")) << line;
  }
  // Level M holds at most 2,331 bytes.
  EXPECT_FALSE(qr_code_text(std::string(2331, 'x')).empty());
  // One byte over the limit gives nothing. A weaker correction level would hold more, so this pair
  // of lengths also pins the level to M.
  EXPECT_EQ(qr_code_text(std::string(2332, 'x')), "");
}

TEST_F(TokenCommand, AnswersTheLocalMobileClientInJsonOnlyWhileItListens) {
  const std::string not_running = R"({"error":"not-running"})";
  {
    auto outcome = run({"pair-mobile", "--json"});
    EXPECT_EQ(outcome.kind, Kind::output_failure);
    EXPECT_EQ(outcome.text, not_running) << "no port file";
    EXPECT_EQ(outcome.reason, "");
  }
  // The port of a listener that is destroyed at the end of the block, so the number is well formed
  // but nothing answers there.
  std::uint16_t dead = 0;
  {
    Listener gone;
    dead = gone.port();
  }
  // Texts that are no port, one beyond 65535, two numbers in one file, and last a proper port
  // without a listener. The client gets the same answer for all of them.
  for (const std::string& text : Args{"abc", "", "70000", "-1", "12 13", std::to_string(dead)}) {
    SCOPED_TRACE(text);
    dir_.write("mobile-client-port", text);
    auto outcome = run({"pair-mobile", "--json"});
    EXPECT_EQ(outcome.kind, Kind::output_failure);
    EXPECT_EQ(outcome.text, not_running);
  }
  EXPECT_FALSE(access_file_exists()) << "no code is made while the client is not running";

  Listener client;
  // Blanks around the number and a leading plus sign are accepted in the port file.
  dir_.write("mobile-client-port", " +" + std::to_string(client.port()) + "\n");
  EXPECT_EQ(read_mobile_client_port(home()), client.port());
  // QIV_PUBLIC_URL is not read by the JSON form.
  auto made = run({"pair-mobile", "--json"}, {{"QIV_PUBLIC_URL", "http://refused.example"}});
  ASSERT_EQ(made.kind, Kind::output) << made.text;
  // Eight characters without the hyphen that the text form prints, and the port as a number rather
  // than a string.
  EXPECT_THAT(made.text, MatchesRegex(R"(\{"code":"[2-9A-HJ-NP-Z]{8}","port":)" + std::to_string(client.port()) + "\\}"));
  EXPECT_EQ(last_phone_code_name(), "phone");
  ASSERT_EQ(run({"pair-mobile", "--json", "ipad"}).kind, Kind::output);
  EXPECT_EQ(last_phone_code_name(), "ipad");

  // The code in the JSON is the one stored for the phone's pairing.
  const std::string code = parse_json(made.text).value()["code"].get<std::string>();
  // The code is redeemed without its hyphen, and as a phone (true), the only kind of pairing that
  // takes it.
  auto redeemed = ui::AccessFile(access_path()).redeem_pairing_code_told(code, "iPhone", true);
  ASSERT_TRUE(redeemed && redeemed->issued);
  EXPECT_EQ(redeemed->issued->name, "phone \u203a iPhone");

  // The client is listening here, so the failure comes from making the code: the JSON says only
  // "fail" and the cause stands in `reason`.
  auto blank = run({"pair-mobile", "--json", " "});
  EXPECT_EQ(blank.kind, Kind::output_failure);
  EXPECT_EQ(blank.text, R"({"error":"fail"})");
  EXPECT_EQ(blank.reason, "a device needs a name");

  client.close();
  // The same port number answered a moment ago, so the port file alone is not enough: a client
  // that has stopped counts as none.
  EXPECT_EQ(mobile_client_listening(client.port()), std::nullopt);
  EXPECT_EQ(mobile_client_listening(std::nullopt), std::nullopt);
}

// The built program run with `home` as its home folder and nothing of the
// caller's environment that would change what it does.
qiv::testing::RunOptions program_options(const std::filesystem::path& home, const std::filesystem::path& user) {
  qiv::testing::RunOptions options;
  // The home folder is named outright and HOME points to a folder of the test, so a run cannot
  // reach the files of the person who runs it.
  options.env = {{"QIV_DEVIRIR_HOME", home.string()},
                 {"HOME", user.string()},
                 {"QIV_PUBLIC_URL", std::nullopt},
                 {"QIV_ACCOUNT_OWNER_SUBJECT", std::nullopt},
                 {"QIV_ACCOUNT_ROUTE_ID", std::nullopt},
                 {"QIV_ACCOUNT_PAIRING_ISSUER", std::nullopt},
                 {"QIV_ACCOUNT_PAIRING_JWKS_URL", std::nullopt}};
  options.timeout = 60s;
  return options;
}

// The built program: where each kind of outcome is printed, and its exit code.
TEST(TokenProgram, PrintsAnswersOnTheOutputAndRefusalsOnTheErrorStream) {
  qiv::testing::TempDir dir;
  // Not created until after the table below, which shows that list and the refusals work with no
  // home folder at all.
  const auto home = dir / "home";
  const auto options = program_options(home, dir / "user");
  const auto program = qiv::testing::built_program("app/qiv-desktop");
  const std::string usage = std::string("qiv-desktop: ") + std::string(kTokenUsage) + "\n";
  // Refusals go to the error stream with the program's name in front and exit code 1. The JSON
  // refusal is the exception: its text goes to the output, where the client reads it, still with
  // exit code 1.
  const struct {
    Args args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"token"}, 1, "", usage},
      {{"token", "list", "x"}, 1, "", usage},
      {{"token", "create"}, 1, "", usage},
      {{"token", "pair-mobile", "n", "--json"}, 1, "", usage},
      {{"token", "list"}, 0, "no tokens in " + (home / "access.json").string() + "\n", ""},
      {{"token", "revoke", "nobody"}, 1, "", "qiv-desktop: no token named `nobody`\n"},
      {{"token", "link", "x", "0"}, 1, "", "qiv-desktop: MINUTES is 1 to 10080\n"},
      {{"token", "pair-mobile", "--json"}, 1, "{\"error\":\"not-running\"}\n", ""},
      // Asked for, the usage is an answer like any other.
      {{"token", "--help"}, 0, std::string(kTokenUsage) + "\n", ""},
      {{"token", "-h"}, 0, std::string(kTokenUsage) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = qiv::testing::run_program(program, c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  std::filesystem::create_directories(home);
  Listener client;
  {
    // The stream is a temporary, closed at the end of the statement, so the port is written out
    // before the program looks for it.
    std::ofstream(home / "mobile-client-port") << client.port();
  }
  // The one kind of outcome that uses both streams: JSON on the output for the client and the
  // reason on the error stream for a person.
  auto blank = qiv::testing::run_program(program, {"token", "pair-mobile", "--json", " "}, options);
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.out, "{\"error\":\"fail\"}\n");
  EXPECT_EQ(blank.err, "qiv-desktop: a device needs a name\n");

  auto made = qiv::testing::run_program(program, {"token", "create", "ci"}, options);
  EXPECT_EQ(made.exit_code, 0);
  EXPECT_THAT(made.out, MatchesRegex("qiv_[0-9a-f]{64}\n\nThe token for `ci`.*\n"));
  EXPECT_EQ(made.err, "");
}

// What the command makes, a runtime served with saved access tokens takes,
// and what it revoked, refuses.
TEST(TokenProgram, ServedRuntimeTakesWhatWasMadeAndRefusesWhatWasRevoked) {
  qiv::testing::TempDir dir;
  const auto store = dir / "store";
  const auto options = program_options(store, dir.path());
  const auto program = qiv::testing::built_program("app/qiv-desktop");
  // Runs one command and returns the first line it prints, which is the bare secret for each form
  // that makes something. That holds because program_options leaves QIV_PUBLIC_URL unset; with an
  // origin, pair-mobile would begin with the drawing and link with an address.
  auto token = [&](const Args& words) {
    Args args = {"token"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = qiv::testing::run_program(program, args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  // One kept and one revoked of each kind. The revoked ones go through the same requests later, so
  // a 401 can be laid to the revocation and not to a badly formed request.
  const std::string kept_token = token({"create", "kept"});
  const std::string gone_token = token({"create", "gone"});
  const std::string kept_link = token({"link", "kept-link"});
  const std::string gone_link = token({"link", "gone-link"});
  const std::string kept_code = token({"pair", "kept-code"});
  const std::string gone_code = token({"pair", "gone-code"});
  const std::string kept_phone = token({"pair-mobile", "kept-phone"});
  const std::string gone_phone = token({"pair-mobile", "gone-phone"});
  // Links and codes are revoked by name before anybody has redeemed them, just like saved tokens.
  for (const char* name : {"gone", "gone-link", "gone-code", "gone-phone"}) token({"revoke", name});

  ui::served::Program served = ui::served::start(dir.path(), "0", {}, "mock:demo", {"--tokens"});
  const ui::served::StopOnExit stop{served};
  // The first line of the output is the address. Waiting for it also makes sure that the server is
  // up before the first request.
  const std::string line = ui::served::Program::read_line(served.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line << ui::served::Program::read_line(served.err, 1s);
  // stoi stops at the first character that is no digit, so text after the port does no harm.
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // Writes the request by hand and returns the status, such as "200 OK". "Connection: close" is
  // needed, since the reply is read until the server closes; Content-Length has to match the body.
  auto status = [&](const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
    ui::testing::RawClient client(port);
    client.send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return ui::testing::status_of(client.read_until_close());
  };
  const std::string call = R"({"method":"hello","params":{}})";
  // A saved token is sent with each call as a bearer token, with no sign-in before it.
  auto rpc = [&](const std::string& secret) { return status("POST", "/rpc", "Authorization: Bearer " + secret + "\r\n", call); };
  // Links and browser codes take the same way in. The Origin header is the server's own address,
  // as a browser sends it from the served page.
  auto sign_in = [&](const std::string& code) {
    return status("POST", "/session", "Origin: http://" + host + "\r\n",
                  Json{{"code", code}, {"name", "Firefox"}}.dump());
  };
  // The phone pairs at a path of its own, with neither an Origin header nor a token.
  auto phone = [&](const std::string& code) {
    return status("POST", "/client/v1/pair", "",
                  Json{{"code", code}, {"deviceName", "iPhone"}, {"installationNonce", "n-1"}}.dump());
  };

  EXPECT_EQ(rpc(kept_token), "200 OK");
  EXPECT_EQ(rpc(gone_token), "401 Unauthorized");
  EXPECT_EQ(sign_in(kept_link), "200 OK");
  EXPECT_EQ(sign_in(gone_link), "401 Unauthorized");
  EXPECT_EQ(sign_in(kept_code), "200 OK");
  EXPECT_EQ(sign_in(gone_code), "401 Unauthorized");
  EXPECT_EQ(phone(kept_phone), "200 OK");
  EXPECT_EQ(phone(gone_phone), "401 Unauthorized");

  // Revoked while served: refused from the next request on.
  token({"revoke", "kept"});
  // The server has not been restarted: the same token got 200 above, and the change made by a
  // separate process is seen on the next request.
  EXPECT_EQ(rpc(kept_token), "401 Unauthorized");
}

}  // namespace
}  // namespace qiv::app
