// The compiled part of fmt, for a program that takes it from this static
// library instead of libfmt.so: fmt's headers hold the definitions of its
// out-of-line functions (format-inl.h, compiled once here) and declare the
// few templates whose instances the library provides, instantiated below for
// the types those declarations name.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// Floating-point formatting's shortest digits (dragonbox::to_decimal).
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

// The locale a format with the L flag reads.
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

// What format.h declares extern for each character type.
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
