// libcurl, loaded by the first HTTP transport rather than by the dynamic loader at every start.
// Linked, the library and what it needs (GnuTLS and p11-kit for its RTMP support, Kerberos, LDAP,
// SSH, IDN and the rest, 30 libraries) were mapped, relocated and initialised by every agent,
// about 4 MB of resident pages, whether its configuration made any HTTP request or not.
#pragma once

#include <curl/curl.h>

#include "fq/base/error.h"

namespace fq::net::internal {

// The library's functions the transport calls, typed by the library's own declarations.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The library, loaded and globally initialised on the first call (the later ones return the same
// outcome); an error naming the library and the loader's reason when it cannot be loaded or
// lacks one of the functions.
const Result<const CurlLibrary*>& LoadCurlLibrary();

}  // namespace fq::net::internal
