#include "internal/repo/pgpkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/certs/pem.h"
#include "tests/support/pgpkeys.h"

namespace fenlo::repo {
namespace {

using namespace std::string_literals;
using testing::kPGPKey;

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

// Bytes armoured as a public key block, without the optional checksum.
std::string armour(const std::string& bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  b64.resize(n);
  return "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + b64 + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
}

TEST(ParsePublicKeyTest, AcceptsWholeKeysInEveryPacketFraming) {
  const std::string bytes = keyBytes();
  const std::string keyPacket = bytes.substr(2, 51), rest = bytes.substr(53);
  struct Case {
    std::string name, text;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::vector<std::string>> fprs = KeyFingerprints(c.text);
    ASSERT_TRUE(fprs) << fprs.error().text();
    EXPECT_EQ(*fprs, std::vector<std::string>{testing::kPGPKeyFingerprint});
  }
  EXPECT_EQ(*KeyFingerprints(testing::kPGPTwoKeys),
            (std::vector<std::string>{testing::kPGPKeyFingerprint, testing::kPGPSecondFingerprint}));
}

TEST(ParsePublicKeyTest, RefusesAnythingButAWholeKey) {
  const std::string bytes = keyBytes();
  const std::string begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
  std::string badSum = kPGPKey;
  badSum.replace(badSum.find("=YL6R"), 5, "=YL6S");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Result<std::vector<PrimaryKey>> keys = ParsePublicKey(c.text);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "not an OpenPGP public key: " + c.why);
    EXPECT_TRUE(keys.error().Is(ErrNotAKey));
  }
}

}  // namespace
}  // namespace fenlo::repo
