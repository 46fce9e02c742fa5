/*
 * Pins the wire format from both sides: the exact bytes of encoded requests, and the values or
 * error texts that come from decoding. Bodies are inline literals, so no server or file is
 * involved. The decoding tests cover what is tolerated first, then what is refused, and last the
 * small error body with its own rules.
 */
#include <gtest/gtest.h>

#include "internal/provision/client.h"
#include "internal/provision/wire.h"

namespace fenlo::provision {
namespace {

using std::chrono::seconds;

// Builds an expected instant from Unix seconds plus a fraction in nanoseconds, so half a second is
// 500000000.
sys::TimePoint at(long long unixSeconds, long long nanos = 0) {
  return sys::TimePoint(seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

TEST(WireEncode, CompactKeysInOrderEveryKeyPresent) {
  EXPECT_EQ(encodeJSON(EnrolRequest{"m-1", "", "tok\"en"}),
            R"({"machine_id":"m-1","role_hint":"","claim_token":"tok\"en"})");
  // The line feeds in the CSR must come out as the two characters \n, which is what the raw
  // literal holds.
  EXPECT_EQ(encodeJSON(SignTLSServerRequest{"-----BEGIN X-----\nAA==\n", {}}),
            R"({"csr":"-----BEGIN X-----\nAA==\n","sans":null})");
  // The names are given out of alphabetical order to show that encoding does not sort them.
  EXPECT_EQ(encodeJSON(SignTLSServerRequest{"c", {"b.example", "a.example"}}),
            R"({"csr":"c","sans":["b.example","a.example"]})");
  EXPECT_EQ(encodeJSON(SignTLSClientRequest{""}), R"({"csr":""})");
  // Invalid UTF-8 is replaced rather than failing the request.
  EXPECT_EQ(encodeJSON(SignTLSClientRequest{"a\xff"}), "{\"csr\":\"a\xef\xbf\xbd\"}");
}

TEST(WireDecode, LenientKeysNullsAndUnknowns) {
  // Mixes the tolerated cases at both levels: odd letter case, null, unknown keys with scalar and
  // nested values, and keys left out, here "config" and "owner".
  sys::Result<EnrolResponse> e = decodeEnrolResponse(R"({
    "NEBULA": {"Ca": "nca", "cert": null, "KEY": "nkey", "extra": 1},
    "Fenlo_Root_CA": "root", "fenlo_web_root_ca": null, "enrol_session_cert": "sc",
    "enrol_session_key": "sk", "unknown": [1, 2, {"x": true}]
  })");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Nebula.CA, "nca");
  EXPECT_EQ(e->Nebula.Cert, "");
  EXPECT_EQ(e->Nebula.Key, "nkey");
  EXPECT_EQ(e->Nebula.Config, "");
  EXPECT_EQ(e->FenloRootCA, "root");
  EXPECT_EQ(e->FenloWebRootCA, "");
  EXPECT_EQ(e->EnrolSessionCert, "sc");
  EXPECT_EQ(e->EnrolSessionKey, "sk");
  EXPECT_EQ(e->Owner, "");

  sys::Result<SignTLSResponse> s = decodeSignTLSResponse(
      R"({"CERT":"pem","serial":"1234","not_before":"2025-03-01T10:00:00.5+01:00","NOT_AFTER":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Cert, "pem");
  EXPECT_EQ(s->Serial, "1234");
  // 10:00:00.5 at offset +01:00 is 09:00:00.5 UTC, which is 1740819600 seconds and 500000000
  // nanoseconds.
  EXPECT_EQ(s->NotBefore, at(1740819600, 500000000));
  EXPECT_EQ(s->NotAfter, sys::TimePoint{});

  sys::Result<WazuhRegisterResponse> w = decodeWazuhRegisterResponse(R"({"agent_id":"007","Manager":"wz"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->AgentID, "007");
  EXPECT_EQ(w->Key, "");
  EXPECT_EQ(w->Manager, "wz");

  // A null document and an empty object both succeed, also with white space around them.
  EXPECT_TRUE(decodeWazuhRegisterResponse("null"));
  EXPECT_TRUE(decodeWazuhRegisterResponse(" {} \n"));
}

// SignTLSResponse serves for the table because it has both text and time fields, so one decoder
// reaches both kinds of type error.
TEST(WireDecode, Errors) {
  struct Case {
    std::string body;
    std::string message;  // prefix
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{", "invalid JSON: "},
      {R"({"cert":"a"} x)", "invalid JSON: "},
      {"[]", "json: cannot decode array into SignTLSResponse"},
      {R"("text")", "json: cannot decode string into SignTLSResponse"},
      {R"({"serial":1234})", "json: cannot decode number into field \"serial\" of type string"},
      {R"({"cert":true})", "json: cannot decode bool into field \"cert\" of type string"},
      {R"({"not_after":17})", "json: cannot decode number into field \"not_after\" of type time"},
      {R"({"not_after":"2025-03-01 10:00:00Z"})", "parsing time \"2025-03-01 10:00:00Z\" as RFC 3339: "},
  };
  for (const Case& c : cases) {
    sys::Result<SignTLSResponse> got = decodeSignTLSResponse(c.body);
    ASSERT_FALSE(got) << c.body;
    // Only the start is compared, since the tail of a syntax or time error is worded by the
    // parser. A text shorter than the prefix still fails, as substr then returns less.
    EXPECT_EQ(got.error().text().substr(0, c.message.size()), c.message) << got.error().text();
  }
  sys::Result<EnrolResponse> e = decodeEnrolResponse(R"({"nebula":"flat"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "json: cannot decode string into field \"nebula\" of type object");
}

TEST(WireDecode, ErrorBody) {
  EXPECT_EQ(*decodeErrorBody(R"({"Error":"denied"})"), "denied");
  // A JSON object without the key is a success with an empty text, unlike the plain text below,
  // which fails to parse.
  EXPECT_EQ(*decodeErrorBody(R"({"detail":"x"})"), "");
  EXPECT_FALSE(decodeErrorBody("plain text"));
  EXPECT_FALSE(decodeErrorBody(R"({"error":5})"));
}

}  // namespace
}  // namespace fenlo::provision
