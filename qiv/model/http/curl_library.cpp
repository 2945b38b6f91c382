// The libcurl functions this program calls, each handing its call to the
// library opened on first use. A function whose library cannot be opened
// answers as libcurl does for a handle it cannot use, so every caller's
// failure path applies; curl_global_init's failure stops the first request.
#define CURL_DISABLE_TYPECHECK
#include "qiv/model/http/curl_library.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <type_traits>

#include "qiv/os/shared_library.hpp"

namespace qiv::model::http {
namespace {

os::SharedLibrary& libcurl() {
  static os::SharedLibrary library("libcurl.so.4");
  return library;
}

template <auto F>
auto* real(const char* name) {
  return libcurl().function<std::remove_pointer_t<decltype(F)>>(name);
}

}  // namespace

std::string curl_library_error() { return libcurl().error(); }

}  // namespace qiv::model::http

using qiv::model::http::real;

// The function's own entry in the library, looked up once.
#define QIV_CURL_REAL(name) static auto* const forward = real<&name>(#name)

CURLcode curl_global_init(long flags) {
  QIV_CURL_REAL(curl_global_init);
  return forward ? forward(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  QIV_CURL_REAL(curl_easy_init);
  return forward ? forward() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  QIV_CURL_REAL(curl_easy_cleanup);
  if (forward) forward(curl);
}

// These two keep libcurl's own signatures, whose last named parameter is an
// enum; an enum of int's range is passed as an int, as va_start reads it.
// clang warns of the promotion all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  QIV_CURL_REAL(curl_easy_setopt);
  if (!forward) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = forward(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = forward(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = forward(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = forward(curl, option, va_arg(args, curl_off_t));
  } else {
    result = forward(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  QIV_CURL_REAL(curl_easy_getinfo);
  if (!forward) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = forward(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  QIV_CURL_REAL(curl_easy_strerror);
  return forward ? forward(code) : "libcurl is not available";
}

const char* curl_multi_strerror(CURLMcode code) {
  QIV_CURL_REAL(curl_multi_strerror);
  return forward ? forward(code) : "libcurl is not available";
}

const char* curl_url_strerror(CURLUcode code) {
  QIV_CURL_REAL(curl_url_strerror);
  return forward ? forward(code) : "libcurl is not available";
}

void curl_free(void* p) {
  QIV_CURL_REAL(curl_free);
  if (forward) forward(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  QIV_CURL_REAL(curl_slist_append);
  return forward ? forward(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  QIV_CURL_REAL(curl_slist_free_all);
  if (forward) forward(list);
}

CURLM* curl_multi_init() {
  QIV_CURL_REAL(curl_multi_init);
  return forward ? forward() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  QIV_CURL_REAL(curl_multi_add_handle);
  return forward ? forward(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  QIV_CURL_REAL(curl_multi_remove_handle);
  return forward ? forward(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  QIV_CURL_REAL(curl_multi_poll);
  return forward ? forward(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  QIV_CURL_REAL(curl_multi_wakeup);
  return forward ? forward(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  QIV_CURL_REAL(curl_multi_perform);
  return forward ? forward(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  QIV_CURL_REAL(curl_multi_cleanup);
  return forward ? forward(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  QIV_CURL_REAL(curl_multi_info_read);
  return forward ? forward(multi, queued) : nullptr;
}

CURLU* curl_url() {
  QIV_CURL_REAL(curl_url);
  return forward ? forward() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  QIV_CURL_REAL(curl_url_cleanup);
  if (forward) forward(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  QIV_CURL_REAL(curl_url_get);
  return forward ? forward(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  QIV_CURL_REAL(curl_url_set);
  return forward ? forward(url, what, part, flags) : CURLUE_BAD_HANDLE;
}
