// Publishing a shared server: a private local socket, and the record SERVE in
// the store's server folder that names it, so that the command line and
// applications find the server and can check its proof against the secret.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The folder a socket falls back to: XDG_RUNTIME_DIR, else TMPDIR, else
// /tmp. A value counts only when it is an absolute path to a folder that is
// there: a relative one is ignored, as the base-directory convention says
// (an address must mean the same from every working folder), and nothing
// is made outside the store but the server's own folder.
std::string FallbackBase() { return files::FolderFromEnv({"XDG_RUNTIME_DIR", "TMPDIR"}); }

// Where the local socket lives. The endpoint is what clients dial: the
// socket in the server folder by the directory's real path, when that path
// is short enough; else the socket in a private folder named after the
// directory's identity, under the runtime or temporary folder. socket is
// the path that removes it: inside the server folder the store holds (the
// directory may have been moved by then), or in the private folder.
struct Local {
  std::string endpoint;
  std::string socket;
  std::string folder;  // the private folder; empty for the server folder
};

// named: the server folder by the directory's real path; held: the same
// folder through the directory the store holds; dirid: its identity.
Result<Local> LocalEndpoint(const std::string& named, const std::string& held, const std::string& dirid) {
  std::string path = files::Join(named, "quernhold.sock");
  if (path.size() < kSunPath) return Local{"unix://" + path, files::Join(held, "quernhold.sock"), {}};
  const std::string folder = files::Join(FallbackBase(), wire::SocketFolderName(dirid));
  if (Error err = internal::priv::Dir(folder)) return Fail(err);
  path = files::Join(folder, "quernhold.sock");
  if (path.size() >= kSunPath)
    return Fail(Errorf("a socket path of %d bytes, past the %d a sockaddr_un holds", path.size(), kSunPath - 1));
  return Local{"unix://" + path, path, folder};
}

// The identity of the directory the store holds.
Result<std::string> HeldDirID(const Store& store) {
  struct stat st {};
  if (::stat(store.Held().c_str(), &st) != 0) return Fail(files::PathError("stat", store.Dir(), errno));
  return wire::DirID(st.st_dev, st.st_ino);
}

Error RemoveIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return files::PathError("remove", path, errno);
}

// Removes the socket and, when it lived there, its private folder, which
// is left alone while it holds anything else.
Error RemoveSocket(const Local& local) {
  if (Error err = RemoveIfThere(local.socket)) return err;
  if (local.folder.empty() || ::rmdir(local.folder.c_str()) == 0) return {};
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return {};
  return files::PathError("remove", local.folder, errno);
}

Error WriteServe(const detail::ServerState& s, const std::string& dir, const std::string& endpoint,
                 const std::string& dirid) {
  wire::Published p{
      .Protocol = 1,
      .Server = s.options().Version,
      .PID = ::getpid(),
      .Instance = encoding::Base64URLEncode(s.instance()),
      .Secret = encoding::Base64URLEncode(s.secret()),
      .Endpoints = {endpoint},
      .Sidecar = s.options().Sidecar,
      .DirID = dirid,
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
  // Named by the real path of the directory the store holds, for messages
  // and the endpoint: the one directory served, whatever name it was given
  // by (a lexical clean of "link/.." is another). What is written or
  // removed later goes through the folder the store holds.
  Result<std::string> real = files::ResolveExisting(s.store().Held());
  if (!real) {
    const auto* failed = As<files::PathFailure>(real.error());
    return fail(files::PathError("stat", s.store().Dir(), failed ? failed->code : ENOENT));
  }
  const std::string named = files::Join(*real, "server");
  if (Error err = internal::priv::Dir(named)) return fail(err);
  if (Error err = RemoveIfThere(files::Join(dir, "SERVE"))) return fail(err);
  Result<std::string> dirid = HeldDirID(s.store());
  if (!dirid) return fail(dirid.error());
  Result<Local> local = LocalEndpoint(named, dir, *dirid);
  if (!local) return fail(local.error());
  if (Error err = RemoveIfThere(local->socket)) return fail(err);
  Result<std::shared_ptr<Listener>> listener = Listen(ctx, local->endpoint);
  if (!listener) return fail(listener.error());
  if (Error err = WriteServe(s, dir, (*listener)->Addr(), *dirid)) {
    const Error closed = (*listener)->Close();
    release();
    return Fail(Join({Errorf("server: publish: %w", err), closed}));
  }
  Unpublish unpublish = [dir, local = *local, release] {
    Error err = Join({RemoveIfThere(files::Join(dir, "SERVE")), RemoveSocket(local)});
    release();
    return err;
  };
  return std::make_pair(*listener, std::move(unpublish));
}

}  // namespace quernhold::server
