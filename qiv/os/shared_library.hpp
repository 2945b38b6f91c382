// A system library opened the first time one of its functions is wanted,
// not when the program starts: a library linked to the program is loaded,
// relocated and initialised (with everything it depends on) by every run,
// even a server that never makes an outgoing request or reads a keyring.
//
//   static os::SharedLibrary curl("libcurl.so.4");
//   auto* init = curl.function<CURL*()>("curl_easy_init");
//   if (!init) return fail(curl.error());
#pragma once

#include <mutex>
#include <string>

namespace qiv::os {

class SharedLibrary {
 public:
  // `soname` is the name the system's loader finds the library by.
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // The library stays loaded until the process ends: its functions may be
  // called from anywhere, until the very end.
  ~SharedLibrary() = default;

  // The address of the named symbol in the library (or a library it
  // depends on), opening the library on first use; null when the library
  // cannot be opened or lacks the symbol, and error() says which.
  void* symbol(const char* name);
  template <typename F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(symbol(name));
  }
  // What went wrong last, as the loader said it; empty when nothing did.
  std::string error() const;

 private:
  void open();

  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  mutable std::mutex mutex_;
  std::string error_;
};

}  // namespace qiv::os
