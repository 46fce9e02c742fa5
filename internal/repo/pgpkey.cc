#include "internal/repo/pgpkey.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "internal/certs/pem.h"
#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::repo {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";

// Packet tags a transferable public key may hold.
enum Tag : int { kSignature = 2, kPublicKey = 6, kTrust = 12, kUserID = 13, kPublicSubkey = 14, kUserAttribute = 17 };

sys::Error refused(std::string_view why) {
  return sys::Error(fmt::format("not an OpenPGP public key: {}", why), ErrNotAKey);
}

// The armour's optional checksum (CRC-24 of the decoded bytes).
uint32_t crc24(std::string_view data) {
  uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// The decoded bytes of the one armoured block that is the whole text.
sys::Result<std::string> dearmour(std::string_view text) {
  std::vector<std::string_view> lines = sys::Split(sys::TrimSpace(text), '\n');
  for (std::string_view& line : lines) line = sys::TrimSpace(line);  // CR LF line ends too
  size_t i = 0;
  if (lines[i++] != kBegin) return refused("the text does not start with an armoured public key block");
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (lines[i].find(": ") == std::string_view::npos) return refused("no blank line after the armour headers");
  }
  ++i;  // the blank line
  std::string body;
  for (; i < lines.size() && !lines[i].starts_with('=') && !lines[i].starts_with("-----"); ++i) body += lines[i];
  std::optional<std::string> checksum;
  if (i < lines.size() && lines[i].starts_with('=')) {
    checksum = certs::DecodeBase64(lines[i].substr(1));
    if (!checksum || checksum->size() != 3) return refused("bad armour checksum line");
    ++i;
  }
  if (i >= lines.size() || lines[i] != kEnd) return refused("the armoured block has no end line");
  if (i + 1 != lines.size()) return refused("text after the armoured block");
  std::optional<std::string> bytes = certs::DecodeBase64(body);
  if (!bytes) return refused("the armoured block is not Base64");
  if (checksum) {
    const auto* c = reinterpret_cast<const unsigned char*>(checksum->data());
    if (crc24(*bytes) != ((uint32_t{c[0]} << 16) | (uint32_t{c[1]} << 8) | c[2])) {
      return refused("armour checksum mismatch");
    }
  }
  return std::move(*bytes);
}

struct Packet {
  int tag = 0;
  std::string_view body;
};

