#pragma once
// The provisioning server's JSON records and their coding.
//
// Requests are written compactly, keys in a fixed order, every key present.
// Responses are read leniently: keys match without regard to case, unknown
// keys are ignored, null or a missing key leaves the field empty; a value of
// the wrong JSON type or a timestamp that is not RFC 3339 is an error.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::provision {

struct EnrolRequest {
  std::string MachineID;   // machine_id
  std::string RoleHint;    // role_hint
  std::string ClaimToken;  // claim_token
};

struct NebulaBundle {
  std::string CA;      // ca
  std::string Cert;    // cert
  std::string Key;     // key
  std::string Config;  // config
};

struct EnrolResponse {
  NebulaBundle Nebula;           // nebula
  std::string FenloRootCA;       // fenlo_root_ca
  std::string FenloWebRootCA;    // fenlo_web_root_ca (may be empty)
  std::string EnrolSessionCert;  // enrol_session_cert
  std::string EnrolSessionKey;   // enrol_session_key
  std::string Owner;             // owner
};

struct SignTLSServerRequest {
  std::string CSR;                // csr
  std::vector<std::string> SANs;  // sans; sent as null when empty
};

struct SignTLSClientRequest {
  std::string CSR;  // csr
};

// Points in time without a value are the zero time_point{}; the wire's own
// zero, "0001-01-01T00:00:00Z", reads as that too.
struct SignTLSResponse {
  std::string Cert;                   // cert
  std::string Serial;                 // serial
  sys::TimePoint NotBefore;           // not_before
  sys::TimePoint NotAfter;            // not_after
};

struct WazuhRegisterResponse {
  std::string AgentID;  // agent_id
  std::string Key;      // key (Base64)
  std::string Manager;  // manager
};

std::string encodeJSON(const EnrolRequest& r);
std::string encodeJSON(const SignTLSServerRequest& r);
std::string encodeJSON(const SignTLSClientRequest& r);

sys::Result<EnrolResponse> decodeEnrolResponse(std::string_view body);
sys::Result<SignTLSResponse> decodeSignTLSResponse(std::string_view body);
sys::Result<WazuhRegisterResponse> decodeWazuhRegisterResponse(std::string_view body);
// The `error` text of an error body.
sys::Result<std::string> decodeErrorBody(std::string_view body);

}  // namespace fenlo::provision
