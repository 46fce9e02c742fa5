#include "internal/certs/keypair.h"

#include <openssl/pem.h>

#include <vector>

#include "internal/certs/ossl.h"
#include "internal/certs/pem.h"

namespace fenlo::certs {

struct KeyPair::State {
  std::vector<Certificate> chain;
  KeyPtr key;
};

namespace {

bool isPrivateKeyType(const std::string& type) {
  const std::string_view suffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// OpenSSL asks this for a pass phrase instead of prompting on the terminal,
// which would hang a daemon or a scripted run; there never is one.
int noPassphrase(char*, int, int, void*) { return -1; }

// The key block re-read through OpenSSL's PEM reader, which understands the
// PKCS#8 form and the older algorithm-specific ones ("EC PRIVATE KEY").
sys::Result<KeyPtr> parseKeyBlock(std::string_view keyPEM) {
  for (const PEMBlock& block : DecodePEMBlocks(keyPEM)) {
    if (!isPrivateKeyType(block.type)) continue;
    if (block.type == "ENCRYPTED PRIVATE KEY") return sys::Error("certs: encrypted private keys are not supported");
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio(out.get(), block.type.c_str(), "", reinterpret_cast<const unsigned char*>(block.bytes.data()),
                  static_cast<long>(block.bytes.size()));
    KeyPtr key(PEM_read_bio_PrivateKey(out.get(), nullptr, noPassphrase, nullptr));
    if (!key) return sys::Error::Wrap("certs: parsing private key", opensslError("unsupported key"));
    return key;
  }
  return sys::Error("certs: no private key PEM block in key input");
}

}  // namespace

sys::Result<KeyPair> KeyPair::Parse(std::string_view certPEM, std::string_view keyPEM) {
  auto state = std::make_shared<State>();
  state->chain = TRY(Certificate::ParseAllPEM(certPEM).wrap_error("certs: parsing certificate"));
  if (state->chain.empty()) return sys::Error("certs: no certificate PEM block in certificate input");
  state->key = TRY(parseKeyBlock(keyPEM));
  if (X509_check_private_key(state->chain.front().X509Object(), state->key.get()) != 1) {
    opensslError("");  // clears the queue
    return sys::Error("certs: private key does not match certificate", ErrKeyMismatch);
  }
  return KeyPair(std::move(state));
}

sys::Result<KeyPair> KeyPair::Load(sys::FileSystem& fs, const std::string& certFile, const std::string& keyFile) {
  std::string certPEM = TRY(fs.ReadFile(certFile));
  std::string keyPEM = TRY(fs.ReadFile(keyFile));
  sys::Result<KeyPair> pair = Parse(certPEM, keyPEM);
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  return pair;
}

X509* KeyPair::Leaf() const { return state_->chain.front().X509Object(); }

const std::vector<Certificate>& KeyPair::Chain() const { return state_->chain; }

EVP_PKEY* KeyPair::PrivateKey() const { return state_->key.get(); }

std::string KeyPair::ChainPEM() const {
  std::string pem;
  for (const Certificate& cert : state_->chain) pem += cert.PEM();
  return pem;
}

std::string KeyPair::KeyPEM() const {
  // The secure-memory BIO wipes its buffer when freed.
  BioPtr out(BIO_new(BIO_s_secmem()));
  PEM_write_bio_PrivateKey(out.get(), state_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return memContents(out.get());
}

std::string KeyPair::Subject() const { return subjectText(Leaf()); }

}  // namespace fenlo::certs
