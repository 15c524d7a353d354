// The floor a socket round trip puts under a call through the server: what a
// server that costs nothing of its own would still take on this machine.
//
//   Tap         a listener whose connections keep, while a recording is on,
//               the bytes the server read and each write it made (whole, as
//               one system call each), so that the shape of a real call
//               (its request frame, the sizes of the answer's writes, the
//               credits the client granted) is taken from the call itself
//   Shape       that shape, parsed from one recorded call
//   EchoPair    a connected pair of Unix stream sockets made like the
//               server's (socket, connect, accept; the accepted side's send
//               buffer as the server asks for it) and a thread behind the
//               far side that reads exactly a request's bytes and writes the
//               answer back in the writes of its shape; RoundTrip times one
//               such exchange from this side, reading as the client does
//               (through a buffer of the frame reader's size) and granting
//               credit where the client's window would
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "medians.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/wire/frame.h"
#include "quernhold/server/wire/frame_reader.h"

namespace bench_floor {

using bench_medians::Must;
namespace server = quernhold::server;
namespace wire = quernhold::server::wire;

// What the tapped connections saw while the recording was on.
struct Recording {
  std::mutex mu;
  bool on = false;
  std::string read;                 // every byte the server read
  std::vector<std::string> writes;  // each write the server made, whole
};

class TappedConn final : public server::Conn {
 public:
  TappedConn(std::unique_ptr<server::Conn> c, Recording& rec) : c_(std::move(c)), rec_(rec) {}

  quernhold::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = c_->Read(buf);
    if (n) {
      std::lock_guard g(rec_.mu);
      if (rec_.on) rec_.read.append(buf.data(), *n);
    }
    return n;
  }
  // Kept before it goes out, so that a client that saw the answer finds it
  // recorded.
  quernhold::Error Write(std::string_view data) override {
    Keep(std::string(data));
    return c_->Write(data);
  }
  quernhold::Error WriteParts(std::span<const std::string_view> parts) override {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    Keep(std::move(joined));
    return c_->WriteParts(parts);
  }
  quernhold::Error Close() override { return c_->Close(); }
  quernhold::Error CloseWrite() override { return c_->CloseWrite(); }
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  std::optional<uid_t> PeerUser() const override { return c_->PeerUser(); }

 private:
  void Keep(std::string bytes) {
    std::lock_guard g(rec_.mu);
    if (rec_.on) rec_.writes.push_back(std::move(bytes));
  }

  std::unique_ptr<server::Conn> c_;
  Recording& rec_;
};

class Tap final : public server::Listener {
 public:
  explicit Tap(std::shared_ptr<server::Listener> l) : l_(std::move(l)) {}

  quernhold::Result<std::unique_ptr<server::Conn>> Accept() override {
    auto c = l_->Accept();
    if (!c) return quernhold::Fail(c.error());
    return std::unique_ptr<server::Conn>(std::make_unique<TappedConn>(std::move(*c), rec_));
  }
  std::string Addr() const override { return l_->Addr(); }
  quernhold::Error Close() override { return l_->Close(); }
  bool Remote() const override { return l_->Remote(); }

  void Start() {
    std::lock_guard g(rec_.mu);
    rec_.on = true;
    rec_.read.clear();
    rec_.writes.clear();
  }
  // Ends the recording and hands over what it holds.
  std::pair<std::string, std::vector<std::string>> Stop() {
    std::lock_guard g(rec_.mu);
    rec_.on = false;
    return {std::move(rec_.read), std::move(rec_.writes)};
  }

 private:
  std::shared_ptr<server::Listener> l_;
  Recording rec_;
};

// The frames laid end to end in bytes (which must hold whole frames).
inline std::vector<std::pair<wire::Header, std::string_view>> Frames(std::string_view bytes) {
  std::vector<std::pair<wire::Header, std::string_view>> out;
  while (!bytes.empty()) {
    Must(bytes.size() >= wire::kHeaderSize, "a recorded frame cut inside its header");
    const wire::Header h = wire::ParseHeader(bytes);
    Must(bytes.size() >= wire::kHeaderSize + h.Length, "a recorded frame cut inside its body");
    out.emplace_back(h, bytes.substr(wire::kHeaderSize, h.Length));
    bytes.remove_prefix(wire::kHeaderSize + h.Length);
  }
  return out;
}

// One call's round trip as the socket carries it.
struct Shape {
  wire::Method method = 0;
  std::string request;              // the REQUEST frame, sent in one write
  std::vector<std::string> writes;  // the server's writes, in order
  std::size_t answer_bytes = 0;     // their sum
  std::size_t frames = 0;           // the frames they carry
  // The credits the client grants during the answer: each frame goes out
  // once `at` answer bytes have been taken.
  struct Grant {
    std::size_t at;
    std::string frame;
  };
  std::vector<Grant> grants;
  std::size_t grant_bytes = 0;

