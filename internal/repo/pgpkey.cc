#include "internal/repo/pgpkey.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "internal/certs/pem.h"
#include "internal/sys/text.h"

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
sys::Result<PrimaryKey> primaryKey(std::string_view body) {
  if (body.empty()) return refused("empty public-key packet");
  const int version = static_cast<unsigned char>(body[0]);
  if (version != 4) return refused(fmt::format("key version {} is not supported", version));
  if (body.size() < 7) return refused("truncated public-key packet");
  return PrimaryKey{version, std::string(body)};
}

}  // namespace

sys::Result<std::vector<PrimaryKey>> ParsePublicKey(std::string_view armoured) {
  const std::string bytes = TRY(dearmour(armoured));
  std::string_view in = bytes;
  std::vector<PrimaryKey> keys;
  std::vector<int> userIDs;  // per key
  while (!in.empty()) {
    const Packet p = TRY(nextPacket(in));
    if (keys.empty() && p.tag != kPublicKey) return refused("the first packet is not a public key");
    switch (p.tag) {
      case kPublicKey:
        keys.push_back(TRY(primaryKey(p.body)));
        userIDs.push_back(0);
        break;
      case kUserID:
        ++userIDs.back();
        break;
      case kSignature:
      case kTrust:
      case kPublicSubkey:
      case kUserAttribute:
        break;
      default:
        return refused(fmt::format("a packet of type {} in a public key", p.tag));
    }
  }
  if (keys.empty()) return refused("no key in the armoured block");
  for (int n : userIDs) {
    if (n == 0) return refused("a key without a user ID");
  }
  return keys;
}

}  // namespace fenlo::repo
