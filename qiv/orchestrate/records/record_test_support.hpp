// Small helpers shared by the record tests of this folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::orchestrate::testing {

// What the b3sum program prints for these bytes: digests are checked against
// a program of its own, not against our hashing.
std::string b3sum_of(std::string_view bytes);

// Parses JSON text written in a test; bad text fails the test.
Json json(std::string_view text);

// The message with which reading `value` as T fails, or "(read)" when it reads.
template <typename T>
std::string read_error(const Json& value) {
  auto read = rec::read<T>(value);
  return read ? std::string("(read)") : read.error().message;
}

// The same for JSON text, parsed as the store parses stored text.
template <typename T>
std::string parse_and_read_error(std::string_view text) {
  return read_error<T>(json(text));
}

// The keys of an object, in order.
std::vector<std::string> keys_of(const Json& object);

// A copy of the object without `key`, or with `key` set to `member`.
Json without_key(Json object, const char* key);
Json with_key(Json object, const char* key, Json member);

// Reads the value as T; a failure fails the test and gives T{}.
template <typename T>
T read_ok(const Json& value) {
  auto read = rec::read<T>(value);
  if (!read) {
    ADD_FAILURE() << read.error().message << "\n" << print_json(value);
    return T{};
  }
  return std::move(*read);
}

template <typename T>
T parse_and_read(std::string_view text) {
  return read_ok<T>(json(text));
}

}  // namespace qiv::orchestrate::testing
