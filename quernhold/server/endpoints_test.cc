/*
 * Tests for the server's endpoints, run against real sockets, pipes and files. Listen turns
 * "scheme:address" text into listeners or exact error messages, and ParseTokens and LoadTokens
 * turn a tokens file into capability lookups. ServerFixture-based tests call Start first, then
 * hand a listener to server_->Serve on a thread kept in serving_, which ends when the server
 * closes. Peer and TLSPeer then speak raw frames: HELLO first, then requests by stream number. The
 * Publishing tests read the SERVE record that Publish writes beside its socket and check that
 * unpublishing takes both back.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <fstream>

#include "quernhold/internal/files/files.h"
#include "quernhold/server/accept.h"
#include "quernhold/server/internal/client/test_tls.h"
#include "quernhold/server/internal/private/private.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/tls.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::testing {
namespace {

namespace files = ::quernhold::internal::files;
namespace client = ::quernhold::server::internal::client;

TEST(Listen, OpensEachSchemeOrSaysWhyNot) {
  testutil::TempDir tmp;
  auto tcp = Listen(Context(), "tcp:127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Text();
  EXPECT_TRUE((*tcp)->Remote());
  EXPECT_TRUE((*tcp)->Addr().starts_with("tcp://127.0.0.1:"));
  EXPECT_NE((*tcp)->Addr(), "tcp://127.0.0.1:0") << "the chosen port is named";
  auto slashes = Listen(Context(), "tcp://127.0.0.1:0");
  ASSERT_TRUE(slashes.has_value());

  for (const std::string_view name : {"a.sock", "b.sock"}) {
    const std::string path = tmp.Join(std::string(name));
    const std::string endpoint = (name[0] == 'a' ? "unix://" : "unix:") + path;
    auto l = Listen(Context(), endpoint);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    EXPECT_FALSE((*l)->Remote());
    EXPECT_EQ((*l)->Addr(), endpoint);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read or write the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct Case {
    std::string endpoint, message;
  };
  // Scheme matching is case-sensitive, so "TCP" fails like an unknown scheme; text with no colon,
  // tls without a certificate config, and the pipe scheme each fail with their own message.
  for (const Case& c : {Case{"TCP:127.0.0.1:0", "server: no transport \"TCP\" in \"TCP:127.0.0.1:0\""},
                        Case{"localhost", "server: an endpoint is scheme:address, not \"localhost\""},
                        Case{"tls:127.0.0.1:0", "server: tls needs a certificate"},
                        Case{"pipe:quernhold", "named pipes are Windows'"},
                        Case{"quic:127.0.0.1:0", "server: no transport \"quic\" in \"quic:127.0.0.1:0\""}}) {
    auto l = Listen(Context(), c.endpoint);
    ASSERT_FALSE(l.has_value()) << c.endpoint;
    EXPECT_EQ(l.error().Text(), c.message);
  }
  // A path that is taken is the platform's refusal, unchanged.
  auto again = Listen(Context(), "unix:" + tmp.Join("b.sock"));
  ASSERT_FALSE(again.has_value());
  // Only a substring is checked, because the platform's own text is passed through.
  EXPECT_NE(again.error().Text().find("address already in use"), std::string::npos) << again.error().Text();
}

TEST(Listen, TellsALoopbackAddress) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  for (const Case& c : {Case{"tcp://127.0.0.1:80", true}, Case{"tcp://127.9.9.9:80", true},
                        Case{"tcp://[::1]:80", true}, Case{"tls://[::ffff:127.0.0.1]:80", true},
                        Case{"tcp://0.0.0.0:80", false}, Case{"tcp://[::]:80", false},
                        Case{"tcp://192.168.1.5:80", false}, Case{"tcp://[2001:db8::1]:80", false}})
    EXPECT_EQ(IsLoopbackEndpoint(c.addr), c.loopback) << c.addr;
}

TEST(Tokens, ParseKeepsEachLinesCapabilityOrSaysWhichLineIsBad) {
  const std::string a = NewToken(1), b = NewToken(2);
  // Leading spaces, a run of spaces, a trailing "\r" and a tab all separate or trim fields alike;
  // the comment line and the blank and whitespace-only lines are skipped.
  auto t = ParseTokens("# comments and blank lines\n\n   \r\n  data " + a + "  \r\nadmin\t" + b);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->Lookup(a), "data");
  EXPECT_EQ(t->Lookup(b), "admin");
  EXPECT_EQ(t->Lookup(NewToken(3)), std::nullopt);
  EXPECT_EQ(t->Lookup(a + "="), std::nullopt) << "only the file's exact text matches";
  EXPECT_EQ(ParseTokens("# only comments\n\n")->size(), 0u);

  const std::string padded = encoding::Base64Encode(testutil::RandomBytes(32, 4));  // "=" and "+/"
  struct Case {
    std::string text, message;
  };
  for (const Case& c : {
           Case{"admin " + a + " # a comment", "server: tokens, line 1: a line is a capability and a token, not 5 fields"},
           Case{"#\n#\nadmin", "server: tokens, line 3: a line is a capability and a token, not 1 fields"},
           Case{"Admin " + a, "server: tokens, line 1: a capability is admin or data, not \"Admin\""},
           Case{"data " + padded, "server: tokens, line 1: a token is 32 random bytes in base64url"},
           Case{"data " + encoding::Base64URLEncode(testutil::RandomBytes(31, 5)),
                "server: tokens, line 1: a token is 32 random bytes in base64url"},
           Case{"data " + encoding::Base64URLEncode(testutil::RandomBytes(33, 6)),
                "server: tokens, line 1: a token is 32 random bytes in base64url"},
           Case{"data " + a + "\n" + std::string(65'536, ' '), "token too long"},
       }) {
    auto bad = ParseTokens(c.text);
    ASSERT_FALSE(bad.has_value()) << c.message;
    EXPECT_EQ(bad.error().Text(), c.message);
    // Even the first case, whose line holds a valid token, must keep the token out of the message.
    EXPECT_EQ(bad.error().Text().find(a), std::string::npos) << "an error shows a token";
  }
}

// Each of these modes gives a group or other permission bit, including 0602's write-only bit for
// others, and each is refused with the path and an ls-style mode string in the message.
TEST(Tokens, AFileOthersMayReadIsRefused) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("tokens");
  std::ofstream(path) << "admin " << NewToken(1) << "\n";
  for (mode_t mode : {0644, 0640, 0602, 0660}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto t = LoadTokens(path);
    ASSERT_FALSE(t.has_value()) << std::oct << mode;
    EXPECT_NE(t.error().Text().find(path), std::string::npos);
    EXPECT_NE(t.error().Text().find(mode == 0644   ? "-rw-r--r--"
                                    : mode == 0640 ? "-rw-r-----"
                                    : mode == 0602 ? "-rw-----w-"
                                                   : "-rw-rw----"),
              std::string::npos)
        << t.error().Text();
  }
  // Owner-only read and write is the one mode here that loads.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto t = LoadTokens(path);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Lookup(NewToken(1)), "admin");
}

// ---- TLS --------------------------------------------------------------------

class Endpoints : public ServerFixture {};

// The certificate is generated into the fixture's directory; the only token is a data token, and
// the Download handler is registered before Start.
TEST_F(Endpoints, ATLSEndpointServesTokenClientsThroughTLS) {
  const auto cert = client::testing::MakeCert(dir_.path());
  auto config = TLSConfig::Load(cert.cert_file, cert.key_file);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  options_.Tokens = *ParseTokens("data " + NewToken(1));
  Handle(kDownload, &Download);
  Start();
  auto l = Listen(Context(), "tls:127.0.0.1:0", *config);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_TRUE((*l)->Remote());
  EXPECT_TRUE((*l)->Addr().starts_with("tls://127.0.0.1:"));
  serving_.emplace_back([this, l = *l] { (void)server_->Serve(ctx_, l); });  // ends with the server's Close

  // The TLS peer wraps a plain TCP peer and trusts the generated certificate file.
  TLSPeer p(Peer::TCP((*l)->Addr()), cert.cert_file);
  ASSERT_TRUE(p.ok());
  std::string hello;
  wire::Hello{.Protocol = 1, .Client = "tls peer", .Token = NewToken(1)}.Append(hello);
  ASSERT_TRUE(p.Send({.Kind = wire::Kind::Hello}, hello));
  auto f = p.Read();
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->h.Kind, wire::Kind::Welcome);
  wire::Welcome w;
  ASSERT_FALSE(w.Decode(f->body));
  // The capability comes from the token's line in the tokens text, not from the endpoint.
  EXPECT_EQ(w.Capability, "data");
  // A download of 3 MiB: many writes from the writer's thread while the
  // reader's thread waits for frames, on one TLS connection.
  ASSERT_TRUE(p.Send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kDownload, .Stream = 1}, "48 65536"));
  std::size_t bytes = 0;
  for (;;) {
    f = p.Read();
    ASSERT_TRUE(f.has_value());
    if (f->h.Kind == wire::Kind::Data) {
      bytes += f->body.size();
      // Each data frame is credited back by its exact size on stream 1, so the window refills and
      // the download keeps flowing.
      std::string credit;
      wire::AppendCredit(credit, 1, static_cast<std::uint32_t>(f->body.size()));
      // AppendCredit builds a whole frame, so its header is parsed back out and the rest after
      // kHeaderSize is sent as the body.
      ASSERT_TRUE(p.Send(wire::ParseHeader(credit), credit.substr(wire::kHeaderSize)));
    }
    if (f->h.Flags & wire::kEnd) break;
  }
  // The last frame carries kEnd and no other flag, so no error flag is set.
  EXPECT_EQ(f->h.Flags, wire::kEnd);
  // 48 × 65,536 = 3,145,728 bytes, plus 1, gives 3,145,729.
  EXPECT_EQ(bytes, 48u * 65536 + 1);  // the items and the empty trailer's one byte

  // A peer that does not speak TLS gets nothing and the server goes on.
  Peer plain = Peer::TCP((*l)->Addr());
  plain.Send({.Kind = wire::Kind::Hello}, hello);
  EXPECT_TRUE(plain.Closed());
}

// A missing certificate is reported under a "tls: certificate <path>: " prefix, followed by the
// cause; a key from a different generated pair is reported under "tls: key <path>".
TEST_F(Endpoints, TLSConfigSaysWhatIsWrongWithItsFiles) {
  const auto cert = client::testing::MakeCert(dir_.path());
  auto missing = TLSConfig::Load(dir_.Join("none.pem"), cert.key_file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("tls: certificate " + dir_.Join("none.pem") + ": "))
      << missing.error().Text();
  testutil::TempDir other;
  const auto wrong = client::testing::MakeCert(other.path());
  auto mismatch = TLSConfig::Load(cert.cert_file, wrong.key_file);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().Text().starts_with("tls: key " + wrong.key_file)) << mismatch.error().Text();
}

// Standard input and output: a local connection over two pipes, which ends
// when its input does.
TEST_F(Endpoints, StdioServesOneLocalConnection) {
  Handle(kEcho, &Echo);
  Start();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The test's copies of the ends handed to StdioConn are closed next, so closing in[1] later is
  // what ends the server's input, and out[0] sees the end when the connection lets go.
  auto conn = StdioConn(in[0], out[1]);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ::close(in[0]);
  ::close(out[1]);
  Error served;
  // The result is written on the serving thread and read only after join.
  std::jthread serving([&] { served = server_->ServeConn(Context(), std::move(*conn), false); });
  Peer reader(out[0]);
  // Each frame goes out in a single write, and a short write fails the test.
  auto send = [&](const wire::Header& h, std::string_view body) {
    std::string f;
    wire::AppendFrame(f, h, body);
    ASSERT_EQ(::write(in[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  };
  std::string hello;
  // The HELLO carries no token, as on a local connection.
  wire::Hello{.Protocol = 1, .Client = "parent"}.Append(hello);
  send({.Kind = wire::Kind::Hello}, hello);
  auto f = reader.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Kind, wire::Kind::Welcome);
  send({.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = kEcho, .Stream = 1}, "over pipes");
  ::close(in[1]);  // the parent is done: the answer still comes, then the end
  f = reader.ReadStream(1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "over pipes");
  // Once the answer is out, the server closes its side because its input has ended.
  EXPECT_TRUE(reader.Closed());
  serving.join();
  // A connection that ends because its input did is no error for ServeConn.
  EXPECT_FALSE(served) << served.Text();
}

// Running out of descriptors for a while does not end a listener: it waits
// and tries again, until a connection comes or it is closed.
TEST(Listen, WaitsOutAShortageOfDescriptors) {
  Signal closed;
  int calls = 0;
  // The first try fails with EMFILE (the process's limit), the second with ENFILE (the system's),
  // and the third returns descriptor 42.
  auto short_twice = [&] {
    if (++calls <= 2) {
      errno = calls == 1 ? EMFILE : ENFILE;
      return -1;
    }
    return 42;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::AcceptPatiently(closed, short_twice).value_or(-1), 42);
  EXPECT_EQ(calls, 3);
  // The two failed tries must be followed by waits of at least 15 ms in total.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms) << "it did not wait between tries";

  auto always_short = [] {
    errno = EMFILE;
    return -1;
  };
  // The signal fires 50 ms in, while every try fails, so the wait itself must notice the close and
  // return ErrClosed.
  std::jthread closing([&] {
    std::this_thread::sleep_for(50ms);
    closed.Fire();
  });
  auto r = detail::AcceptPatiently(closed, always_short);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrClosed));

  Signal open;
  auto broken = [] {
    errno = EBADF;
    return -1;
  };
  // EBADF is not a shortage, so it fails at once with the accept error in its text, with no retry.
  r = detail::AcceptPatiently(open, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "accept: bad file descriptor");
}

// Every descriptor the server makes is closed on exec: a child the program
// starts (a sidecar, a test run) inherits none of them.
TEST_F(Endpoints, EveryDescriptorIsClosedOnExec) {
  auto open_fds = [] {
    std::set<int> fds;
    // opendir's own descriptor shows up in the listing and is gone once the listing ends.
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    ::closedir(d);
    return fds;
  };
  // The baseline is taken before the server starts, so only descriptors made afterwards are
  // checked.
  const std::set<int> before = open_fds();
  Handle(kEcho, &Echo);
  Start();
  auto published = server_->Publish(Context());
  ASSERT_TRUE(published.has_value()) << published.error().Text();
  serving_.emplace_back([this, l = published->first] { (void)server_->Serve(ctx_, l); });  // ends with Close
  Peer p = Admin();
  ExpectServing(p, 1);
  Peer q = Peer::Unix(published->first->Addr().substr(7));
  ASSERT_TRUE(q.Hello().has_value());
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto stdio = StdioConn(in[0], out[1]);
  ASSERT_TRUE(stdio.has_value());
  int checked = 0;
  for (int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own, gone already
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " survives an exec";
    checked++;
  }
  // More than six new descriptors must have been checked, counting the four pipe ends, which were
  // made with O_CLOEXEC.
  EXPECT_GT(checked, 6);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  // The second element of Publish's result is the unpublish call, which must succeed.
  EXPECT_FALSE(published->second());
}

// A parent that went away (its end of the output pipe closed) fails the
// server's writes; it does not end the process with SIGPIPE.
TEST(Stdio, AGoneReaderFailsAWriteInsteadOfEndingTheProcess) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto conn = StdioConn(in[0], out[1]);
  ASSERT_TRUE(conn.has_value());
  // Every end but in[1] is closed, out[0] included, so the output pipe has no reader left.
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  // With no reader, the write must come back as an EPIPE error, "broken pipe", and the process
  // must go on.
  const Error err = (*conn)->Write("a frame nobody reads");
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("broken pipe"), std::string::npos) << err.Text();
  // The first Close succeeds; the second is ErrClosed.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close().SameAs(ErrClosed));
  ::close(in[1]);
}

// A socket's read that follows much writing (an answer streaming out) waits
// for input in its own way: it still returns what arrives, and a close from
// another thread still ends it.
TEST(Socket, AReadAfterMuchWritingGetsInputAndEndsAtClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::unique_ptr<Conn> conn = SocketConn(fds[0]);
  // The drain thread reads whatever reaches fds[1] until end or error, so the 1 MiB write and the
  // later 2 MiB of parts can finish.
  std::jthread drain([&] {
    char buf[64 << 10];
    while (::read(fds[1], buf, sizeof buf) > 0) {
    }
  });
  const std::string answer(1 << 20, 'a');
  char buf[16];
  ASSERT_FALSE(conn->Write(answer));
  {
    // The peer writes only after 20 ms, so the Read must actually wait for input.
    std::jthread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(::write(fds[1], "credit", 6), 6);
    });
    Result<std::size_t> n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(std::string_view(buf, *n), "credit");
  }
  const std::string_view parts[] = {answer, answer};
  ASSERT_FALSE(conn->WriteParts(parts));
  // The close comes 20 ms later, while the Read below is blocked, and that Read must end with
  // ErrClosed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(conn->Close());
  });
  Result<std::size_t> n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().SameAs(ErrClosed)) << n.error().Text();
  // The drain thread ends only when its own read fails or sees the end, so it is joined after the
  // closer.
  closer.join();
  drain.join();
  ::close(fds[1]);
}

// A read into two parts takes what is there into the first part, then on
// into the second, in one receive; a short arrival fills the first part
// only as far as it goes; the peer's close is the end.
TEST(Socket, ReadPartsFillsTheFirstPartThenTheSecond) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::unique_ptr<Conn> conn = SocketConn(fds[0]);
  char first[6], then[8];
  // Ten bytes arrive: six fill the first buffer, the other four go to the start of the second, and
  // ten is returned.
  ASSERT_EQ(::write(fds[1], "abcdefghij", 10), 10);
  Result<std::size_t> n = conn->ReadParts(first, then);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string_view(first, 6), "abcdef");
  EXPECT_EQ(std::string_view(then, 4), "ghij");
  // Only three bytes arrive, so only the start of the first buffer is filled.
  ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
  n = conn->ReadParts(first, then);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string_view(first, *n), "xyz");
  ::close(fds[1]);
  // After the peer closes, ReadParts reports ErrEOF.
  n = conn->ReadParts(first, then);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().SameAs(ErrEOF)) << n.error().Text();
}

// ---- Publishing -------------------------------------------------------------

class Publishing : public ServerFixture {
 protected:
  // The server's directory is "server" inside the store's directory.
  std::string ServerDir() { return files::Join(store_->Dir(), "server"); }
  // The whole SERVE file is read and parsed; if it is missing, the text is empty and
  // ParsePublished decides the result.
  Result<wire::Published> ReadServe() {
    std::ifstream in(files::Join(ServerDir(), "SERVE"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return wire::ParsePublished(text);
  }
};

TEST_F(Publishing, PublishesTheSocketAndARecordOnlyTheUserReads) {
  options_.Version = "0.9";
  Start();
  // Left by a killed server: a stale record and a stale socket.
  ASSERT_EQ(::mkdir(ServerDir().c_str(), 0755), 0);
  std::ofstream(files::Join(ServerDir(), "SERVE")) << "{\"protocol\":1}\n";
  // A listener still holds the stale socket path that Publish must take over.
  auto stale = Listen(Context(), "unix:" + files::Join(ServerDir(), "quernhold.sock"));
  ASSERT_TRUE(stale.has_value());
  std::ofstream(files::Join(ServerDir(), "SERVE.crash1")) << "half";

  auto published = server_->Publish(Context());
  ASSERT_TRUE(published.has_value()) << published.error().Text();
  auto [listener, unpublish] = *published;
  const std::string sock = files::Join(ServerDir(), "quernhold.sock");
  EXPECT_EQ(listener->Addr(), "unix://" + sock);
  EXPECT_FALSE(listener->Remote());
  struct stat st{};
  ASSERT_EQ(::stat(ServerDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files::Join(ServerDir(), "SERVE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // SERVE.crash1 must still exist after Publish; the message prints only when it is gone.
  EXPECT_EQ(::access(files::Join(ServerDir(), "SERVE.crash1").c_str(), F_OK), 0) << "a crash's leftover went";

  auto rec = ReadServe();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(rec->Protocol, 1);
  EXPECT_EQ(rec->Server, "0.9");
  EXPECT_EQ(rec->PID, ::getpid());
  // The record names exactly one endpoint, the published socket.
  EXPECT_EQ(rec->Endpoints, std::vector<std::string>{listener->Addr()});
  EXPECT_FALSE(rec->Sidecar);
  std::ifstream raw(files::Join(ServerDir(), "SERVE"));
  std::string text((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // A record that is not a sidecar's leaves the field out entirely, rather than writing false.
  EXPECT_EQ(text.find("sidecar"), std::string::npos);

  // A client that found the record and reached the socket checks the proof.
  serving_.emplace_back([this, l = listener] { (void)server_->Serve(ctx_, l); });  // ends with Close
  Peer p = Peer::Unix(sock);
  const std::string challenge = testutil::RandomBytes(16, 9);
  auto w = p.Hello({.Challenge = challenge});
  ASSERT_TRUE(w.has_value());
  // The proof from WELCOME must check out against the challenge and the record; a missing proof
  // counts as empty.
  EXPECT_TRUE(rec->Proves(challenge, w->Proof.value_or("")));

  // Unpublishing takes the record and the socket back and frees the name.
  EXPECT_FALSE(unpublish());
  EXPECT_NE(::access(files::Join(ServerDir(), "SERVE").c_str(), F_OK), 0);
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  // After unpublishing, the "server/" name can be claimed again.
  auto claim = store_->Claim("server/");
  ASSERT_TRUE(claim.has_value()) << claim.error().Text();
  claim->release();
  (void)(*stale)->Close();
}

// The store's path grows past 110 characters, beyond what a Unix socket address holds (108 bytes
// on Linux), so the socket has to live under XDG_RUNTIME_DIR instead.
TEST_F(Publishing, ADeepDirectoryPublishesInAFolderOfItsOwnElsewhere) {
  options_.Sidecar = true;
  std::string deep = dir_.Join("deep");
  while (deep.size() < 110) deep += "/some-long-folder-name";
  // The fixture's store is closed and a new one is opened at the deep path.
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), deep));
  const std::string runtime = dir_.Join("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);  // a runtime folder that is not there is not used
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Start();
  std::string endpoint;
  // Two publish and unpublish rounds, the second checked against the first's address.
  for (int round = 0; round < 2; round++) {
    auto published = server_->Publish(Context());
    ASSERT_TRUE(published.has_value()) << published.error().Text();
    auto [listener, unpublish] = *published;
    EXPECT_TRUE(listener->Addr().starts_with("unix://" + runtime + "/quernhold-")) << listener->Addr();
    if (round == 1) {
      // The second round must give the same address as the first, since the folder is named after
      // the directory's identity.
      EXPECT_EQ(listener->Addr(), endpoint) << "another folder the second time";
    }
    endpoint = listener->Addr();
    struct stat st{};
    const std::string folder = files::Dir(endpoint.substr(7));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files::Join(folder, "").size(), (runtime + "/quernhold-").size() + 16);
    auto rec = ReadServe();
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->Sidecar);
    // Named after the directory's identity, which SERVE tells.
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // The record's DirID is made from the directory's device and inode numbers.
    EXPECT_EQ(rec->DirID, wire::DirID(st.st_dev, st.st_ino));
    EXPECT_EQ(folder, files::Join(runtime, wire::SocketFolderName(rec->DirID)));
    EXPECT_FALSE(unpublish());
    // Unpublishing removes the socket's folder as well.
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the folder stayed behind";
    (void)listener->Close();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Publishing, AFolderThatIsNotTheUsersOwnIsRefusedAndLeftUnclaimed) {
  Start();
  testutil::TempDir elsewhere;
  // The server's directory is a symlink to a folder elsewhere, which Publish must refuse with
  // ErrNotOwnDir.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), ServerDir().c_str()), 0);
  auto published = server_->Publish(Context());
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().Text().starts_with("server: publish: "));
  EXPECT_TRUE(Is(published.error(), internal::priv::ErrNotOwnDir)) << published.error().Text();
  auto claim = store_->Claim("server/");
  // After the refusal, Publish must have let go of the "server/" name.
  ASSERT_TRUE(claim.has_value()) << "publish kept the name";
  claim->release();
}

}  // namespace
}  // namespace quernhold::server::testing
