// Publishing a shared server: a private local socket, and the record SERVE in
// the store's server folder that names it, so that the command line and
// applications find the server and can check its proof against the secret.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/digest/openssl.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/server/internal/private/private.h"
#include "quernhold/server/server.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server {

namespace files = ::quernhold::internal::files;
namespace encoding = ::quernhold::internal::encoding;

namespace {

constexpr std::size_t kSunPath = 104;  // a sockaddr_un's path holds 103 bytes and its end

Result<std::string> Absolute(const std::string& path) {
  if (path.starts_with('/')) return files::Clean(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return Fail(files::SyscallError("getwd", errno));
  return files::Clean(std::string(cwd) + "/" + path);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The endpoint of the local socket: in the server folder when its path is
// short enough, else in a private folder named after the store directory
// under the runtime or temporary folder.
Result<std::string> LocalEndpoint(const std::string& server_dir) {
  Result<std::string> abs = Absolute(server_dir);
  if (!abs) return Fail(abs.error());
  std::string path = files::Join(*abs, "quernhold.sock");
  if (path.size() >= kSunPath) {
    std::string base = Getenv("XDG_RUNTIME_DIR");
    if (base.empty()) base = Getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
    const std::string folder = files::Join(base, wire::SocketFolderName(files::Dir(*abs)));
    if (Error err = internal::priv::Dir(folder)) return Fail(err);
    path = files::Join(folder, "quernhold.sock");
  }
  if (path.size() >= kSunPath)
    return Fail(Errorf("a socket path of %d bytes, past the %d a sockaddr_un holds", path.size(), kSunPath - 1));
  return "unix://" + path;
}

Error RemoveIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return files::PathError("remove", path, errno);
}

Error RemoveSocket(const std::string& endpoint) {
  if (!endpoint.starts_with("unix://")) return {};
  return RemoveIfThere(endpoint.substr(7));
}

Error WriteServe(const detail::ServerState& s, const std::string& dir, const std::string& endpoint) {
  wire::Published p{
      .Protocol = 1,
      .Server = s.options().Version,
      .PID = ::getpid(),
      .Instance = encoding::Base64URLEncode(s.instance()),
      .Secret = encoding::Base64URLEncode(s.secret()),
      .Endpoints = {endpoint},
      .Sidecar = s.options().Sidecar,
  };
  const std::string text = p.JSON();
  unsigned char suffix[6];
  ::quernhold::internal::digest::InitOpenSSL();
  if (RAND_bytes(suffix, sizeof suffix) != 1) return Error::New("the system's random source failed");
  const std::string tmp = files::Join(dir, "SERVE." + ::quernhold::internal::digest::Hex({reinterpret_cast<char*>(suffix), 6}));
  Result<files::File> f = files::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return f.error();
  Error err = Join({files::WriteAll(f->fd(), text, tmp), f->Sync(), f->Close()});
  if (err) return Join({err, RemoveIfThere(tmp)});
  const std::string serve = files::Join(dir, "SERVE");
  if (::rename(tmp.c_str(), serve.c_str()) != 0) {
    const Error renamed = files::PathError("rename", tmp, errno);
    return Join({renamed, RemoveIfThere(tmp)});
  }
  return {};
}

}  // namespace

Result<std::pair<std::shared_ptr<Listener>, Unpublish>> Server::Publish(const Context& ctx) {
  detail::ServerState& s = *state_;
  Result<Claimed> claim = s.store().Claim("server/");
  if (!claim) return Fail(Errorf("server: publish: %w", claim.error()));
  auto release = claim->release;
  const std::string dir = claim->path;
  auto fail = [&](const Error& err) {
    release();
    return Fail(Errorf("server: publish: %w", err));
  };
  if (Error err = internal::priv::Dir(dir)) return fail(err);
  if (Error err = RemoveIfThere(files::Join(dir, "SERVE"))) return fail(err);
  Result<std::string> endpoint = LocalEndpoint(dir);
  if (!endpoint) return fail(endpoint.error());
  if (Error err = RemoveSocket(*endpoint)) return fail(err);
  Result<std::shared_ptr<Listener>> listener = Listen(ctx, *endpoint);
  if (!listener) return fail(listener.error());
  if (Error err = WriteServe(s, dir, (*listener)->Addr())) {
    const Error closed = (*listener)->Close();
    release();
    return Fail(Join({Errorf("server: publish: %w", err), closed}));
  }
  const std::string addr = (*listener)->Addr();
  Unpublish unpublish = [dir, addr, release] {
    Error err = Join({RemoveIfThere(files::Join(dir, "SERVE")), RemoveSocket(addr)});
    release();
    return err;
  };
  return std::make_pair(*listener, std::move(unpublish));
}

}  // namespace quernhold::server
