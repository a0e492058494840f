#include "fq/net/internal/curl_library.h"

#include <dlfcn.h>

#include <optional>

#include "fq/base/format.h"

namespace fq::net::internal {

namespace {

// The library's name as the runtime package installs it: the ABI of the headers built against.
constexpr const char* kCurlSoname = "libcurl.so.4";

Result<const CurlLibrary*> Load() {
  void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("cannot load %s: %s", kCurlSoname, dlerror());
  static CurlLibrary lib;
  std::optional<Error> missing;
  auto bind = [&]<typename F>(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr && !missing) missing = Errorf("%s has no %s", kCurlSoname, name);
  };
  bind(lib.global_init, "curl_global_init");
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_pause, "curl_easy_pause");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.multi_init, "curl_multi_init");
  bind(lib.multi_cleanup, "curl_multi_cleanup");
  bind(lib.multi_add_handle, "curl_multi_add_handle");
  bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib.multi_info_read, "curl_multi_info_read");
  bind(lib.multi_perform, "curl_multi_perform");
  bind(lib.multi_poll, "curl_multi_poll");
  bind(lib.multi_wakeup, "curl_multi_wakeup");
  bind(lib.multi_strerror, "curl_multi_strerror");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  // The library stays loaded: its handles may live until the process ends.
  if (missing) return *missing;
  if (CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Errorf("%s did not initialise: %s", kCurlSoname, lib.easy_strerror(code));
  }
  return &lib;
}

}  // namespace

const Result<const CurlLibrary*>& LoadCurlLibrary() {
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace fq::net::internal
