// What the tests of the records and metrics methods share: a served store
// reached through the client library over its Unix socket (or its TCP port
// with a data token), single calls decoded into their answers, and streamed
// answers read to their trailer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/error_message.h"

namespace quernhold::server::testing {

namespace client = ::quernhold::server::internal::client;

// A streamed answer: the RESPONSE, the DATA items and the trailer's body.
struct Download {
  std::string response;
  std::vector<std::string> items;
  std::string trailer;
};

class ClientFixture : public ServerFixture {
 protected:
  client::Conn Dial(wire::Hello hello = {}) {
    auto c = client::Dial(Context(), "unix:" + local_path_, std::move(hello));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : client::Conn();
  }
  // A remote connection with a data token.
  client::Conn DialData() {
    auto c = client::Dial(Context(), remote_addr_, {.Token = NewToken(7)});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : client::Conn();
  }
  // The store again, with a memory budget of n bytes.
  void ReopenWithMemory(std::int64_t n) {
    ASSERT_FALSE(store_->Close(Context()));
    auto s = ::quernhold::Open(Context(), dir_.Join("store"), {.Logger = Logger(log_), .Memory = n});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }
  // Waits until the store's budget has exactly n bytes in use; false when
  // it never does.
  bool MemoryInUseBecomes(std::int64_t n) {
    for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until; std::this_thread::sleep_for(1ms))
      if (store_->Memory().used == n) return true;
    ADD_FAILURE() << "memory in use stays " << store_->Memory().used << ", not " << n;
    return false;
  }
  // Reads a stream's DATA to its end.
  static Error Drain(client::Stream& st) {
    for (;;) {
      auto piece = st.Next(Context());
      if (!piece) return piece.error();
      if (piece->last) return {};
    }
  }
  void ServeDataToken() { options_.Tokens = *ParseTokens("data " + NewToken(7)); }

  // One call answered in one RESPONSE, decoded as A.
  template <class A, class M>
  static Result<A> Call(client::Conn& c, wire::Method m, const M& req) {
    auto body = c.Call(Context(), m, req);
    if (!body) return Fail(body.error());
    A answer;
    if (Error err = answer.Decode(*body)) return Fail(err);
    return answer;
  }
  // A streamed answer read to its trailer, or the error that ended it.
  template <class M>
  static Result<Download> Stream(client::Conn& c, wire::Method m, const M& req) {
    auto st = c.Open(Context(), m, req, true);
    if (!st) return Fail(st.error());
    Download d;
    auto first = st->Response(Context());
    if (!first) return Fail(first.error());
    d.response = std::move(*first);
    for (;;) {
      auto piece = st->Next(Context());
      if (!piece) return Fail(piece.error());
      if (piece->last) {
        d.trailer = std::move(piece->body);
        return d;
      }
      d.items.push_back(std::move(piece->body));
    }
  }
  template <class A>
  static std::vector<A> Decoded(const std::vector<std::string>& bodies) {
    std::vector<A> out(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); i++) EXPECT_FALSE(out[i].Decode(bodies[i]));
    return out;
  }

  // The wire Error a failed call carries (an empty one and a failed test
  // when it is none).
  static wire::Error WireError(const Error& err) {
    const auto* w = As<wire::Error>(err);
    EXPECT_NE(w, nullptr) << err.Text();
    return w ? *w : wire::Error{};
  }
  template <class T>
  static wire::Error WireError(const Result<T>& r) {
    EXPECT_FALSE(r.has_value()) << "the call succeeded";
    return r ? wire::Error{} : WireError(r.error());
  }
};

}  // namespace quernhold::server::testing
