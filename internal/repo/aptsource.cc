#include "internal/repo/aptsource.h"

#include "internal/repo/pgpkey.h"
#include "internal/sys/path.h"

namespace fenlo::repo {

bool AptSourceInPlace(sys::FileSystem& files, const AptSource& source) {
  sys::Result<std::string> list = files.ReadFile(source.ListPath);
  if (!list || list->find(source.Line) == std::string::npos) return false;
  sys::Result<std::string> keyring = files.ReadFile(source.KeyringPath);
  return keyring && ParsePublicKey(*keyring).has_value();
}

sys::Status WriteAptSource(sys::FileSystem& files, const AptSource& source, std::string_view key,
                           AptWritten& written) {
  written = AptWritten{};
  TRY(ParsePublicKey(key));
  TRY(files.MkdirAll(sys::Dir(source.KeyringPath)).wrap_error("create apt keyrings dir"));
  TRY(files.AtomicReplace(source.KeyringPath, key, 0644).wrap_error("write keyring"));
  written.Keyring = true;
  TRY(files.AtomicReplace(source.ListPath, source.Line, 0644).wrap_error("write sources.list"));
  written.List = true;
  return sys::Ok();
}

}  // namespace fenlo::repo
