/*
 * Handles the record a server publishes about itself (protocol, identity, secret, endpoints), as
 * one line of JSON and back, plus the proof check that uses its secret. JSON and ParsePublished
 * use the same field names, and ParsePublished decodes them by position in kFields. Proves rejects
 * any input of the wrong size before comparing.
 */
#include "quernhold/server/wire/published.h"

#include <array>

#include <openssl/crypto.h>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/json/json.h"

namespace quernhold::server::wire {

// Fields go out in a fixed order, sidecar and dirid only when set, and a trailing newline ends the
// record.
std::string Published::JSON() const {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("protocol", Protocol).String("server", Server).Int("pid", PID);
  w.String("instance", Instance).String("secret", Secret);
  w.Key("endpoints");
  json::AppendList(out, &Endpoints, [](std::string& o, const std::string& e) { json::AppendString(o, e); });
  if (Sidecar) w.Bool("sidecar", true);
  if (!DirID.empty()) w.String("dirid", DirID);
  // Only floats can fail, and the record holds none.
  (void)w.Close();
  out += '\n';
  return out;
}

// The device and inode as decimal joined by a colon: dev 2049 and ino 131 give "2049:131".
std::string DirID(std::uint64_t dev, std::uint64_t ino) { return std::to_string(dev) + ":" + std::to_string(ino); }

std::string SocketFolderName(std::string_view key) {
  namespace digest = ::quernhold::internal::digest;
  // Only the first eight bytes of the key's digest, hex-encoded, go into the name, which keeps it
  // short and fixed in length for any key.
  return "quernhold-" + digest::Hex(digest::Sum(key).substr(0, 8));
}

Result<Published> ParsePublished(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Published p;
  // A JSON null gives a default-constructed Published with no error.
  if (doc->is_null()) return p;
  if (!doc->is_object())
    return Fail(json::TypeError(*doc, "wire.Published"));
  static constexpr std::array<std::string_view, 8> kFields = {"protocol",  "server",  "pid",  "instance",
                                                              "secret",    "endpoints", "sidecar", "dirid"};
  // v[i] belongs to kFields[i], so the indices below must follow the array's order.
  const std::vector<const json::Value*> v = json::MatchFields(*doc, kFields);
  if (quernhold::Error err = json::Decode(v[0], p.Protocol, "Published.protocol")) return Fail(err);
  if (quernhold::Error err = json::Decode(v[1], p.Server, "Published.server")) return Fail(err);
  if (quernhold::Error err = json::Decode(v[2], p.PID, "Published.pid")) return Fail(err);
  if (quernhold::Error err = json::Decode(v[3], p.Instance, "Published.instance")) return Fail(err);
  if (quernhold::Error err = json::Decode(v[4], p.Secret, "Published.secret")) return Fail(err);
  // An absent or null endpoints field leaves the default list, and any other field that is not an
  // array fails.
  if (const json::Value* list = v[5]; list != nullptr && !list->is_null()) {
    if (!list->is_array())
      return Fail(json::TypeError(*list, "[]string", "Published.endpoints"));
    p.Endpoints.clear();
    for (const json::Value& e : list->elements()) {
      std::string s;
      if (quernhold::Error err = json::Decode(&e, s, "Published.endpoints")) return Fail(err);
      p.Endpoints.push_back(std::move(s));
    }
  }
  if (quernhold::Error err = json::Decode(v[6], p.Sidecar, "Published.sidecar")) return Fail(err);
  if (quernhold::Error err = json::Decode(v[7], p.DirID, "Published.dirid")) return Fail(err);
  return p;
}

std::string Prove(std::string_view secret, std::string_view challenge) {
  auto mac = internal::digest::HMAC(secret, challenge);
  if (!mac) return {};  // never a proof that could match
  return std::move(*mac);
}

bool Published::Proves(std::string_view challenge, std::string_view proof) const {
  Result<std::string> secret = internal::encoding::Base64URLDecode(Secret);
  // A secret that fails to decode or has the wrong length proves nothing, so this returns false
  // before any digest is computed.
  if (!secret || secret->size() != kSecretSize) return false;
  if (challenge.size() != kChallengeSize) return false;
  const std::string want = Prove(*secret, challenge);
  if (want.size() != kProofSize || proof.size() != kProofSize) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so how long the check runs does
  // not show how much of the proof matched.
  return CRYPTO_memcmp(want.data(), proof.data(), kProofSize) == 0;
}

}  // namespace quernhold::server::wire
