/*
 * Checks the bundle, makes the directory and writes the files through the ledger, which records
 * each one so that it can be undone. A file whose bytes are already right is passed over. The
 * first failure ends the work, and files written before it stay.
 */
#include "internal/nebula/config.h"

#include "internal/sys/text.h"

namespace fenlo::nebula {
namespace {

// An error when the bundle is incomplete; nothing is parsed.
sys::Status validateBundle(std::string_view ca, std::string_view cert, std::string_view key, std::string_view config) {
  if (ca.empty()) return sys::Error("nebula: ca is required");
  if (cert.empty()) return sys::Error("nebula: cert is required");
  if (key.empty()) return sys::Error("nebula: key is required");
  if (config.empty()) return sys::Error("nebula: config is required");
  // A plain substring test: the YAML is Nebula's business, not ours.
  if (!sys::Contains(config, "pki:") || !sys::Contains(config, "tun:")) {
    return sys::Error("nebula: config missing required pki or tun block");
  }
  return sys::Ok();
}

}  // namespace

sys::Result<bool> Install(sys::FileSystem& fs, ledger::Ledger& ledger, const std::string& dir, const Bundle& bundle) {
  // Comes before MkdirAll, so a refused bundle does not even leave a directory behind.
  TRY(validateBundle(bundle.CA, bundle.Cert, bundle.Key, bundle.Config));
  TRY(fs.MkdirAll(dir).wrap_error("nebula: creating directory"));
  const struct {
    const char* name;
    const std::string& content;
    mode_t mode;
  } files[] = {
      {BundleFileNames[0], bundle.CA, 0644},
      {BundleFileNames[1], bundle.Cert, 0644},
      {BundleFileNames[2], bundle.Key, 0600},
      {BundleFileNames[3], bundle.Config, 0644},
  };
  bool changed = false;
  for (const auto& f : files) {
    const std::string path = sys::JoinPath(dir, f.name);
    // A file that cannot be read, as on a first install, counts as different and is written. The
    // read limit is 1 MiB.
    if (sys::Result<std::string> old = fs.ReadRegularFile(path, 1 << 20); old && *old == f.content) continue;
    TRY(ledger.WriteFile(path, f.content, {.mode = f.mode}).wrap_error(std::string("nebula: writing ") + f.name));
    changed = true;
  }
  return changed;
}

}  // namespace fenlo::nebula
