// The machine's mutual-TLS provisioning client, shared by the daemon and
// `fenlo rotate` so both present the same credentials the same way.
#include "internal/certs/keypair.h"
#include "internal/daemon/run.h"
#include "internal/provision/client.h"
#include "internal/sys/files.h"

namespace fenlo::daemon {
namespace {

// The provisioning client seen through the rotator's interface.
class clientSigner : public provisionClient {
 public:
  explicit clientSigner(provision::Client client) : client_(std::move(client)) {}
  sys::Result<provision::SignTLSResponse> SignTLSClient(const sys::Context& ctx,
                                                        const provision::SignTLSClientRequest& req) override {
    return client_.SignTLSClient(ctx, req);
  }
  sys::Result<provision::SignTLSResponse> SignTLSServer(const sys::Context& ctx,
                                                        const provision::SignTLSServerRequest& req) override {
    return client_.SignTLSServer(ctx, req);
  }

 private:
  provision::Client client_;
};

}  // namespace

sys::Result<std::shared_ptr<provisionClient>> NewMachineClient(const config::Config& cfg) {
  // The directories are used as configured, with the file names appended.
  sys::RealFileSystem realFS;
  certs::KeyPair keyPair = TRY(certs::KeyPair::Load(realFS, cfg.TLSDir + "/client.crt", cfg.TLSDir + "/client.key"));
  // Without the fleet root CA the client trusts only the system roots.
  const std::string rootCA = sys::ReadFile(cfg.StateDir + "/fenlo-root-ca.pem").value_or("");
  return std::shared_ptr<provisionClient>(
      std::make_shared<clientSigner>(provision::NewMTLSClient(cfg.ProvisionURL, rootCA, keyPair)));
}

}  // namespace fenlo::daemon
