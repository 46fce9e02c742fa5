/*
 * Saves and loads the four identity strings as one JSON object in a given directory. Saving
 * renders the full text before it touches the file, then replaces the file in one step. Loading
 * turns a missing file into an empty identity and passes existing content to decodeIdentity, which
 * works on text alone.
 */
#include "internal/telemetry/identity.h"

#include <algorithm>
#include <nlohmann/json.hpp>


namespace fenlo::telemetry {
namespace {

std::string lower(std::string s) {
  // Takes unsigned char since std::tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

sys::Status SaveIdentity(sys::FileSystem& fs, const std::string& dir, const Identity& identity) {
  TRY(fs.MkdirAll(dir));
  // Keeps insertion order; the plain json type would sort the keys and put owner before role.
  nlohmann::ordered_json j;
  j["host"] = identity.Host;
  j["role"] = identity.Role;
  j["tenant"] = identity.Tenant;
  j["owner"] = identity.Owner;
  std::string text;
  // dump throws on strings that are not valid UTF-8; the file is then left as it was.
  try {
    text = j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return sys::Error(std::string("json: ") + e.what());
  }
  return fs.AtomicReplace(sys::JoinPath(dir, IdentityFileName), text, 0644);
}

sys::Result<Identity> LoadIdentity(sys::FileSystem& fs, const std::string& dir) {
  sys::Result<std::string> content = fs.ReadFile(sys::JoinPath(dir, IdentityFileName));
  if (!content) {
    if (content.error().Is(sys::ErrNotExist)) return Identity{};
    return std::move(content).error();
  }
  return decodeIdentity(*content);
}

sys::Result<Identity> decodeIdentity(std::string_view content) {
  nlohmann::json j = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return sys::Error("json: identity file is not valid JSON");
  if (!j.is_object()) return sys::Error("json: identity file is not a JSON object");
  Identity id;
  // Keys come in byte order, so with both "HOST" and "host" present the lower-case one is read
  // last and wins, unless it is null.
  for (const auto& [key, value] : j.items()) {
    std::string* field = nullptr;
    const std::string k = lower(key);
    if (k == "host") field = &id.Host;
    if (k == "role") field = &id.Role;
    if (k == "tenant") field = &id.Tenant;
    if (k == "owner") field = &id.Owner;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return sys::Error("json: identity field " + key + " is not a string");
    *field = value.get<std::string>();
  }
  return id;
}

}  // namespace fenlo::telemetry
