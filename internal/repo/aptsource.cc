/*
 * Checks and writes the two files of an apt source. Both functions judge the key with
 * ParsePublicKey at the caller's `now`, so a source written earlier stops counting as in place
 * once its key expires.
 */
#include "internal/repo/aptsource.h"

#include "internal/repo/pgpkey.h"

namespace fenlo::repo {

bool AptSourceInPlace(sys::FileSystem& files, const AptSource& source, sys::TimePoint now) {
  sys::Result<std::string> list = files.ReadFile(source.ListPath);
  // A substring search: other lines in the list do no harm.
  if (!list || list->find(source.Line) == std::string::npos) return false;
  sys::Result<std::string> keyring = files.ReadFile(source.KeyringPath);
  return keyring && ParsePublicKey(*keyring, now).has_value();
}

sys::Status WriteAptSource(ledger::Ledger& ledger, const AptSource& source, std::string_view key,
                           sys::TimePoint now, AptWritten& written) {
  // Cleared first, so a reused struct cannot report an earlier call's files.
  written = AptWritten{};
  TRY(ParsePublicKey(key, now));
  TRY(ledger
          .WriteFile(source.KeyringPath, key,
                     {.mode = 0644, .parents = sys::Parents::kCreate, .stays = source.Stays})
          .wrap_error("write keyring"));
  written.Keyring = true;
  TRY(ledger.WriteFile(source.ListPath, source.Line, {.mode = 0644, .stays = source.Stays})
          .wrap_error("write sources.list"));
  written.List = true;
  return sys::Ok();
}

}  // namespace fenlo::repo
