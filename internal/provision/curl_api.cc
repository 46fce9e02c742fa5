/*
 * Opens libcurl at run time and hands callers a table of its functions. The first LoadCurl call
 * opens the library, resolves each entry point and then runs libcurl's global initialisation; the
 * first step to fail ends the load with an error naming it. Callers must check the result before
 * using the table.
 */
#include "internal/provision/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace fenlo::provision {
namespace {

// The OpenSSL build of libcurl; the GnuTLS build has another name, and the
// client relies on OpenSSL's certificate store in its TLS callback.
constexpr const char* kLibrary = "libcurl.so.4";

// F is deduced from the CurlAPI field, so the cast trusts the signature declared there. On failure
// out is left alone and missing receives the name.
template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& missing) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

sys::Result<const CurlAPI*> load() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null, which std::string must not be built from.
    const char* why = ::dlerror();
    return sys::Error(std::string("load libcurl: ") + (why != nullptr ? why : kLibrary));
  }
  // Static, because the returned pointer must outlive this call; the library is never closed, so
  // the bound functions stay valid too.
  static CurlAPI api{};
  std::string missing;
  // && stops at the first failure, so missing holds the first absent name.
  const bool ok = bind(lib, "curl_global_init", api.global_init, missing) &&
                  bind(lib, "curl_easy_init", api.easy_init, missing) &&
                  bind(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
                  bind(lib, "curl_easy_perform", api.easy_perform, missing) &&
                  bind(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
                  bind(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
                  bind(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
                  bind(lib, "curl_slist_append", api.slist_append, missing) &&
                  bind(lib, "curl_slist_free_all", api.slist_free_all, missing) &&
                  bind(lib, "curl_url", api.url, missing) && bind(lib, "curl_url_cleanup", api.url_cleanup, missing) &&
                  bind(lib, "curl_url_set", api.url_set, missing) &&
                  bind(lib, "curl_url_strerror", api.url_strerror, missing);
  if (!ok) return sys::Error("load libcurl: no symbol " + missing);
  // Must precede the first easy handle; easy_strerror is already bound here.
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return sys::Error(std::string("libcurl initialisation: ") + api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

sys::Result<const CurlAPI*> LoadCurl() {
  // Loaded once; the outcome, success or failure, is kept for the process.
  static const sys::Result<const CurlAPI*> loaded = load();
  return loaded;
}

}  // namespace fenlo::provision
