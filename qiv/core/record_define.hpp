// The one compiled copy of the reader and writer of a form declared with
// QIV_RECORD_OUT_OF_LINE (record.hpp): include in the one source that holds
// QIV_RECORD_DEFINE(T) for it.
#pragma once

#include <string>

#include "qiv/core/record.hpp"

namespace qiv::rec::detail {

// Each member passes its arguments unchanged to InlineCodec of the same form, so the compiled copy
// reads, writes and compares exactly as the inline one. The requires clause has to repeat the one
// in the class, and it keeps read out of the explicit instantiation of a write-only form.
template <typename T>
bool OutOfLineCodec<T>::read(const Json& in, T& out, ReadContext& cx) requires(!form_is_write_only<T>()) {
  return InlineCodec<T>::read(in, out, cx);
}
template <typename T>
bool OutOfLineCodec<T>::write(const T& v, Json& out, WriteContext& w) {
  return InlineCodec<T>::write(v, out, w);
}
template <typename T>
bool OutOfLineCodec<T>::append(const T& v, std::string& out, WriteContext& w) {
  // On false, out may already hold part of the text; try_append_text cuts it back to its earlier
  // length.
  return InlineCodec<T>::append(v, out, w);
}
template <typename T>
bool OutOfLineCodec<T>::equal(const T& a, const T& b) {
  return InlineCodec<T>::equal(a, b);
}

}  // namespace qiv::rec::detail

// Variadic, so a type with commas in its template arguments arrives whole. The assertion compares
// the declared can_fail with the one computed from the nested forms: a form holding a double but
// declared with plain QIV_RECORD_OUT_OF_LINE stops compiling here. The semicolon comes from the
// use.
#define QIV_RECORD_DEFINE(...)                                                                            \
  static_assert(qiv::rec::detail::OutOfLineCodec<__VA_ARGS__>::can_fail ==                              \
                    qiv::rec::detail::InlineCodec<__VA_ARGS__>::can_fail,                               \
                "the form's declaration says wrongly whether writing it can fail: a form that holds, "  \
                "itself or nested, a value whose writing can fail (a double, a date-time as text) is "  \
                "declared with QIV_RECORD_OUT_OF_LINE_CAN_FAIL, any other with QIV_RECORD_OUT_OF_LINE"); \
  template struct qiv::rec::detail::OutOfLineCodec<__VA_ARGS__>
