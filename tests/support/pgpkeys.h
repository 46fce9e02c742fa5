#pragma once
// Real OpenPGP public keys made by gpg (ed25519, user IDs at fenlo.test),
// armoured as gpg exports them, with the fingerprints gpg lists for them.
#include <string>

namespace fenlo::testing {

inline const std::string kPGPKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEayH9ZhYJKwYBBAHaRw8BAQdAPVgmmqFFK2ReVIBhm9o/Rft7vKv5yu5GsqaD\n"
    "Ga9bRC+0IUZlbmxvIFVuaXQgVGVzdCA8dW5pdEBmZW5sby50ZXN0PoiQBBMWCAA4\n"
    "FiEEx+TJ1P0qVGtDjAfFZp1/WFDOrDEFAmsh/WYCGwMFCwkIBwIGFQoJCAsCBBYC\n"
    "AwECHgECF4AACgkQZp1/WFDOrDEYrwEA3pO48+I5TopA+6Zz+ShtB4EvY2TJqo+n\n"
    "YB+tMHWFMrYA/2OM/ByKNUZ/rhmMH9L4oHLeyhY7zuQDi+ZapyHYrBkF\n"
    "=YL6R\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
inline const std::string kPGPKeyFingerprint = "C7E4C9D4FD2A546B438C07C5669D7F5850CEAC31";

// kPGPKey's key followed by a second one in the same block.
inline const std::string kPGPTwoKeys =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEayH9ZhYJKwYBBAHaRw8BAQdAPVgmmqFFK2ReVIBhm9o/Rft7vKv5yu5GsqaD\n"
    "Ga9bRC+0IUZlbmxvIFVuaXQgVGVzdCA8dW5pdEBmZW5sby50ZXN0PoiQBBMWCAA4\n"
    "FiEEx+TJ1P0qVGtDjAfFZp1/WFDOrDEFAmsh/WYCGwMFCwkIBwIGFQoJCAsCBBYC\n"
    "AwECHgECF4AACgkQZp1/WFDOrDEYrwEA3pO48+I5TopA+6Zz+ShtB4EvY2TJqo+n\n"
    "YB+tMHWFMrYA/2OM/ByKNUZ/rhmMH9L4oHLeyhY7zuQDi+ZapyHYrBkFmDMEayH/\n"
    "XRYJKwYBBAHaRw8BAQdAAw/Kv+iMY3yj3pTNoona1w2POdMDoxbJ90/HZS/uyAS0\n"
    "IEZlbmxvIFNlY29uZCA8c2Vjb25kQGZlbmxvLnRlc3Q+iJAEExYIADgWIQQeH8Dg\n"
    "781pu5m1TWNZE6Owg92q0wUCayH/XQIbAwULCQgHAgYVCgkICwIEFgIDAQIeAQIX\n"
    "gAAKCRBZE6Owg92q0xclAP4n5/AKP6llZrva9rm5Qjqn3ihxqosFioFdIluax27L\n"
    "1AD/StWVeUgiXusRqkqEBPzaoK4S7V/rbffLLCCma2qIJwU=\n"
    "=5atP\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
inline const std::string kPGPSecondFingerprint = "1E1FC0E0EFCD69BB99B54D635913A3B083DDAAD3";

}  // namespace fenlo::testing
