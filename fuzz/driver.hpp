// The entry every fuzz target defines, libFuzzer's, and what the driver
// offers the targets.
//
// g++ has no libFuzzer, so in the main build driver.cpp gives each target
// its main: it runs every file of the corpus folders it is given (the ctest
// runs), or with --mutate SECONDS it mutates those files for that long
// (scripts/fuzz). Built by clang for libFuzzer (fuzz/libfuzzer.cmake,
// scripts/fuzz-guided), the targets are coverage-guided instead. A
// target fails by crashing: a sanitizer report, or qiv_fuzz_fail for an
// answer that breaks its own rules (a round trip that does not come back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qiv::fuzz {

// Says what broke on the error stream and aborts, so the driver keeps the input.
[[noreturn]] void fail(std::string_view what);

// The input was read as valid: the mutator keeps it to build on.
void accepted();

// Words of the input's language the mutator splices in; a target gives its
// own by defining this (the driver's weak default gives JSON's).
std::vector<std::string_view> tokens();

// The JSON tokens, for targets whose language embeds JSON.
std::vector<std::string_view> json_tokens();

}  // namespace qiv::fuzz

// A check the target's rules promise; a failure ends the run with the input kept.
#define QIV_FUZZ_CHECK(condition, what)              \
  do {                                              \
    if (!(condition)) ::qiv::fuzz::fail(what);      \
  } while (false)
