/*
 * Checks the hand-written DER reader against fixed expected values and, for time formats, against
 * OpenSSL reading the same bytes. Certificates are built and signed on the spot with a chosen
 * notAfter text, then passed to both readers as DER. A second test edits such a certificate byte
 * by byte to probe the outer structure, and a last one covers the clamping to the clock's range.
 * Failures are reduced to an empty optional, so the tests compare whether a reader refuses, not
 * which message it gives.
 */
#include "internal/certs/enddate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>

#include "internal/certs/certificate.h"
#include "internal/certs/ossl.h"

namespace fenlo::certs {
namespace {

// Selects the ASN.1 type of notAfter independently of its text, so the same digits can be tried
// under both: "250701100000Z" is a date in 2025 as UTCTime but in 2507 as GeneralizedTime.
enum class TimeType { kUTC, kGeneralized };

// A signed certificate whose notAfter holds `text` verbatim, in DER. OpenSSL
// writes the text without checking it, so malformed times can be made too.
std::string certificateDER(TimeType type, const std::string& text, long version = X509_VERSION_3) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), version);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("when"), -1, -1, 0);
  // Issuer and subject are equal because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20240101000000Z");
  ASN1_TIME* notAfter = X509_getm_notAfter(cert.get());
  // A valid time comes first because this call also sets the ASN.1 type. ASN1_STRING_set then
  // swaps the bytes and keeps that type; passing a malformed text here directly would be refused.
  ASN1_TIME_set_string(notAfter, type == TimeType::kUTC ? "250101000000Z" : "20250101000000Z");
  ASN1_STRING_set(notAfter, text.data(), static_cast<int>(text.size()));
  X509_set_pubkey(cert.get(), key.get());
  // Comes after all fields are set, since the signature covers them. Ed25519 takes no separate
  // digest, hence the null.
  X509_sign(cert.get(), key.get(), nullptr);
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself and the caller must release it with
  // OPENSSL_free. A negative result becomes an empty string.
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// What OpenSSL makes of the same bytes, for comparison.
std::optional<int64_t> opensslNotAfter(const std::string& der) {
  // A certificate that does not parse and one whose date is unreadable both count as refused.
  sys::Result<Certificate> cert = Certificate::ParseDER(der);
  if (!cert) return std::nullopt;
  sys::Result<int64_t> end = cert->NotAfterUnix();
  return end ? std::optional<int64_t>(*end) : std::nullopt;
}

std::optional<int64_t> ours(const std::string& der) {
  sys::Result<int64_t> end = ReadNotAfter(der);
  return end ? std::optional<int64_t>(*end) : std::nullopt;
}

// An empty `want` means that both readers must refuse. For offsets, 12:00 at +0200 and 08:30 at
// -0130 are both 10:00 UTC, so they share the value 1751364000. In "2507011000000Z" the seconds
// take "00", and the remaining "0Z" is no zone.
TEST(ReadNotAfterTest, EveryTimeFormAgreesWithOpenSSL) {
  const auto utc = TimeType::kUTC;
  const auto gen = TimeType::kGeneralized;
  struct Case {
    std::string name;
    TimeType type;
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"UTCTime", utc, "250701100000Z", 1751364000},
      {"UTCTime without seconds", utc, "2507011000Z", 1751364000},
      {"two-digit 50 is 1950", utc, "500101000000Z", -631152000},
      {"two-digit 49 is 2049", utc, "491231235959Z", 2524607999},
      {"GeneralizedTime", gen, "20500101000000Z", 2524608000},
      {"fraction of a second", gen, "20250701100000.123Z", 1751364000},
      {"offset ahead of UTC", utc, "250701120000+0200", 1751364000},
      {"offset behind UTC", gen, "20250701083000-0130", 1751364000},
      {"leap day", utc, "240229000000Z", 1709164800},
      {"end of year 9999", gen, "99991231235959Z", 253402300799},
      {"29 February off a leap year", utc, "230229000000Z", std::nullopt},
      {"31 April", utc, "250431000000Z", std::nullopt},
      {"no zone", utc, "250701100000", std::nullopt},
      {"fraction in UTCTime", utc, "250701100000.5Z", std::nullopt},
      {"fraction without digits", gen, "20250701100000.Z", std::nullopt},
      {"fraction without zone", gen, "20250701100000.5", std::nullopt},
      {"offset beyond 12 hours", utc, "250701100000+1300", std::nullopt},
      {"short offset", utc, "250701100000+020", std::nullopt},
      {"minute 60", utc, "250701106000Z", std::nullopt},
      {"second 60", utc, "250701100060Z", std::nullopt},
      {"odd digit before the zone", utc, "2507011000000Z", std::nullopt},
      {"letter among the digits", utc, "25O701100000Z", std::nullopt},
      {"GeneralizedTime without seconds", gen, "250701100000Z", 16946841600},  // 2507-01-10
      {"GeneralizedTime without minutes", gen, "2025070110Z", std::nullopt},
      {"empty", utc, "", std::nullopt},
  };
  // Each reader is compared with `want` rather than with the other, so a mistake shared by both
  // still fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = certificateDER(c.type, c.text);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(ours(der), c.want);
    EXPECT_EQ(opensslNotAfter(der), c.want);
  }
}

