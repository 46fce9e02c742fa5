#include "internal/provision/wire.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "internal/sys/text.h"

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
    default:
      return "number";
  }
}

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
    if (const size_t end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return sys::Error("invalid JSON: " + std::string(what));
  }
}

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
            dst = TRY(parseRFC3339(v.get<std::string>()));
            return sys::Ok();
          }};
}

// Fills the fields from an object; null leaves everything empty.
sys::Status decodeObject(const Json& v, std::string_view what, const std::vector<Field>& fields) {
  if (v.is_null()) return sys::Ok();
  if (!v.is_object()) return sys::Error("json: cannot decode " + std::string(typeName(v)) + " into " + std::string(what));
  for (const auto& [key, value] : v.items()) {
    for (const Field& f : fields) {
      if (!equalFold(key, f.key)) continue;
      if (!value.is_null()) TRY(f.set(value));
      break;
    }
  }
  return sys::Ok();
}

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
  TRY(decodeObject(doc, what, fields(out)));
  return out;
}

int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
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
  j["sans"] = r.SANs.empty() ? Json(nullptr) : Json(r.SANs);
  return dump(j);
}

std::string encodeJSON(const SignTLSClientRequest& r) {
  Json j;
  j["csr"] = r.CSR;
  return dump(j);
}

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

sys::Result<std::string> decodeErrorBody(std::string_view body) {
  struct ErrorBody {
    std::string error;
  };
  sys::Result<ErrorBody> got = decode<ErrorBody>(
      body, "errorBody", [](ErrorBody& r) { return std::vector<Field>{text("error", r.error)}; });
  if (!got) return std::move(got).error();
  return got->error;
}

sys::Result<sys::TimePoint> parseRFC3339(std::string_view s) {
  const auto bad = [s](std::string_view why) {
    return sys::Error("parsing time " + sys::Quote(s) + " as RFC 3339: " + std::string(why));
  };
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("bad layout");
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad("bad digits");
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  long long offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad("bad zone");
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad("bad zone");
    offset = (oh * 3600LL + om * 60LL) * (zone[0] == '-' ? -1 : 1);
  }

  const long long days = std::chrono::sys_days(date).time_since_epoch().count();
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  constexpr long long kGoZero = -62135596800LL;  // 0001-01-01T00:00:00Z
  if (secs == kGoZero && nanos == 0) return sys::TimePoint{};
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 1000000000LL - 1;
  if (secs > kLimit || secs < -kLimit) return bad("out of range");
  return sys::TimePoint(std::chrono::nanoseconds(secs * 1000000000LL + nanos));
}

}  // namespace fenlo::provision
