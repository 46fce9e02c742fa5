#pragma once
// The provisioning calls the agent's flows make, as small interfaces so each
// flow runs against a fake: Signer is what certificate rotation needs,
// MachineAPI what an enrolled machine's daemon needs (rotation and the web
// root CA), Enroller what enrolment needs besides. ClientAPI is the one
// adapter that serves them all over the real Client.
#include "internal/provision/client.h"

namespace fenlo::provision {

class Signer {
 public:
  virtual ~Signer() = default;
  virtual sys::Result<SignTLSResponse> SignTLSClient(const sys::Context& ctx, const SignTLSClientRequest& req) = 0;
  virtual sys::Result<SignTLSResponse> SignTLSServer(const sys::Context& ctx, const SignTLSServerRequest& req) = 0;
};

class MachineAPI : public Signer {
 public:
  // The fleet's web root CA as PEM bytes.
  virtual sys::Result<std::string> FetchWebRootCA(const sys::Context& ctx) = 0;
};

class Enroller : public MachineAPI {
 public:
  virtual sys::Result<EnrolResponse> Enrol(const sys::Context& ctx, const EnrolRequest& req) = 0;
  virtual sys::Result<WazuhRegisterResponse> WazuhRegister(const sys::Context& ctx) = 0;
};

class ClientAPI final : public Enroller {
 public:
  explicit ClientAPI(Client client) : client_(std::move(client)) {}
  sys::Result<SignTLSResponse> SignTLSClient(const sys::Context& ctx, const SignTLSClientRequest& req) override {
    return client_.SignTLSClient(ctx, req);
  }
  sys::Result<SignTLSResponse> SignTLSServer(const sys::Context& ctx, const SignTLSServerRequest& req) override {
    return client_.SignTLSServer(ctx, req);
  }
  sys::Result<EnrolResponse> Enrol(const sys::Context& ctx, const EnrolRequest& req) override {
    return client_.Enrol(ctx, req);
  }
  sys::Result<WazuhRegisterResponse> WazuhRegister(const sys::Context& ctx) override {
    return client_.WazuhRegister(ctx);
  }
  sys::Result<std::string> FetchWebRootCA(const sys::Context& ctx) override { return client_.FetchWebRootCA(ctx); }

 private:
  Client client_;
};

}  // namespace fenlo::provision
