// Matchers for std::expected (and result types derived from it), so that a
// failed check says what went wrong instead of "false":
//
//   EXPECT_THAT(store_open(root, {}), HasValue());
//   EXPECT_THAT(answer, FailsWith(OrchErrorKind::UnknownTask));
//
// A result that fails when it should not, or fails another way, shows its
// error's text once, in the matcher's explanation: the error's full_text(),
// text(), message() or message or detail, the first its type has; an error
// that is a plain string is its own text. Kinds show as their numbers.
//
// FailsWith takes a kind of the result's error type: the value of its `kind`
// member, or the error itself where the error type is an enum.
#pragma once

#include <concepts>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace qiv::testing {

namespace expected_detail {

template <typename E>
std::string error_text(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string>) {
    return std::string(error);
  } else if constexpr (requires { { error.full_text() } -> std::convertible_to<std::string>; }) {
    return error.full_text();
  } else if constexpr (requires { { error.text() } -> std::convertible_to<std::string>; }) {
    return error.text();
  } else if constexpr (requires { { error.message() } -> std::convertible_to<std::string>; }) {
    return error.message();
  } else if constexpr (requires { { error.message } -> std::convertible_to<std::string>; }) {
    return error.message;
  } else if constexpr (requires { { error.detail } -> std::convertible_to<std::string>; }) {
    return error.detail;
  } else {
    return ::testing::PrintToString(error);
  }
}

template <typename E>
auto error_kind(const E& error) {
  if constexpr (std::is_enum_v<E>) {
    return error;
  } else {
    return error.kind;
  }
}

// A kind as its number: an enum class prints as raw bytes otherwise.
template <typename Kind>
long long kind_number(Kind kind) {
  return static_cast<long long>(std::to_underlying(kind));
}

class HasValueMatcher {
 public:
  template <typename T, typename E>
  bool MatchAndExplain(const std::expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) return true;
    *listener << "which failed: " << error_text(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "has a value"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "has no value"; }
};

template <typename Kind>
class FailsWithMatcher {
 public:
  explicit FailsWithMatcher(Kind kind) : kind_(kind) {}

  template <typename T, typename E>
    requires requires(const E& error, Kind kind) {
      { error_kind(error) == kind } -> std::convertible_to<bool>;
    }
  bool MatchAndExplain(const std::expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which has a value";
      return false;
    }
    const auto kind = error_kind(result.error());
    if (kind == kind_) return true;
    *listener << "which failed with kind " << kind_number(kind) << ": " << error_text(result.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with kind " << kind_number(kind_); }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "has a value or fails with a kind other than " << kind_number(kind_);
  }

 private:
  Kind kind_;
};

}  // namespace expected_detail

// Matches a result that holds a value.
inline ::testing::PolymorphicMatcher<expected_detail::HasValueMatcher> HasValue() {
  return ::testing::MakePolymorphicMatcher(expected_detail::HasValueMatcher{});
}

// Matches a result that failed with an error of `kind`.
template <typename Kind>
  requires(std::is_enum_v<Kind>)
::testing::PolymorphicMatcher<expected_detail::FailsWithMatcher<Kind>> FailsWith(Kind kind) {
  return ::testing::MakePolymorphicMatcher(expected_detail::FailsWithMatcher<Kind>(kind));
}

}  // namespace qiv::testing
