#pragma once
// Certificates: fresh Ed25519 keys with PKCS#10 requests for the provisioning
// server to sign, the renewal test on a certificate file, and the trust
// anchors of the fleet CAs in the operating system's trust store (each one
// checked by anchor.h first). The key pair type that the provisioning client
// presents lives in keypair.h.
//
// The functions keep no state; each call stands alone.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/clock.h"
#include "internal/sys/error.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"

namespace fenlo::certs {

struct GeneratedCSR {
  std::string KeyPEM;  // PKCS#8, one "PRIVATE KEY" block
  std::string CSRPEM;  // PKCS#10, one "CERTIFICATE REQUEST" block
};

// A new Ed25519 key and a request signed with it whose subject is the common
// name alone and which asks for exactly `dnsNames`, in order, as DNS names.
sys::Result<GeneratedCSR> GenerateCSR(const std::string& commonName, const std::vector<std::string>& dnsNames);

struct Expiry {
  bool Due = false;
  sys::TimePoint NotAfter;
};

// Whether the certificate in the PEM file at path is due for renewal: due
// when the clock's now + window is strictly later than its end of validity.
sys::Result<Expiry> ExpiringSoon(sys::FileSystem& fs, sys::Clock& clock, const std::string& path,
                                 std::chrono::nanoseconds window);

// Checks the answer with CheckTrustAnchor (anchor.h), writes the certificate
// it gives as `name` (no directory part) into the trust anchor directory and
// refreshes the store with the first refresh tool found (run to its end,
// whatever the caller's context). Returns the PEM written. A refused answer
// leaves the installed anchor as it was.
//
// The refresh is owed from before the anchor is replaced until the tool
// succeeded, recorded as fleet::TrustRefreshOwedPath: a refresh that failed,
// or that a kill cut off, is run by the next RunOwedRefresh even though the
// anchor is current by then. The anchor is written through the ledger,
// which records its folder for leaving.
sys::Result<std::string> InstallTrustAnchorNamed(const sys::Context& ctx, const sys::Host& host,
                                                 const std::string& name, std::string_view answer);

// Runs the refresh an earlier install still owes; true when one was owed
// (and has now succeeded). A refresh that fails, or finds no tool, is an
// error, and it stays owed.
sys::Result<bool> RunOwedRefresh(const sys::Context& ctx, const sys::Host& host);

// Records that a refresh is owed, before an anchor is removed (as an
// install does).
sys::Status OweTrustRefresh(const sys::Host& host);

// No refresh tool on the search path: the store was not refreshed.
inline const sys::ErrorKind ErrNoRefreshTool{"no trust store refresh tool"};

// Rebuilds the system bundle from the anchors with the first refresh tool
// found, run to its end whatever the caller's context says, and clears what
// is owed once it succeeded. Only a tool that ran and exited 0 is a
// refresh: with none found it fails (ErrNoRefreshTool) and what is owed
// stays owed. kFresh, after an anchor was removed, has Debian's tool
// rebuild every link, so none is left dangling.
enum class Refresh { kUpdate, kFresh };
sys::Status RefreshTrustStore(const sys::Context& ctx, const sys::Host& host, Refresh how = Refresh::kUpdate);

// Records, before the anchor named (a file name such as "fenlo-root-ca.crt")
// is removed, that the trust store's hooks are to be told of it, on disk
// (fleet::TrustHooksOwedPath): a removal whose refresh failed or was cut
// short is still told after the refresh that follows. Forget takes the
// name back when the anchor stayed after all.
sys::Status OweHooksNews(const sys::Host& host, const std::string& anchorName);
sys::Status ForgetHooksNews(const sys::Host& host, const std::string& anchorName);

// Tells the trust store's hooks (Debian's /etc/ca-certificates/update.d,
// which Java's keystore follows) of every anchor owed to them, after a
// refresh: each hook gets one "-/etc/ssl/certs/NAME.pem" line per anchor on
// its standard input, as update-ca-certificates writes for a certificate it
// removes but never does for a local one, and what is owed is cleared once
// every hook took it. A hook is what run-parts would run: an executable
// regular file whose name is letters, digits, '_' and '-'. True when a hook
// ran; nothing, and no error, without that folder.
sys::Result<bool> TellHooksRemoved(const sys::Context& ctx, const sys::Host& host);

// The anchor's bytes; empty and no error when there is no anchor directory
// or no such file.
sys::Result<std::string> ReadTrustAnchor(const sys::Host& host, const std::string& name);

// The trust anchor directory, or "" when this system has none.
std::string trustDir(const sys::Host& host);

// The bundle of every trusted root that the refresh builds from the anchors
// (what TLS clients read), or "" when none of the known ones exists.
std::string SystemBundle(const sys::Host& host);

}  // namespace fenlo::certs
