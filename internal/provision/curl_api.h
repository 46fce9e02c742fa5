#pragma once
// libcurl, opened with dlopen on the first HTTP exchange instead of linked.
//
// Debian's libcurl brings some thirty libraries with it (HTTP/2, SSH, LDAP,
// Kerberos, ...). Linking it would load all of them into every run of
// `fenlo`, even `fenlo version` and `fenlo status`, which never speak HTTP,
// roughly doubling their start-up time and memory. Only the handful of entry
// points below are used.
#include <curl/curl.h>

#include "internal/sys/result.h"

namespace fenlo::provision {

struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
};

// The library, loaded and globally initialised once per process; an error
// when it cannot be opened or lacks an entry point.
sys::Result<const CurlAPI*> LoadCurl();

}  // namespace fenlo::provision
