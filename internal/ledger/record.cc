// The record's JSON form and the digest of written bytes.
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>

#include "internal/ledger/detail.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/text.h"

namespace fenlo::ledger {
namespace {

using Json = nlohmann::ordered_json;

// Both directions read this table, and the names are what lies on disk: rename one and records
// already written no longer decode. A new Kind needs a row too, or it is written as "unknown",
// which kindNamed refuses.
constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::kFile, "file"},
    {Kind::kAnchor, "anchor"},
    {Kind::kLink, "link"},
    {Kind::kUnitEnabled, "unit-enabled"},
    {Kind::kUnitStarted, "unit-started"},
    {Kind::kUnitMasked, "unit-masked"},
    {Kind::kKey, "key"},
    {Kind::kSection, "section"},
    {Kind::kPackage, "package"},
};

sys::Error bad(std::string_view why) { return sys::Error("ledger: record: " + std::string(why)); }

// A missing kind arrives here as an empty name, matches no row and is refused like a misspelt one.
sys::Result<Kind> kindNamed(const std::string& name) {
  for (const auto& [kind, known] : kKinds) {
    if (known == name) return kind;
  }
  return bad("unknown kind " + sys::Quote(name));
}

// A text field that may be left out (empty).
sys::Result<std::string> text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return bad(std::string(key) + " is not a text");
  return it->get<std::string>();
}

// A field left out gives the fallback, but one that is present must be a whole number of zero or
// more: -1, 1.5 and "7" are errors, not the fallback.
sys::Result<unsigned> number(const Json& j, const char* key, unsigned fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_number_unsigned()) return bad(std::string(key) + " is not a number");
  return it->get<unsigned>();
}

sys::Result<Entry> decodeEntry(const Json& j) {
  if (!j.is_object()) return bad("an entry is not an object");
  Entry e;
  e.kind = TRY(kindNamed(TRY(text(j, "kind"))));
  e.Target = TRY(text(j, "target"));
  // text gives an empty string for a missing field, so this catches both a missing and an empty
  // target.
  if (e.Target.empty()) return bad("an entry has no target");
  e.Written = TRY(text(j, "written"));
  e.Pending = TRY(text(j, "pending"));
  e.KeptCopy = TRY(text(j, "kept_copy"));
  e.KeptLink = TRY(text(j, "kept_link"));
  // JSON has no octal, so 0640 stands in the record as 416. The mask keeps the permission, set-id
  // and sticky bits and drops the file type.
  e.KeptMode = static_cast<mode_t>(TRY(number(j, "kept_mode", 0644)) & 07777);
  e.KeptUID = static_cast<uid_t>(TRY(number(j, "kept_uid", 0)));
  e.KeptGID = static_cast<gid_t>(TRY(number(j, "kept_gid", 0)));
  e.Stays = TRY(text(j, "stays"));
  return e;
}

}  // namespace

std::string_view detail::KindName(Kind kind) {
  for (const auto& [known, name] : kKinds) {
    if (known == kind) return name;
  }
  return "unknown";
}

std::string detail::EncodeRecord(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) {
    Json j;
    j["kind"] = KindName(e.kind);
    j["target"] = e.Target;
    // Leaving empty fields out loses nothing, since text reads a missing one back as empty.
    const auto put = [&j](const char* key, const std::string& value) {
      if (!value.empty()) j[key] = value;
    };
    put("written", e.Written);
    put("pending", e.Pending);
    put("kept_copy", e.KeptCopy);
    put("kept_link", e.KeptLink);
    // Mode and owner describe the kept copy, so they are written only with one; otherwise decoding
    // falls back to 0644 and 0:0, the defaults of Entry.
    if (!e.KeptCopy.empty()) {
      j["kept_mode"] = static_cast<unsigned>(e.KeptMode & 07777);
      j["kept_uid"] = static_cast<unsigned>(e.KeptUID);
      j["kept_gid"] = static_cast<unsigned>(e.KeptGID);
    }
    put("stays", e.Stays);
    list.push_back(std::move(j));
  }
  Json record;
  record["entries"] = std::move(list);
  return record.dump(2) + "\n";
}

sys::Result<std::vector<Entry>> detail::DecodeRecord(std::string_view record) {
  // Without exceptions a syntax error, or an empty record, comes back as a discarded value, which
  // the next line turns into an error.
  const Json j = Json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  auto list = j.find("entries");
  if (list == j.end() || !list->is_array()) return bad("entries is not a list");
  std::vector<Entry> entries;
  // One bad entry fails the whole record. Were it skipped, the next save would drop it and the
  // change could no longer be undone. The list's order is kept, as it tells oldest from newest.
  for (const Json& item : *list) entries.push_back(TRY(decodeEntry(item)));
  return entries;
}

std::string Digest(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &size, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the 32 bytes make 64 characters. Digests
    // are compared as plain text, so the case of the letters matters.
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace fenlo::ledger
