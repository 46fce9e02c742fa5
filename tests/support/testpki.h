#pragma once
// Test PKI: Ed25519 keys and X.509 certificates with chosen names and
// validity, made in memory with OpenSSL. Used by unit tests, by the loopback
// provisioning server and (through the `testcert` tool) by black-box tests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fenlo::testing {

using TimePoint = std::chrono::system_clock::time_point;

struct PEMPair {
  std::string keyPEM;   // PKCS#8 "PRIVATE KEY"
  std::string certPEM;  // "CERTIFICATE"
};

struct CertTemplate {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  TimePoint notBefore;
  TimePoint notAfter;
  bool isCA = false;
  enum class Usage { kAny, kServer, kClient } usage = Usage::kAny;
  // The signature's digest as OpenSSL names it ("SHA1", "MD5", "SHA384");
  // empty: the signing key's default (none for EdDSA).
  std::string digest;
};

std::string NewEd25519KeyPEM();
// A fresh private key of an OpenSSL key type: "RSA" or "RSA-PSS" with the
// bits ("2048"), "EC" with the curve ("P-256", "secp224r1"), "ED25519",
// "ED448".
std::string NewKeyPEM(const std::string& type, const std::string& param = "");

// Self-signed when issuer is empty; otherwise signed by issuer's key and named
// after its certificate. The key of the new certificate is keyPEM when given,
// else a fresh Ed25519 key.
PEMPair IssueCert(const CertTemplate& tmpl, const std::optional<PEMPair>& issuer = std::nullopt,
                  const std::string& keyPEM = "");

// Signs a PEM certificate request with the issuer: keeps the request's
// subject and its DNS names, or uses dnsNames instead when given. Empty
// string when the request is bad or its signature does not verify.
std::string SignCSR(const std::string& csrPEM, const PEMPair& issuer, TimePoint notBefore, TimePoint notAfter,
                    CertTemplate::Usage usage, const std::optional<std::vector<std::string>>& dnsNames = std::nullopt);

// What tests assert about a certificate (the first one in the PEM text).
struct CertFacts {
  bool ok = false;        // false when the PEM holds no certificate
  std::string subject;    // RFC 2253 form, "CN=host"
  std::string issuer;     // RFC 2253 form
  std::string serial;     // decimal
  std::vector<std::string> dnsNames;
  TimePoint notBefore;
  TimePoint notAfter;
};
CertFacts InspectCert(const std::string& certPEM);

// A CA valid from an hour ago for ten years.
PEMPair NewCA(const std::string& commonName);

}  // namespace fenlo::testing
