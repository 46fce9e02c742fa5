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

// kPGPKey's key followed by a second one in the same block (refused: a
// repository key is one key).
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

// A key with an encryption subkey (gpg's default algorithms), no expiry.
inline const std::string kPGPKeyWithSubkey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEaySHShYJKwYBBAHaRw8BAQdAMwxIOjK1uglZeNE+BFThwWRp9j3o9UWxbloo\n"
    "a2NQuby0JUZlbmxvIFN1YmtleSBUZXN0IDxzdWJrZXlAZmVubG8udGVzdD6IkAQT\n"
    "FggAOBYhBGdEsu7l7TPO7Rpw7VWMWdSGqBbUBQJrJIdKAhsDBQsJCAcCBhUKCQgL\n"
    "AgQWAgMBAh4BAheAAAoJEFWMWdSGqBbU6UEBAP6sN8ltql7iImVudGSouMxJHvvZ\n"
    "IpP+ShwtHj2Ky0/SAQD4Mv8zfcPxBKWUop9Nfm6pcpWEpaGbhTmub2U4uBoIA7g4\n"
    "BGskh0oSCisGAQQBl1UBBQEBB0CHQ+ep3YJOE+rEEmqE/VZMBnAe4IuFCqyCaZzc\n"
    "aVPtIQMBCAeIeAQYFggAIBYhBGdEsu7l7TPO7Rpw7VWMWdSGqBbUBQJrJIdKAhsM\n"
    "AAoJEFWMWdSGqBbUzf8A/joCr9LPcBLiD6gCPPikOvUwTOTo0oU/LC2QHoJ97V4l\n"
    "AQDwhkdG4K/AAXPfpgsp7tFVoE7Ht0oT6vuV+8TNFgwaDg==\n"
    "=5j6f\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
inline const std::string kPGPKeyWithSubkeyFingerprint = "6744B2EEE5ED33CEED1A70ED558C59D486A816D4";

// A key made on 2020-01-01 that expired a day later.
inline const std::string kPGPExpiredKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEXgvhABYJKwYBBAHaRw8BAQdAMrxnJDXRJ/viorno0Z8+IIslAvOwxtKdZp2q\n"
    "Fsj8dZi0J0ZlbmxvIEV4cGlyZWQgVGVzdCA8ZXhwaXJlZEBmZW5sby50ZXN0PoiW\n"
    "BBMWCAA+FiEE+Tx/XTny5TFwlwX6NTsNWfXMLPoFAl4L4QACGwMFCQABUYAFCwkI\n"
    "BwIGFQoJCAsCBBYCAwECHgECF4AACgkQNTsNWfXMLProogEApY3vaiZ9f1GaLczA\n"
    "Qun7c4sRgXZSBc1xf8d08uQfGmwBALDyuk6zEaiX1f377n+MkE4/oww3261G9T0l\n"
    "jG3fbd0C\n"
    "=6I1X\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
inline const std::string kPGPExpiredKeyFingerprint = "F93C7F5D39F2E531709705FA353B0D59F5CC2CFA";

// A key with its revocation certificate imported: the key revocation signature stands right after the key.
inline const std::string kPGPRevokedKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEaySHShYJKwYBBAHaRw8BAQdAQRLafFc24qH/Vz5HhVHxaysjGSK0Kpp8pF7v\n"
    "yutLFTiIeAQgFggAIBYhBPE77/ueVkxzz/EJFtKTMR5u9vtkBQJrJIdKAh0AAAoJ\n"
    "ENKTMR5u9vtkiD0A/ig7LcEnIXTQ439PBWQiFHQDdNPOafyyCDb2FcRRUH8cAQDz\n"
    "1+JtHVfDdQh/KsByMdEdv1qB0GlSQ8gE+XhqZuuOD7QnRmVubG8gUmV2b2tlZCBU\n"
    "ZXN0IDxyZXZva2VkQGZlbmxvLnRlc3Q+iJAEExYIADgWIQTxO+/7nlZMc8/xCRbS\n"
    "kzEebvb7ZAUCaySHSgIbAwULCQgHAgYVCgkICwIEFgIDAQIeAQIXgAAKCRDSkzEe\n"
    "bvb7ZOgiAPoCF+Iff+kTEg+Dw5cIRlqgWzCebabWMk6W7Pd2G3furQEA4e99jmiQ\n"
    "q+IgqdAqk1nwALneKrrJlpg8OgRwZpbC1Aw=\n"
    "=1bR9\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
inline const std::string kPGPRevokedKeyFingerprint = "F13BEFFB9E564C73CFF10916D293311E6EF6FB64";

}  // namespace fenlo::testing
