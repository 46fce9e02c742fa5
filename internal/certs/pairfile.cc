#include "internal/certs/pairfile.h"

#include <functional>

#include "internal/sys/path.h"

namespace fenlo::certs {
namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files of a replacement of path: "NAME.<digits>.tmp", and the
// plain "NAME.tmp" of older writers.
bool isTempOf(const std::string& name, const std::string& base) {
  return name.size() >= base.size() + 4 && name.starts_with(base + ".") && name.ends_with(".tmp");
}

// The first temporary file of `path` whose content, given to match, makes a
// pair; renamed over path.
sys::Result<KeyPair> finishWith(sys::FileSystem& fs, const std::string& path,
                                const std::function<sys::Result<KeyPair>(const std::string&)>& match) {
  const std::string dir = sys::Dir(path);
  const std::string base = baseName(path);
  sys::Result<std::vector<std::string>> names = fs.List(dir);
  if (!names) return std::move(names).error();
  for (const std::string& name : *names) {
    if (!isTempOf(name, base)) continue;
    const std::string candidate = sys::JoinPath(dir, name);
    sys::Result<std::string> bytes = fs.ReadFile(candidate);
    if (!bytes) continue;
    sys::Result<KeyPair> pair = match(*bytes);
    if (!pair) continue;
    TRY(fs.Rename(candidate, path));
    TRY(fs.SyncDir(dir));
    return pair;
  }
  return sys::Error("no completed replacement found");
}

// Temporary files of earlier, interrupted writes: superseded now, and a key
// among them must not linger.
void removeLeftovers(sys::FileSystem& fs, const std::string& path) {
  const std::string dir = sys::Dir(path);
  const std::string base = baseName(path);
  for (const std::string& name : fs.List(dir).value_or(std::vector<std::string>{})) {
    if (isTempOf(name, base)) (void)fs.Remove(sys::JoinPath(dir, name));
  }
}

}  // namespace

sys::Result<std::unique_ptr<sys::FileLock>> LockPairs(sys::FileSystem& fs, const std::string& tlsDir,
                                                      std::chrono::milliseconds wait) {
  if (!fs.Exists(tlsDir)) return std::unique_ptr<sys::FileLock>();
  return fs.Lock(sys::JoinPath(tlsDir, ".lock"), wait);
}

sys::Status WritePair(sys::FileSystem& fs, const std::string& keyPath, std::string_view keyPEM,
                      const std::string& certPath, std::string_view certPEM) {
  const std::string dir = sys::Dir(keyPath);
  TRY(fs.MkdirAll(dir));
  const std::string keyTmp = TRY(fs.CreateTemp(dir, baseName(keyPath) + ".*.tmp", keyPEM, 0600, sys::Durability::kSync));
  sys::Result<std::string> certTmp =
      fs.CreateTemp(sys::Dir(certPath), baseName(certPath) + ".*.tmp", certPEM, 0644, sys::Durability::kSync);
  if (!certTmp) {
    (void)fs.Remove(keyTmp);
    return std::move(certTmp).error();
  }
  if (sys::Status st = fs.Rename(keyTmp, keyPath); !st) {
    (void)fs.Remove(keyTmp);
    (void)fs.Remove(*certTmp);
    return st;
  }
  // From here the old pair is gone; a failure leaves the certificate's
  // temporary file for LoadPair to finish with.
  TRY(fs.Rename(*certTmp, certPath));
  TRY(fs.SyncDir(dir));
  removeLeftovers(fs, keyPath);
  removeLeftovers(fs, certPath);
  return sys::Ok();
}

sys::Result<KeyPair> LoadPair(sys::FileSystem& fs, const std::string& certPath, const std::string& keyPath) {
  sys::Result<KeyPair> pair = KeyPair::Load(fs, certPath, keyPath);
  if (pair || !pair.error().Is(ErrKeyMismatch)) return pair;
  // Keys are renamed first, so the usual leftover is the new certificate.
  const std::string keyPEM = fs.ReadFile(keyPath).value_or("");
  const std::string certPEM = fs.ReadFile(certPath).value_or("");
  if (sys::Result<KeyPair> fixed =
          finishWith(fs, certPath, [&](const std::string& cert) { return KeyPair::Parse(cert, keyPEM); })) {
    return fixed;
  }
  if (sys::Result<KeyPair> fixed =
          finishWith(fs, keyPath, [&](const std::string& key) { return KeyPair::Parse(certPEM, key); })) {
    return fixed;
  }
  return sys::Error::Wrap(certPath + " and " + keyPath + " do not belong together, and no interrupted replacement finishes them",
                          std::move(pair).error());
}

}  // namespace fenlo::certs
