/*
 * Checks the text rules mostly through tables of input and expected result, each row a case of its
 * own. The failing input is printed in the table and loop tests, which tells the rows apart. The
 * functions under test keep no state, so rows can be added or reordered freely.
 */
#include "qiv/proc/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv::proc {
namespace {

TEST(FindLocalUrl, LocalAddressesInOutputLines) {
  struct Case {
    std::string line;
    std::optional<LocalUrl> found;
  };
  const Case cases[] = {
      {"Local: http://127.0.0.1:5173/", LocalUrl{"http://localhost:5173/", 5173}},
      {"Listening on http://0.0.0.0:8000.", LocalUrl{"http://localhost:8000/", 8000}},
      {"(see https://[::1]:8443/app)", LocalUrl{"https://localhost:8443/app", 8443}},
      {"http://localhost:3000/docs;", LocalUrl{"http://localhost:3000/docs", 3000}},
      {"http://[::]:4000", LocalUrl{"http://localhost:4000/", 4000}},
      {"http://10.0.0.2:3000/ then http://localhost:4000/", LocalUrl{"http://localhost:4000/", 4000}},
      {"http://localhost/", std::nullopt},
      {"http://localhost:0/", std::nullopt},
      {"http://localhost:70000/", std::nullopt},
      {"HTTP://localhost:3000/", std::nullopt},
      {"http://localhost:+8080/", LocalUrl{"http://localhost:8080/", 8080}},
      {"a http://localhost:1/ b http://localhost:2/", LocalUrl{"http://localhost:1/", 1}},
      {"at http://localhost:5173/.;.", LocalUrl{"http://localhost:5173/", 5173}},
      {"http://localhost:-5/", std::nullopt},
      {"httpx http:/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_local_url(c.line), c.found) << c.line;
}

TEST(OpenUrlFor, PathsJoinTheOrigin) {
  // The address has a path of its own, so the expected results show that "home" joins the origin
  // and not "/app/".
  const std::string url = "http://localhost:5173/app/";
  EXPECT_EQ(open_url_for(url, "/home"), "http://localhost:5173/home");
  EXPECT_EQ(open_url_for(url, "home"), "http://localhost:5173/home");
  EXPECT_EQ(open_url_for(url, " https://example.org/x "), "https://example.org/x");
  EXPECT_EQ(open_url_for(url, "http://other:1/"), "http://other:1/");
  EXPECT_EQ(open_url_for(url, "   "), "http://localhost:5173/");
}

TEST(StripTerminalControls, SequencesAndControlsGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  // "\x07" and "b" are separate literals because a hex escape takes every hex digit that follows,
  // and b is one. The rows "keep" and "end" cover sequences that the text cuts off.
  const Case cases[] = {
      {"\x1b[32mready\x1b[0m", "ready"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"keep\x1b[12", "keep"},
      {"end\x1b", "end"},
      {"x\x1bMy", "xy"},
      {"a\r\nb\tc", "a\nb\tc"},
      {"caf\xc3\xa9\xc2\x85!", "caf\xc3\xa9!"},
      {"\x7f\x01z", "z"},
      {"\x1b[32mready\x1b[0m on http://localhost:4000\r\n", "ready on http://localhost:4000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_controls(c.in), c.out) << c.in;
}

TEST(SplitUtf8Chunk, OnlyACutCharacterIsKeptBack) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_utf8_chunk("abc"), Pair("abc", ""));
  // C3 announces two bytes and E2, in the next check, three; both are cut short and so held back.
  EXPECT_EQ(split_utf8_chunk("ab\xc3"), Pair("ab", "\xc3"));
  EXPECT_EQ(split_utf8_chunk("ab\xe2\x82"), Pair("ab", "\xe2\x82"));
  EXPECT_EQ(split_utf8_chunk("a\xffz"), Pair("a\xef\xbf\xbdz", ""));
  // FF makes the whole chunk lossy, so the C3 at the end is replaced as well and not held back.
  EXPECT_EQ(split_utf8_chunk("a\xff\xc3"), Pair("a\xef\xbf\xbd\xef\xbf\xbd", ""));
  EXPECT_EQ(split_utf8_chunk("a\xe0\x80"), Pair("a\xef\xbf\xbd\xef\xbf\xbd", ""));  // no character starts so
}

// The last two checks pin the empty result for a folder that names nothing below the project.
TEST(NormalizeFolder, SpellingsOfOneFolder) {
  for (const char* spelling : {"./web/", "web", "/web", " ././web// "}) EXPECT_EQ(normalize_folder(spelling), "web");
  EXPECT_EQ(normalize_folder(""), "");
  EXPECT_EQ(normalize_folder("./"), "");
}

TEST(ControlsDesktopApp, CommandsThatDriveApplications) {
  for (const char* refused : {"open -a Safari", "/usr/bin/open --application Mail", "OSASCRIPT -e x",
                              "env FOO=1 osascript x.scpt", "bash -c 'open -a Xcode'", "sh -c \"osascript -e x\""}) {
    EXPECT_TRUE(controls_desktop_app(refused)) << refused;
  }
  // "opener -a x" guards the exact match on the program name, and "npm run open" the rule that
  // only the program's position counts.
  for (const char* allowed :
       {"open index.html", "npm run open", "opener -a x", "bash -c 'open file.txt'", "env FOO=1", ""}) {
    EXPECT_FALSE(controls_desktop_app(allowed)) << allowed;
  }
}

TEST(ProgramWord, TheProgramACommandLineStarts) {
  struct Case {
    std::string command;
    std::optional<std::string> word;
  };
  // "-x" and "=x" come back as words because neither counts as an assignment. The row "\"(x\" y"
  // shows that quotes are removed before the parenthesis test.
  const Case cases[] = {
      {"PORT=3000 npm run dev", "npm"}, {"'node' server.js", "node"}, {"sudo npm i", std::nullopt},
      {"cd web && npm start", std::nullopt}, {"npm run dev | tee log", "npm"}, {"FOO=1", std::nullopt},
      {"-x", "-x"}, {"$EDITOR file", std::nullopt}, {"bash", "bash"}, {"./run.sh", "./run.sh"},
      {"a&b", std::nullopt}, {"( x )", std::nullopt}, {"\"\"", std::nullopt}, {"=x y", "=x"},
      {"(trap 'kill 0' EXIT; sleep 5)", std::nullopt}, {"(cd web && npm start)", std::nullopt},
      {"\"(x\" y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(program_word(c.command), c.word) << c.command;
}

}  // namespace
}  // namespace qiv::proc
