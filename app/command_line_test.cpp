/*
 * Checks the scanner through tables of argument lists, one table for each kind of outcome: a
 * filled CommandLine, an early exit, or a usage error. Each test runs its rows through
 * scan_command_line and first asserts which outcome came back, then compares the content. The rows
 * share no state, so one can be added anywhere in its table.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace qiv::app {
namespace {

using Args = std::vector<std::string>;

// The expected side is a whole CommandLine, so a row also fails when the scan sets a field it
// should have left alone.
struct ReadCase {
  Args args;
  CommandLine expected;
};

// Starts from a default CommandLine and lets the callback change it, so a row names only the
// fields that differ from the defaults.
CommandLine with(auto&& set) {
  CommandLine cl;
  set(cl);
  return cl;
}

// Repeated options are covered for both ways of taking a value: the second --model replaces a:b
// with c:d, and in `--serve one --serve` the last --serve has nothing after it, so the default
// address replaces "one".
TEST(EntryCommandLine, ReadsArgumentsIntoTheCommandLine) {
  const std::string dflt(kDefaultServeAddress);
  const std::vector<ReadCase> cases = {
      {{}, {}},
      {{"--serve"}, with([&](CommandLine& c) { c.serve = dflt; })},
      // The address is looked ahead one argument: a "--" option is not one.
      {{"--serve", "--tokens"}, with([&](CommandLine& c) { c.serve = dflt; c.tokens = true; })},
      {{"--serve", "-x"}, with([](CommandLine& c) { c.serve = "-x"; })},
      {{"--serve", "-"}, with([](CommandLine& c) { c.serve = "-"; })},
      {{"--serve", ""}, with([](CommandLine& c) { c.serve = ""; })},
      {{"--serve", "-psn_1"}, with([](CommandLine& c) { c.serve = "-psn_1"; })},
      {{"--serve", "token"}, with([](CommandLine& c) { c.serve = "token"; })},
      {{"--serve", "unix:/run/q.sock", "--resume"}, with([](CommandLine& c) { c.serve = "unix:/run/q.sock"; c.resume = true; })},
      {{"--tokens", "--serve"}, with([&](CommandLine& c) { c.serve = dflt; c.tokens = true; })},
      // Other options take the next argument whatever it looks like.
      {{"--model", "--project"}, with([](CommandLine& c) { c.model = "--project"; })},
      {{"--model", "--help"}, with([](CommandLine& c) { c.model = "--help"; })},
      {{"--project", ""}, with([](CommandLine& c) { c.project = ""; })},
      {{"--model", "a:b", "--model", "c:d"}, with([](CommandLine& c) { c.model = "c:d"; })},
      {{"--serve", "one", "--serve"}, with([&](CommandLine& c) { c.serve = dflt; })},
      {{"--connect", "https://h", "--token", "T", "--store", "dir", "--project", "P", "--local"},
       with([](CommandLine& c) {
         // Four options with values use up indexes 0 to 7, and --local is read at index 8. A value
         // left unconsumed would come up as an unknown argument and fail the row.
         c.connect = "https://h";
         c.token = "T";
         c.store = "dir";
         c.project = "P";
         c.local = true;
       })},
      {{"-psn_0_12345"}, {}},
      {{"-psn_", "--resume", "-psn_x"}, with([](CommandLine& c) { c.resume = true; })},
      // `token` first hands every later argument to the token command.
      {{"token"}, with([](CommandLine& c) { c.token_arguments = Args{}; })},
      {{"token", "--help", "--serve", "x"}, with([](CommandLine& c) { c.token_arguments = Args{"--help", "--serve", "x"}; })},
      {{"token", "token"}, with([](CommandLine& c) { c.token_arguments = Args{"token"}; })},
  };
  for (const auto& c : cases) {
    // Names the row's arguments in any failure below, since the comparison of whole structs prints
    // no fields.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto scanned = scan_command_line(c.args);
    // An assertion rather than an expectation, because the lines below dereference the result. A
    // failure here ends the test, leaving the later rows unrun.
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    ASSERT_TRUE(std::holds_alternative<CommandLine>(*scanned));
    EXPECT_TRUE(std::get<CommandLine>(*scanned) == c.expected);
  }
}

// The position of the flag decides. In `--model a --version` the value is consumed first and the
// flag is then read as an option, and in `--serve --help` the flag is not taken as an address, so
// it still ends the scan. Faulty arguments after the flag, such as a --model without a value,
// raise no error.
TEST(EntryCommandLine, HelpAndVersionEndTheScanWhereTheyStand) {
  const std::vector<std::pair<Args, EarlyExit>> cases = {
      {{"-h"}, EarlyExit::help},
      {{"--help"}, EarlyExit::help},
      {{"--help", "bogus"}, EarlyExit::help},
      {{"--help", "--model"}, EarlyExit::help},
      {{"-psn_1", "--help"}, EarlyExit::help},
      {{"--version"}, EarlyExit::version},
      {{"--version", "--help"}, EarlyExit::version},
      {{"--model", "a", "--version"}, EarlyExit::version},
      {{"--serve", "--help"}, EarlyExit::help},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto scanned = scan_command_line(args);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    // Checked before std::get, which throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(*scanned));
    EXPECT_EQ(std::get<EarlyExit>(*scanned), expected);
  }
}

// The first fault is the one reported: `--resume bogus --model` names bogus, and the missing model
// value is never reached. In `--serve --` the two dashes count as an option, so they are refused
// on the next pass instead of becoming the address.
TEST(EntryCommandLine, RefusesWhatItDoesNotTake) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"bogus"}, "unknown argument `bogus`"},
      {{""}, "unknown argument ``"},
      {{"bogus", "--help"}, "unknown argument `bogus`"},
      {{"--resume", "token"}, "unknown argument `token`"},
      {{"--serve", "--"}, "unknown argument `--`"},
      {{"--serve", "--bogus"}, "unknown argument `--bogus`"},
      {{"--store=dir"}, "unknown argument `--store=dir`"},
      {{"--serv"}, "unknown argument `--serv`"},
      {{"--HELP"}, "unknown argument `--HELP`"},
      {{"-hv"}, "unknown argument `-hv`"},
      {{"-psn"}, "unknown argument `-psn`"},
      {{"--model"}, "--model needs a value"},
      {{"--project"}, "--project needs a value"},
      {{"--store"}, "--store needs a value"},
      {{"--connect"}, "--connect needs a value"},
      {{"--token"}, "--token needs a value"},
      {{"--model", "a:b", "--store"}, "--store needs a value"},
      {{"--resume", "bogus", "--model"}, "unknown argument `bogus`"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto scanned = scan_command_line(args);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().kind, EntryErrorKind::usage);
    // Compared in full, so changing the wording or the quoting in the scanner means changing these
    // rows too.
    EXPECT_EQ(scanned.error().message, message);
  }
}

}  // namespace
}  // namespace qiv::app