  // From one recorded call on a fresh recording: read holds the REQUEST
  // frame and then any credits the client granted, writes the answer. The
  // client's grants are placed where its receive window hands bytes back
  // (half a window of DATA bodies taken); their number must match the
  // recording's.
  static Shape Of(std::string_view read, std::vector<std::string> writes, std::int64_t window) {
    Shape s;
    const auto sent = Frames(read);
    Must(!sent.empty() && sent[0].first.Kind == wire::Kind::Request, "the recording holds no request");
    s.method = sent[0].first.Method;
    s.request.assign(read.substr(0, wire::kHeaderSize + sent[0].first.Length));
    std::size_t credits = 0;
    for (std::size_t i = 1; i < sent.size(); i++) {
      Must(sent[i].first.Kind == wire::Kind::Credit, "the client sent a frame other than a credit");
      credits++;
    }
    s.writes = std::move(writes);
    std::string answer;
    for (const std::string& w : s.writes) answer += w;
    s.answer_bytes = answer.size();
    std::int64_t taken = 0;
    std::size_t at = 0;
    for (const auto& [h, body] : Frames(answer)) {
      s.frames++;
      at += wire::kHeaderSize + body.size();
      if (h.Kind != wire::Kind::Data) continue;
      taken += static_cast<std::int64_t>(body.size());
      if (taken >= window / 2 && (h.Flags & wire::kEnd) == 0) {
        std::string frame;
        wire::AppendCredit(frame, h.Stream, static_cast<std::uint32_t>(taken));
        s.grant_bytes += frame.size();
        s.grants.push_back({at, std::move(frame)});
        taken = 0;
      }
    }
    Must(s.grants.size() == credits, "the client's credits differ from its window's");
    return s;
  }

  // "16062 B | 2 writes (13 + 26004 B), 3 frames": the request, then the
  // answer's writes (each one's size while there are few) and frames, and
  // the client's grants if any.
  std::string Text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu B | %zu writes (", request.size(), writes.size());
    std::string out = buf;
    if (writes.size() <= 4) {
      for (std::size_t i = 0; i < writes.size(); i++) out += (i ? " + " : "") + std::to_string(writes[i].size());
    } else {
      out += "in all " + std::to_string(answer_bytes);
    }
    std::snprintf(buf, sizeof buf, " B), %zu frames", frames);
    out += buf;
    if (!grants.empty()) {
      std::snprintf(buf, sizeof buf, " | %zu grants", grants.size());
      out += buf;
    }
    return out;
  }
};

// The descriptor's send buffer asked as the server asks it of a local
// connection's accepted side.
inline constexpr int kServerSendBuffer = 1 << 20;

class EchoPair {
 public:
  // Listens on path (a fresh name), connects, accepts, and starts the echo
  // thread, which serves the shapes by method until the process ends.
  EchoPair(const std::string& path, std::vector<Shape> shapes) {
    for (Shape& s : shapes) shapes_.emplace(s.method, std::move(s));
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Must(l >= 0, "echo: socket");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    Must(path.size() < sizeof sa.sun_path, "echo: socket path too long");
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    Must(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(l, 1) == 0, "echo: listen");
    near_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Must(near_ >= 0 && ::connect(near_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "echo: connect");
    far_ = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    Must(far_ >= 0, "echo: accept");
    ::close(l);
    ::unlink(path.c_str());
    Must(::setsockopt(far_, SOL_SOCKET, SO_SNDBUF, &kServerSendBuffer, sizeof kServerSendBuffer) == 0,
         "echo: send buffer");
    echo_ = std::thread([this] { Echo(); });
    echo_.detach();  // blocked in a read until the process ends
  }
  EchoPair(const EchoPair&) = delete;
  EchoPair& operator=(const EchoPair&) = delete;

  // One round trip of the method's shape from this side: the request in one
  // write, then the answer read through a buffer of the frame reader's size,
  // each credit granted once its bytes are in.
  void RoundTrip(wire::Method method) {
    const Shape& s = shapes_.at(method);
    SendAll(near_, s.request);
    std::size_t got = 0, granted = 0;
    while (got < s.answer_bytes) {
      got += Recv(near_, buf_.data(), buf_.size());
      for (; granted < s.grants.size() && got >= s.grants[granted].at; granted++)
        SendAll(near_, s.grants[granted].frame);
    }
    Must(got == s.answer_bytes, "echo: more answer bytes than the shape's");
  }

 private:
  static void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      Must(n > 0, "echo: send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static std::size_t Recv(int fd, char* buf, std::size_t size) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    Must(n > 0, "echo: recv");
    return static_cast<std::size_t>(n);
  }

  // Reads a request as the server does (as much as is there, through a
  // buffer of the frame reader's size), finds its shape by the method in its
  // header, writes the answer's writes and then takes the client's grants.
  void Echo() {
    std::vector<char> in(wire::kReadBuffer);
    for (;;) {
      std::size_t got = 0;
      while (got < wire::kHeaderSize) got += Recv(far_, in.data() + got, in.size() - got);
      const Shape& s = shapes_.at(wire::ParseHeader({in.data(), got}).Method);
      std::size_t rest = s.request.size() - std::min(got, s.request.size());
      Must(got <= s.request.size(), "echo: more request bytes than the shape's");
      while (rest > 0) rest -= Recv(far_, in.data(), std::min(in.size(), rest));
      for (const std::string& w : s.writes) SendAll(far_, w);
      for (rest = s.grant_bytes; rest > 0;) rest -= Recv(far_, in.data(), std::min(in.size(), rest));
    }
  }

  std::map<wire::Method, Shape> shapes_;
  int near_ = -1, far_ = -1;
  std::thread echo_;
  std::vector<char> buf_ = std::vector<char>(wire::kReadBuffer);
};

}  // namespace bench_floor
