// The machine's mutual-TLS provisioning client, shared by the daemon and
// `fenlo rotate` so both present the same credentials the same way.
#include "internal/certs/pairfile.h"
#include "internal/daemon/run_cycle.h"
#include "internal/provision/api.h"

namespace fenlo::daemon {

sys::Result<std::shared_ptr<machineClient>> NewMachineClient(sys::FileSystem& fs, const config::Config& cfg) {
  // The directories are used as configured, with the file names appended.
  // An interrupted replacement of the pair is finished here, or the machine
  // could never reach the server again to get a new one.
  certs::KeyPair keyPair = TRY(certs::LoadPair(fs, cfg.TLSDir + "/client.crt", cfg.TLSDir + "/client.key"));
  // Without the fleet root CA the client trusts only the system roots.
  const std::string rootCA = fs.ReadFile(cfg.StateDir + "/fenlo-root-ca.pem").value_or("");
  return std::shared_ptr<machineClient>(
      std::make_shared<provision::ClientAPI>(provision::NewMTLSClient(cfg.ProvisionURL, rootCA, keyPair)));
}

}  // namespace fenlo::daemon