// Each accepted case carries the same notAfter, so one expected value serves them all; the others
// change one thing about the outer structure.
TEST(ReadNotAfterTest, ReadsTheOuterStructureStrictly) {
  const std::string v3 = certificateDER(TimeType::kUTC, "250701100000Z");
  ASSERT_EQ(static_cast<uint8_t>(v3[0]), 0x30);
  // Tag and first length byte make 2; in the long form the low seven bits give the number of
  // further length bytes. A length byte of 0x81 makes the header 3 bytes, 0x82 makes it 4.
  const size_t header = 2 + (static_cast<uint8_t>(v3[1]) & 0x80 ? static_cast<uint8_t>(v3[1]) & 0x7f : 0);
  const std::string body = v3.substr(header);
  // The helper below writes a two-byte length, and one case appends two more bytes to the body, so
  // the sum must stay within 0xffff.
  ASSERT_LT(body.size() + 2, 0x10000u);
  // An outer sequence around `content`, its length in two bytes.
  const auto sequence = [](const std::string& content) {
    // The length goes high byte first: 200 bytes of content give 30 82 00 c8, whose leading zero
    // is the redundant byte that must be tolerated.
    return std::string("\x30\x82", 2) + static_cast<char>(content.size() >> 8) + static_cast<char>(content.size() & 0xff) +
           content;
  };
  std::string wrongSignatureTag = v3;
  // The signature is the last element. Its 65 content bytes follow one tag and one length byte, so
  // stepping back 65 + 2 from the end lands on the tag. 0x04 is an OCTET STRING.
  wrongSignatureTag[v3.size() - 65 - 2] = 0x04;  // Ed25519: a 64-byte signature in a BIT STRING of 65
  struct Case {
    std::string name;
    std::string der;
    bool ok;
  } cases[] = {
      {"version 3", v3, true},
      {"version 1 has no version field", certificateDER(TimeType::kUTC, "250701100000Z", X509_VERSION_1), true},
      {"bytes after the certificate", v3 + "trailing", true},
      {"length in more bytes than needed", sequence(body), true},
      {"indefinite length", std::string("\x30\x80", 2) + body + std::string(2, '\0'), false},
      {"an element after the signature", sequence(body + std::string("\x05\x00", 2)), false},
      {"signature not a bit string", wrongSignatureTag, false},
      {"not a sequence", "\x31" + v3.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ours(c.der), c.ok ? std::optional<int64_t>(1751364000) : std::nullopt);
  }
  // Every shorter prefix is refused, whatever byte it stops at.
  for (size_t n = 0; n < v3.size(); ++n) {
    // The outer length promises more bytes than a prefix has, so the first element already fails.
    // Prefixes of 0 and 1 bytes lack even a tag and length.
    ASSERT_FALSE(ours(v3.substr(0, n))) << "prefix of " << n << " bytes";
  }
}

// The first value is the end of year 9999 and the second the start of year 1, both outside what
// the clock can hold. The third lies within it and must convert exactly.
TEST(ClockTimeFromUnixTest, ClampsToTheClocksRange) {
  EXPECT_EQ(ClockTimeFromUnix(253402300799), sys::TimePoint::max());
  EXPECT_EQ(ClockTimeFromUnix(-62135596800), sys::TimePoint::min());
  EXPECT_EQ(ClockTimeFromUnix(1751364000), std::chrono::system_clock::from_time_t(1751364000));
}

}  // namespace
}  // namespace fenlo::certs
