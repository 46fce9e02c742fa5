#include <fmt/format.h>

#include "internal/provision/http.h"
#include "internal/repo/pgpkey.h"
#include "internal/repo/repo.h"

namespace fenlo::repo {

sys::Result<std::string> fetchKeyFromURL(const sys::Context& ctx, const std::string& url,
                                         const std::string& systemRootsFile) {
  // A plain client of its own: the registry is public, so no client
  // certificate, and the environment's proxy applies as for any download.
  provision::HTTPClient client;
  client.timeout = std::chrono::seconds(20);
  client.systemRootsFile = systemRootsFile;
  sys::Result<provision::HTTPResponse> resp =
      client.Do(ctx, provision::HTTPRequest{"GET", url, {}, std::nullopt}, {MaxKeyBytes, 0});
  if (!resp) return std::move(resp).error();
  if (resp->status != 200) return sys::Error(fmt::format("fetch key from {}: status {}", url, resp->status));
  // The download stops at the cap; what came is the start of something
  // longer, never a key to keep.
  if (resp->truncated) {
    return sys::Error(fmt::format("fetch key from {}: the answer is longer than {} bytes", url, MaxKeyBytes));
  }
  return std::move(resp->body);
}

}  // namespace fenlo::repo
