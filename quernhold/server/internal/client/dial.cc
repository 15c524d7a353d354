// Reaching a server: an endpoint dialled, or the shared server a store
// directory publishes in its SERVE file.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/openssl.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/pipe/pipe.h"
#include "quernhold/server/reach/reach.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::internal::client {

namespace files = quernhold::internal::files;

const quernhold::Error& ErrUnproven = reach::ErrUnproven;

namespace {

// Splits scheme:address at the first colon; an address that begins with
// "//" loses those two characters. Without a colon, all is scheme.
std::pair<std::string_view, std::string_view> SplitEndpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return {endpoint, {}};
  std::string_view address = endpoint.substr(colon + 1);
  if (address.starts_with("//")) address.remove_prefix(2);
  return {endpoint.substr(0, colon), address};
}

Result<std::string> ReadServe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(files::PathError("open", path, errno));
  files::File f(fd, path);
  std::string text;
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = files::ReadSome(fd, buf, path);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return text;
      return Fail(n.error());
    }
    if (*n == 0) return text;
    text.append(buf, *n);
    // A SERVE record is a few hundred bytes; anything far larger is not one.
    if (text.size() > (1 << 20)) return Fail(Errorf("client: SERVE: a file of more than %d bytes", 1 << 20));
  }
}

}  // namespace

Result<Conn> Dial(const Context& ctx, std::string_view endpoint, wire::Hello hello, const TlsOptions* tls) {
  const auto [scheme, address] = SplitEndpoint(endpoint);
  Result<std::unique_ptr<ByteStream>> stream = [&]() -> Result<std::unique_ptr<ByteStream>> {
    if (scheme == "tcp" || scheme == "unix") return DialStream(ctx, scheme, address);
    if (scheme == "tls" && tls != nullptr) return DialTls(ctx, address, *tls);
    if (scheme == "pipe") return Fail(pipe::ErrNamedPipes);
    return Fail(Errorf("client: no transport %q", scheme));
  }();
  if (!stream) return Fail(stream.error());
  return New(ctx, std::move(*stream), std::move(hello));
}

Result<Conn> Found(const Context& ctx, std::string_view dir, wire::Hello hello) {
  // The SERVE of the directory as the system reads its name: a lexical
  // clean of "link/.." would read another directory's.
  Result<std::string> text = ReadServe((dir.empty() ? std::string(".") : std::string(dir)) + "/server/SERVE");
  if (!text) return Fail(text.error());
  Result<wire::Published> published = wire::ParsePublished(*text);
  if (!published) return Fail(Errorf("client: SERVE: %w", published.error()));
  if (published->Endpoints.empty()) return Fail(Error::New("client: SERVE names no endpoint"));
  return Proven(ctx, *published, published->Endpoints.front(), std::move(hello));
}

Result<Conn> Proven(const Context& ctx, const wire::Published& published, std::string_view endpoint,
                    wire::Hello hello) {
  std::string challenge(wire::kChallengeSize, '\0');
  ::quernhold::internal::digest::InitOpenSSL();
  if (RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), static_cast<int>(challenge.size())) != 1)
    return Fail(Error::New("client: no random bytes for the challenge"));
  hello.Challenge = challenge;

  Result<Conn> conn = Dial(ctx, endpoint, std::move(hello));
  if (!conn) return Fail(conn.error());
  const std::optional<std::string>& proof = conn->Welcome().Proof;
  if (!published.Proves(challenge, proof ? *proof : std::string_view{})) {
    // Close waits for the receive thread.
    const quernhold::Error close_err = conn->Close();
    return Fail(Join({ErrUnproven, close_err}));
  }
  return conn;
}

}  // namespace quernhold::server::internal::client
