/*
 * Fills a table of libcurl entry points from the shared library at run time and keeps one copy of
 * it for the whole process. Load binds the symbols and initialises libcurl; LoadCurlLibrary runs
 * it once and hands out the stored result.
 */
#include "fq/net/internal/curl_library.h"

#include "fq/base/format.h"
#include "fq/base/shared_library.h"

namespace fq::net::internal {

namespace {

Result<const CurlLibrary*> Load() {
  static CurlLibrary lib;
  SharedLibrary so(FQ_CURL_SONAME);
  so.Bind(lib.global_init, "curl_global_init");
  so.Bind(lib.easy_init, "curl_easy_init");
  so.Bind(lib.easy_cleanup, "curl_easy_cleanup");
  so.Bind(lib.easy_setopt, "curl_easy_setopt");
  so.Bind(lib.easy_getinfo, "curl_easy_getinfo");
  so.Bind(lib.easy_pause, "curl_easy_pause");
  so.Bind(lib.easy_strerror, "curl_easy_strerror");
  so.Bind(lib.multi_init, "curl_multi_init");
  so.Bind(lib.multi_cleanup, "curl_multi_cleanup");
  so.Bind(lib.multi_add_handle, "curl_multi_add_handle");
  so.Bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  so.Bind(lib.multi_info_read, "curl_multi_info_read");
  so.Bind(lib.multi_perform, "curl_multi_perform");
  so.Bind(lib.multi_poll, "curl_multi_poll");
  so.Bind(lib.multi_wakeup, "curl_multi_wakeup");
  so.Bind(lib.multi_strerror, "curl_multi_strerror");
  so.Bind(lib.slist_append, "curl_slist_append");
  so.Bind(lib.slist_free_all, "curl_slist_free_all");
  if (auto done = so.Done(); !done) return done.error();
  // Must follow the binding, as it calls through the table itself and words a failure with
  // easy_strerror.
  if (CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Errorf("%s did not initialise: %s", FQ_CURL_SONAME, lib.easy_strerror(code));
  }
  return &lib;
}

}  // namespace

const Result<const CurlLibrary*>& LoadCurlLibrary() {
  // Concurrent first callers wait here for a single Load. A failure is kept as well, so later
  // calls get the same error without another try.
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace fq::net::internal
