#pragma once
// libcurl, loaded the first time a transfer or a URL check needs it: most runs
// of the daemon make none, and the library brings some twenty others (its TLS,
// name, compression and directory chains) that would all load at every start
// (5.8 MiB of idle resident memory).
#include <curl/curl.h>

#include <string>

namespace base::http {

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, initialised once (curl_global_init), or null when it cannot be
// loaded; `why` then gets the loader's reason.
const CurlLib* curl_lib(std::string* why = nullptr);

}  // namespace base::http