uint32_t bigEndian(std::string_view bytes) {
  uint32_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// The packet at the front of `in`, which moves past it. Partial and
// indeterminate lengths are for data packets, never for a key's.
sys::Result<Packet> nextPacket(std::string_view& in) {
  const auto take = [&in](size_t n) -> std::optional<std::string_view> {
    if (in.size() < n) return std::nullopt;
    std::string_view head = in.substr(0, n);
    in.remove_prefix(n);
    return head;
  };
  const auto first = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  if ((first & 0x80) == 0) return refused("bad packet header");
  Packet p;
  std::optional<std::string_view> len;
  if ((first & 0x40) != 0) {  // new format
    p.tag = first & 0x3F;
    std::optional<std::string_view> o = take(1);
    if (!o) return refused("truncated packet header");
    const auto l0 = static_cast<unsigned char>((*o)[0]);
    if (l0 < 192) {
      len = o;
    } else if (l0 < 224) {
      std::optional<std::string_view> l1 = take(1);
      if (!l1) return refused("truncated packet header");
      const uint32_t n = ((l0 - 192) << 8) + static_cast<unsigned char>((*l1)[0]) + 192;
      std::optional<std::string_view> b = take(n);
      if (!b) return refused("truncated packet");
      p.body = *b;
      return p;
    } else if (l0 == 255) {
      len = take(4);
    } else {
      return refused("partial packet length in a key");
    }
  } else {  // old format
    p.tag = (first >> 2) & 0x0F;
    const int lengthType = first & 0x03;
    if (lengthType == 3) return refused("indeterminate packet length in a key");
    len = take(size_t{1} << lengthType);
  }
  if (!len) return refused("truncated packet header");
  std::optional<std::string_view> b = take(bigEndian(*len));
  if (!b) return refused("truncated packet");
  p.body = *b;
  return p;
}

// A primary key's packet: version 4 (version, creation time, algorithm,
// key material), the one gpg, pacman-key and apt all read today.
sys::Result<PublicKey> primaryKey(std::string_view body) {
  if (body.empty()) return refused("empty public-key packet");
  const int version = static_cast<unsigned char>(body[0]);
  if (version != 4) return refused(fmt::format("key version {} is not supported", version));
  if (body.size() < 7) return refused("truncated public-key packet");
  PublicKey key;
  key.version = version;
  key.packet = std::string(body);
  key.created = sys::TimePoint(std::chrono::seconds(bigEndian(body.substr(1, 4))));
  return key;
}

// Signature types, and the subpackets read of a signature's hashed area
// (the unhashed one is anyone's to change).
enum SigType : int { kCertGeneric = 0x10, kCertPositive = 0x13, kDirectKey = 0x1F, kKeyRevocation = 0x20 };
enum Subpacket : int { kCreationTime = 2, kKeyExpirationTime = 9 };

struct Signature {
  int type = 0;
  std::optional<uint32_t> created;
  std::optional<uint32_t> keyExpiration;  // seconds after the key's creation; 0: never
};

// The hashed subpackets of a version 4 signature: each a length (one, two
// or five octets), a type (its top bit marks it critical) and its data.
sys::Status readSubpackets(std::string_view area, Signature& sig) {
  while (!area.empty()) {
    const auto l0 = static_cast<unsigned char>(area[0]);
    size_t header = 1, length = l0;
    if (l0 >= 255) {
      header = 5;
      if (area.size() < header) return refused("malformed signature subpacket");
      length = bigEndian(area.substr(1, 4));
    } else if (l0 >= 192) {
      header = 2;
      if (area.size() < header) return refused("malformed signature subpacket");
      length = ((l0 - 192) << 8) + static_cast<unsigned char>(area[1]) + 192;
    }
    if (length == 0 || area.size() - header < length) return refused("malformed signature subpacket");
    const std::string_view data = area.substr(header + 1, length - 1);
    const int type = static_cast<unsigned char>(area[header]) & 0x7F;
    if ((type == kCreationTime || type == kKeyExpirationTime) && data.size() != 4) {
      return refused("malformed signature subpacket");
    }
    if (type == kCreationTime) sig.created = bigEndian(data);
    if (type == kKeyExpirationTime) sig.keyExpiration = bigEndian(data);
    area.remove_prefix(header + length);
  }
  return sys::Ok();
}

// Version 3 (type after a length octet, no subpackets) and version 4 (type,
// algorithms, the hashed area); the others belong to other key versions.
sys::Result<Signature> signature(std::string_view body) {
  if (body.empty()) return refused("empty signature packet");
  Signature sig;
  const int version = static_cast<unsigned char>(body[0]);
  if (version == 3) {
    if (body.size() < 7) return refused("truncated signature packet");
    sig.type = static_cast<unsigned char>(body[2]);
    sig.created = bigEndian(body.substr(3, 4));
    return sig;
  }
  if (version != 4) return refused(fmt::format("signature version {} is not supported", version));
  if (body.size() < 6) return refused("truncated signature packet");
  sig.type = static_cast<unsigned char>(body[1]);
  const size_t hashed = bigEndian(body.substr(4, 2));
  if (body.size() - 6 < hashed) return refused("truncated signature packet");
  TRY(readSubpackets(body.substr(6, hashed), sig));
  return sig;
}

// Where in the block a packet stands: what a signature there is about.
enum class Part { kKey, kUserID, kOther };

sys::Error unusable(std::string_view why) {
  return sys::Error(fmt::format("not a usable repository key: {}", why), ErrNotAKey);
}

// The packets of one key, in order; what they say of the key is gathered in
// the key and the newest self-signature.
class keyReader {
 public:
  sys::Status add(const Packet& p) {
    if (!key_ && p.tag != kPublicKey) return refused("the first packet is not a public key");
    switch (p.tag) {
      case kPublicKey:
        if (key_) return unusable("a second primary key in the block; a repository key is one key");
        key_ = TRY(primaryKey(p.body));
        part_ = Part::kKey;
        return sys::Ok();
      case kUserID:
        if (p.body.size() > MaxUserIDBytes) {
          return unusable(fmt::format("a user ID of {} bytes, more than {}", p.body.size(), MaxUserIDBytes));
        }
        ++userIDs_;
        part_ = Part::kUserID;
        return sys::Ok();
      case kUserAttribute:
        part_ = Part::kOther;
        return sys::Ok();
      case kPublicSubkey:
        ++key_->subkeys;
        part_ = Part::kOther;
        return sys::Ok();
      case kSignature:
        addSignature(TRY(signature(p.body)));
        return sys::Ok();
      case kTrust:
        return sys::Ok();
      default:
        return refused(fmt::format("a packet of type {} in a public key", p.tag));
    }
  }

  sys::Result<PublicKey> finish(sys::TimePoint now) {
    if (!key_) return refused("no key in the armoured block");
    if (userIDs_ == 0) return refused("a key without a user ID");
    if (revoked_) return unusable("the key is revoked");
    if (newest_ && newest_->keyExpiration.value_or(0) != 0) {
      key_->expires = key_->created + std::chrono::seconds(*newest_->keyExpiration);
      if (*key_->expires <= now) return unusable("the key expired at " + sys::FormatRFC3339(*key_->expires));
    }
    return std::move(*key_);
  }

 private:
  void addSignature(const Signature& sig) {
    if (sig.type == kKeyRevocation) revoked_ = true;
    const bool aboutKey = (part_ == Part::kKey && sig.type == kDirectKey) ||
                          (part_ == Part::kUserID && sig.type >= kCertGeneric && sig.type <= kCertPositive);
    // The later of two at the same second: gpg appends a new one.
    if (aboutKey && (!newest_ || sig.created.value_or(0) >= newest_->created.value_or(0))) newest_ = sig;
  }

  std::optional<PublicKey> key_;
  Part part_ = Part::kKey;
  size_t userIDs_ = 0;
  bool revoked_ = false;
  std::optional<Signature> newest_;
};

}  // namespace

sys::Result<PublicKey> ParsePublicKey(std::string_view armoured, sys::TimePoint now) {
  if (armoured.size() > MaxKeyBytes) {
    return refused(fmt::format("{} bytes, more than the {} a key may take", armoured.size(), MaxKeyBytes));
  }
  const std::string bytes = TRY(dearmour(armoured));
  std::string_view in = bytes;
  keyReader reader;
  while (!in.empty()) TRY(reader.add(TRY(nextPacket(in))));
  return reader.finish(now);
}

}  // namespace fenlo::repo
