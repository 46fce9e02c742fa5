#include "internal/repo/pgpkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "internal/certs/pem.h"
#include "internal/sys/timetext.h"
#include "tests/support/fakes.h"
#include "tests/support/pgpkeys.h"

namespace fenlo::repo {
namespace {

using namespace std::string_literals;
using std::chrono::hours;
using testing::kPGPKey;

// Keys are judged on the fake clock's day unless a case says otherwise.
const sys::TimePoint kNow = testing::FakeClock::DefaultStart();

// kPGPKey's packets: the public key (old format, one-octet length 51), the
// user ID (33) and its self-signature (144).
std::string keyBytes() {
  std::string body;
  for (std::string_view line : {"mDMEayH9ZhYJKwYBBAHaRw8BAQdAPVgmmqFFK2ReVIBhm9o/Rft7vKv5yu5GsqaD",
                                "Ga9bRC+0IUZlbmxvIFVuaXQgVGVzdCA8dW5pdEBmZW5sby50ZXN0PoiQBBMWCAA4",
                                "FiEEx+TJ1P0qVGtDjAfFZp1/WFDOrDEFAmsh/WYCGwMFCwkIBwIGFQoJCAsCBBYC",
                                "AwECHgECF4AACgkQZp1/WFDOrDEYrwEA3pO48+I5TopA+6Zz+ShtB4EvY2TJqo+n",
                                "YB+tMHWFMrYA/2OM/ByKNUZ/rhmMH9L4oHLeyhY7zuQDi+ZapyHYrBkF"}) {
    body += line;
  }
  return *certs::DecodeBase64(body);
}

// kPGPKey's packets whole, header included, and when its key was made (the
// self-signature was made at the same second).
struct KeyParts {
  std::string key, userID, selfSig;
  uint32_t created = 0;
};
KeyParts keyParts() {
  const std::string bytes = keyBytes();
  KeyParts parts{bytes.substr(0, 53), bytes.substr(53, 35), bytes.substr(88)};
  for (int i = 3; i < 7; ++i) parts.created = (parts.created << 8) | static_cast<unsigned char>(bytes[i]);
  return parts;
}

sys::TimePoint at(uint32_t seconds) { return sys::TimePoint(std::chrono::seconds(seconds)); }

// Bytes armoured as a public key block, without the optional checksum.
std::string armour(const std::string& bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  b64.resize(n);
  return "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + b64 + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A packet in the new format, with a one- or five-octet length.
std::string packet(int tag, const std::string& body) {
  const std::string header(1, static_cast<char>(0xC0 | tag));
  if (body.size() < 192) return header + static_cast<char>(body.size()) + body;
  return header + "\xFF" + be32(static_cast<uint32_t>(body.size())) + body;
}

// A version 4 signature of the given type whose hashed area says when it
// was made (the first subpacket) and, when given, the key's expiration time
// and any more subpackets; the signature value is a placeholder, as nothing
// verifies it.
std::string signature(int type, uint32_t created, std::optional<uint32_t> keyExpiration = std::nullopt,
                      const std::string& more = "") {
  std::string hashed = "\x05\x02"s + be32(created);
  if (keyExpiration) hashed += "\x05\x09"s + be32(*keyExpiration);
  hashed += more;
  const std::string body = "\x04"s + static_cast<char>(type) + "\x16\x08"s + static_cast<char>(hashed.size() >> 8) +
                           static_cast<char>(hashed.size()) + hashed + "\x00\x00\xAB\xCD"s + std::string(66, 's');
  return packet(2, body);
}

TEST(ParsePublicKeyTest, AcceptsWholeKeysInEveryPacketFraming) {
  const std::string bytes = keyBytes();
  const std::string keyPacket = bytes.substr(2, 51), rest = bytes.substr(53);
  struct Case {
    std::string name, text, fingerprint = testing::kPGPKeyFingerprint;
  } cases[] = {
      {"as gpg exports it", kPGPKey},
      {"CR LF lines, blanks around, a header", "\r\n  " + std::string("-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n") +
                                                   "Comment: fleet registry\r\n\r\n" +
                                                   kPGPKey.substr(kPGPKey.find("\n\n") + 2) + "\n\n"},
      {"no checksum line", armour(bytes)},
      {"old format, two-octet length", armour("\x99\x00\x33"s + keyPacket + rest)},
      {"new format, one-octet length", armour("\xC6\x33" + keyPacket + rest)},
      // No packet of the key is long enough for it: a second, long user ID.
      {"new format, two-octet length", armour(bytes + "\xCD\xC0\x08"s + std::string(200, 'u'))},
      {"new format, five-octet length", armour("\xC6\xFF\x00\x00\x00\x33"s + keyPacket + rest)},
      {"a user ID of exactly the bound", armour(bytes + packet(13, std::string(MaxUserIDBytes, 'u')))},
      {"with a subkey, as gpg makes one", testing::kPGPKeyWithSubkey, testing::kPGPKeyWithSubkeyFingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::string> fpr = KeyFingerprint(c.text, kNow);
    ASSERT_TRUE(fpr) << fpr.error().text();
    EXPECT_EQ(*fpr, c.fingerprint);
  }
  sys::Result<PublicKey> withSubkey = ParsePublicKey(testing::kPGPKeyWithSubkey, kNow);
  ASSERT_TRUE(withSubkey);
  EXPECT_EQ(withSubkey->subkeys, 1u);
  EXPECT_FALSE(withSubkey->expires);
}

TEST(ParsePublicKeyTest, RefusesAnythingButAWholeKey) {
  const std::string bytes = keyBytes();
  const std::string begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
  std::string badSum = kPGPKey;
  badSum.replace(badSum.find("=YL6R"), 5, "=YL6S");
  const std::string huge = armour(bytes + packet(17, std::string(MaxKeyBytes, 'a')));
  const KeyParts k = keyParts();
  struct Case {
    std::string name, text, why;
  } cases[] = {
      {"empty", "", "the text does not start with an armoured public key block"},
      {"an HTML page", "<html><body>502 Bad Gateway</body></html>",
       "the text does not start with an armoured public key block"},
      {"bare Base64", std::string(4096, 'Q'), "the text does not start with an armoured public key block"},
      {"a key behind padding", std::string(1000, 'x') + "\n" + kPGPKey,
       "the text does not start with an armoured public key block"},
      {"a private key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nAAAA\n-----END PGP PRIVATE KEY BLOCK-----\n",
       "the text does not start with an armoured public key block"},
      {"cut before the end line", kPGPKey.substr(0, kPGPKey.size() / 2), "the armoured block has no end line"},
      {"text after the block", kPGPKey + "<html>", "text after the armoured block"},
      {"header without blank line", begin + "mDMEayH9\n-----END PGP PUBLIC KEY BLOCK-----\n",
       "no blank line after the armour headers"},
      {"checksum mismatch", badSum, "armour checksum mismatch"},
      {"not Base64", begin + "\n%%%%\n-----END PGP PUBLIC KEY BLOCK-----\n", "the armoured block is not Base64"},
      {"more than the cap", huge, std::to_string(huge.size()) + " bytes, more than the 1048576 a key may take"},
      {"no packets", armour(""), "no key in the armoured block"},
      {"user ID first", armour(bytes.substr(53)), "the first packet is not a public key"},
      {"key without user ID", armour(bytes.substr(0, 53)), "a key without a user ID"},
      {"truncated packet", armour(bytes.substr(0, bytes.size() - 1)), "truncated packet"},
      {"not a packet header", armour(bytes + "\x01"), "bad packet header"},
      {"a secret key packet after it", armour(bytes + "\xC5\x01\x04"), "a packet of type 5 in a public key"},
      {"a literal data packet after it", armour(bytes + "\xCB\x01x"), "a packet of type 11 in a public key"},
      {"partial length", armour(bytes + "\xCD\xE1xx"), "partial packet length in a key"},
      {"indeterminate length", armour(bytes + "\xB7xx"), "indeterminate packet length in a key"},
      {"version 3 key", armour("\x98\x07\x03\x00\x00\x00\x00\x00\x01"s + bytes.substr(53)),
       "key version 3 is not supported"},
      {"short version 4 key", armour("\x98\x03\x04\x00\x00"s + bytes.substr(53)), "truncated public-key packet"},
      {"version 5 signature", armour(bytes + packet(2, "\x05\x13\x16\x08\x00\x00"s)),
       "signature version 5 is not supported"},
      {"signature shorter than its header", armour(bytes + packet(2, "\x04\x13\x16"s)), "truncated signature packet"},
      {"hashed area longer than the signature", armour(bytes + packet(2, "\x04\x13\x16\x08\x01\x00"s)),
       "truncated signature packet"},
      {"subpacket longer than its area", armour(k.key + k.userID + signature(0x13, k.created, {}, "\x09\x09"s)),
       "malformed signature subpacket"},
      {"empty subpacket", armour(k.key + k.userID + signature(0x13, k.created, {}, "\x00"s)),
       "malformed signature subpacket"},
      {"expiration subpacket of 3 octets", armour(k.key + k.userID + signature(0x13, k.created, {}, "\x04\x09xyz"s)),
       "malformed signature subpacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<PublicKey> key = ParsePublicKey(c.text, kNow);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "not an OpenPGP public key: " + c.why);
    EXPECT_TRUE(key.error().Is(ErrNotAKey));
  }
}

// A key that is one, but not one the fleet's repository may rest on.
TEST(ParsePublicKeyTest, RefusesKeysThatMayNotBeUsed) {
  const KeyParts k = keyParts();
  struct Case {
    std::string name, text, why;
  } cases[] = {
      {"two primary keys", testing::kPGPTwoKeys, "a second primary key in the block; a repository key is one key"},
      {"expired, as gpg made it", testing::kPGPExpiredKey, "the key expired at 2020-01-02T00:00:00Z"},
      {"revoked, as gpg made it", testing::kPGPRevokedKey, "the key is revoked"},
      {"a user ID one byte over the bound",
       armour(k.key + k.userID + k.selfSig + packet(13, std::string(MaxUserIDBytes + 1, 'u'))),
       "a user ID of 4097 bytes, more than 4096"},
      {"a 300 KB user ID", armour(k.key + k.userID + k.selfSig + packet(13, std::string(300000, 'u'))),
       "a user ID of 300000 bytes, more than 4096"},
      {"a revocation after the user ID",
       armour(k.key + k.userID + k.selfSig + signature(0x20, k.created + 10)), "the key is revoked"},
      {"expiry in a direct-key signature",
       armour(k.key + signature(0x1F, k.created + 10, 3600) + k.userID + k.selfSig + packet(14, k.key.substr(2))),
       "the key expired at " + sys::FormatRFC3339(at(k.created + 3600))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<PublicKey> key = ParsePublicKey(c.text, at(k.created) + hours(24 * 365));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "not a usable repository key: " + c.why);
    EXPECT_TRUE(key.error().Is(ErrNotAKey));
  }
}

// The newest self-signature says when the key expires: a renewal made later
// wins over the first, whichever way it goes; a subkey's own signatures and
// revocation do not count for the key.
TEST(ParsePublicKeyTest, ExpiryIsTheNewestSelfSignaturesAtTheGivenTime) {
  const KeyParts k = keyParts();
  const std::string day = signature(0x13, k.created + 1, 86400);
  const std::string subkey = packet(14, k.key.substr(2));
  struct Case {
    std::string name, bytes;
    uint32_t after;                   // seconds after the key's creation
    std::optional<uint32_t> expires;  // seconds after the key's creation; none: never
    bool usable;
  } cases[] = {
      {"no expiry", k.key + k.userID + k.selfSig, 100 * 86400, std::nullopt, true},
      {"a day, an hour in", k.key + k.userID + k.selfSig + day, 3600, 86400, true},
      {"a day, a second before its end", k.key + k.userID + k.selfSig + day, 86399, 86400, true},
      {"a day, at its end", k.key + k.userID + k.selfSig + day, 86400, 86400, false},
      {"renewed for a year", k.key + k.userID + day + signature(0x13, k.created + 2, 365 * 86400), 2 * 86400,
       365 * 86400, true},
      {"renewed without end", k.key + k.userID + day + signature(0x10, k.created + 2), 1000 * 86400, std::nullopt,
       true},
      {"the older signature last in the block", k.key + k.userID + signature(0x13, k.created + 2) + day, 2 * 86400,
       std::nullopt, true},
      {"a subkey's expiry and revocation",
       k.key + k.userID + k.selfSig + subkey + signature(0x18, k.created + 5, 60) + signature(0x28, k.created + 6),
       2 * 86400, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<PublicKey> key = ParsePublicKey(armour(c.bytes), at(k.created + c.after));
    if (!c.usable) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().text(),
                "not a usable repository key: the key expired at " + sys::FormatRFC3339(at(k.created + *c.expires)));
      continue;
    }
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->created, at(k.created));
    EXPECT_EQ(key->expires, c.expires ? std::optional(at(k.created + *c.expires)) : std::nullopt);
  }
  // gpg's expired key, judged before it expired.
  sys::Result<PublicKey> young = ParsePublicKey(testing::kPGPExpiredKey, *sys::ParseRFC3339("2020-01-01T12:00:00Z"));
  ASSERT_TRUE(young) << young.error().text();
  EXPECT_EQ(young->expires, *sys::ParseRFC3339("2020-01-02T00:00:00Z"));
}

}  // namespace
}  // namespace fenlo::repo
