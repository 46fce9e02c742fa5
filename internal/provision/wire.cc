/*
 * Writes request structs as compact JSON and reads response bodies into structs. Each response
 * decoder hands decode a function that builds a table of Field entries, bound by reference to
 * members of the result. decode parses the body, then decodeObject walks the document's keys and
 * calls the matching entry's setter. The first failure ends the decoding, and its error is
 * returned in place of a partly filled struct.
 */
#include "internal/provision/wire.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::provision {
namespace {

// ordered_json keeps keys in insertion order when writing and in document
// order when reading.
using Json = nlohmann::ordered_json;

std::string dump(const Json& j) {
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the encoding.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    // The library has separate types for signed, unsigned and floating-point numbers; 1234 and
    // 17.5 both read as "number" in an error.
    default:
      return "number";
  }
}

// Folds ASCII letters only; other bytes must match exactly. The length check comes first because
// the loop indexes both views up to a's length.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

sys::Result<Json> parse(std::string_view body) {
  if (sys::TrimSpace(body).empty()) return sys::Error("unexpected end of JSON input");
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // The tag runs from a leading '[' to the first "] ", so end + 2 skips the bracket and the
    // blank. A message without a tag is kept whole.
    if (const size_t end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return sys::Error("invalid JSON: " + std::string(what));
  }
}

// One row of a decoding table. The key is a view and the setter holds a reference to its
// destination, so a row must not outlive either; the tables here use literals and are gone before
// decode returns its result.
struct Field {
  std::string_view key;
  std::function<sys::Status(const Json&)> set;  // called for non-null values only
};

sys::Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return sys::Error("json: cannot decode " + std::string(typeName(v)) + " into field \"" + std::string(key) +
                    "\" of type " + std::string(want));
}

Field text(std::string_view key, std::string& dst) {
  return {key, [key, &dst](const Json& v) -> sys::Status {
            if (!v.is_string()) return typeError(v, key, "string");
            dst = v.get<std::string>();
            return sys::Ok();
          }};
}

Field timestamp(std::string_view key, sys::TimePoint& dst) {
  return {key, [key, &dst](const Json& v) -> sys::Status {
            if (!v.is_string()) return typeError(v, key, "time");
            // A parse error passes through unchanged, so unlike a type error it does not name the
            // key.
            dst = TRY(sys::ParseRFC3339(v.get<std::string>()));
            return sys::Ok();
          }};
}

// Fills the fields from an object; null leaves everything empty.
sys::Status decodeObject(const Json& v, std::string_view what, const std::vector<Field>& fields) {
  if (v.is_null()) return sys::Ok();
  if (!v.is_object()) return sys::Error("json: cannot decode " + std::string(typeName(v)) + " into " + std::string(what));
  // Document order decides between keys that differ only in case: after "cert":"a" and then
  // "CERT":"b" the field holds b, while a later null would leave a.
  for (const auto& [key, value] : v.items()) {
    for (const Field& f : fields) {
      if (!equalFold(key, f.key)) continue;
      if (!value.is_null()) TRY(f.set(value));
      break;
    }
  }
  return sys::Ok();
}

// The setter never sees null, since decodeObject skips it. Type errors from inside name the inner
// key alone, such as "cert", without the outer "nebula".
Field nebula(NebulaBundle& dst) {
  return {"nebula", [&dst](const Json& v) -> sys::Status {
            if (!v.is_object()) return typeError(v, "nebula", "object");
            return decodeObject(v, "NebulaBundle",
                                {text("ca", dst.CA), text("cert", dst.Cert), text("key", dst.Key),
                                 text("config", dst.Config)});
          }};
}

template <typename T>
sys::Result<T> decode(std::string_view body, std::string_view what, const std::function<std::vector<Field>(T&)>& fields) {
  Json doc = TRY(parse(body));
  T out;
  // The setters refer to this local, so the table has to be built from the very object that is
  // filled and returned.
  TRY(decodeObject(doc, what, fields(out)));
  return out;
}


}  // namespace

std::string encodeJSON(const EnrolRequest& r) {
  Json j;
  j["machine_id"] = r.MachineID;
  j["role_hint"] = r.RoleHint;
  j["claim_token"] = r.ClaimToken;
  return dump(j);
}

std::string encodeJSON(const SignTLSServerRequest& r) {
  Json j;
  j["csr"] = r.CSR;
  // An empty vector would otherwise be written as [], so null is chosen explicitly. A non-empty
  // list keeps its order.
  j["sans"] = r.SANs.empty() ? Json(nullptr) : Json(r.SANs);
  return dump(j);
}

std::string encodeJSON(const SignTLSClientRequest& r) {
  Json j;
  j["csr"] = r.CSR;
  return dump(j);
}

// No key is required: {} or null decodes to a response of empty texts, so success does not show
// that a certificate or key arrived.
sys::Result<EnrolResponse> decodeEnrolResponse(std::string_view body) {
  return decode<EnrolResponse>(body, "EnrolResponse", [](EnrolResponse& r) {
    return std::vector<Field>{nebula(r.Nebula),
                              text("fenlo_root_ca", r.FenloRootCA),
                              text("fenlo_web_root_ca", r.FenloWebRootCA),
                              text("enrol_session_cert", r.EnrolSessionCert),
                              text("enrol_session_key", r.EnrolSessionKey),
                              text("owner", r.Owner)};
  });
}

sys::Result<SignTLSResponse> decodeSignTLSResponse(std::string_view body) {
  return decode<SignTLSResponse>(body, "SignTLSResponse", [](SignTLSResponse& r) {
    return std::vector<Field>{text("cert", r.Cert), text("serial", r.Serial), timestamp("not_before", r.NotBefore),
                              timestamp("not_after", r.NotAfter)};
  });
}

sys::Result<WazuhRegisterResponse> decodeWazuhRegisterResponse(std::string_view body) {
  return decode<WazuhRegisterResponse>(body, "WazuhRegisterResponse", [](WazuhRegisterResponse& r) {
    return std::vector<Field>{text("agent_id", r.AgentID), text("key", r.Key), text("manager", r.Manager)};
  });
}

// Success with an empty text means the body was readable but gave no error text. A body that is
// not JSON, or whose error is not a string, fails instead.
sys::Result<std::string> decodeErrorBody(std::string_view body) {
  struct ErrorBody {
    std::string error;
  };
  sys::Result<ErrorBody> got = decode<ErrorBody>(
      body, "errorBody", [](ErrorBody& r) { return std::vector<Field>{text("error", r.error)}; });
  if (!got) return std::move(got).error();
  return got->error;
}

}  // namespace fenlo::provision
