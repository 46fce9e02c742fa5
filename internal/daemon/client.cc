// The machine's mutual-TLS provisioning client, shared by the daemon and
// `fenlo rotate` so both present the same credentials the same way.
#include "internal/certs/pairfile.h"
#include "internal/daemon/run_cycle.h"
#include "internal/fleet/fleet.h"
#include "internal/provision/api.h"
#include "internal/sys/path.h"

namespace fenlo::daemon {

sys::Result<std::shared_ptr<MachineClient>> NewMachineClient(sys::FileSystem& fs, const config::Config& cfg) {
  // The directories are used as configured, with the file names joined.
  // An interrupted replacement of the pair is finished here, or the machine
  // could never reach the server again to get a new one; under the pairs'
  // lock, so a replacement still in progress is never taken for one.
  sys::Result<std::unique_ptr<sys::FileLock>> lock = certs::LockPairs(fs, cfg.TLSDir);
  if (!lock) return std::move(lock).error();
  const fleet::PairFiles client = fleet::KeyPairsIn(cfg.TLSDir).Client;
  certs::KeyPair keyPair = TRY(certs::LoadPair(fs, client.Cert, client.Key));
  lock->reset();
  // Without the fleet root CA the client trusts only the system roots.
  const std::string rootCA = fs.ReadFile(sys::JoinPath(cfg.StateDir, fleet::RootCACopyName)).value_or("");
  return std::shared_ptr<MachineClient>(
      std::make_shared<provision::ClientAPI>(provision::NewMTLSClient(cfg.ProvisionURL, rootCA, keyPair)));
}

}  // namespace fenlo::daemon
