// What the tests of the engines' methods share: a served store reached
// through the client library over real sockets (a local admin connection,
// or a remote one with a data or admin token), calls that decode their
// answer, and the wire error of a failed call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::testing {

namespace client = ::quernhold::server::internal::client;

// A failed call's wire error, or an error of another kind as code
// "transport".
inline wire::Error WireError(const Error& err) {
  if (const auto* w = As<wire::Error>(err)) return *w;
  return wire::Error{.Code = "transport", .Message = err.Text()};
}

class MethodsFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    options_.Tokens = *ParseTokens("data " + NewToken(1) + "\nadmin " + NewToken(2));
  }
  // A local connection: admin.
  client::Conn Dial(wire::Hello hello = {}) {
    auto c = client::Dial(Context(), "unix:" + local_path_, std::move(hello));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : client::Conn();
  }
  // A remote connection with the data token.
  client::Conn DialData() {
    std::string addr = remote_addr_;
    if (auto at = addr.find("://"); at != std::string::npos) addr = addr.substr(at + 3);
    auto c = client::Dial(Context(), "tcp:" + addr, wire::Hello{.Token = NewToken(1)});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (c) {
      EXPECT_EQ(c->Welcome().Capability, wire::kCapabilityData);
    }
    return c ? std::move(*c) : client::Conn();
  }

  // One call whose RESPONSE is an A.
  template <class A, class M>
  Result<A> Ask(client::Conn& c, wire::Method m, const M& req) {
    auto body = c.Call(Context(), m, req);
    if (!body) return Fail(body.error());
    A a;
    if (Error err = a.Decode(*body)) return Fail(err);
    return a;
  }
  // The wire error of a call that must fail.
  template <class M>
  wire::Error Refused(client::Conn& c, wire::Method m, const M& req) {
    auto body = c.Call(Context(), m, req);
    EXPECT_FALSE(body.has_value()) << "the call succeeded";
    return body ? wire::Error{} : WireError(body.error());
  }
  template <class M>
  std::uint64_t OpenHandle(client::Conn& c, wire::Method m, const M& req) {
    auto h = Ask<wire::Handle>(c, m, req);
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return h ? h->Handle : 0;
  }

  // A streamed answer: the RESPONSE body, the DATA bodies before the last,
  // and the last one's body (or the error that ended the stream).
  struct Streamed {
    std::string first;
    std::vector<std::string> items;
    std::string trailer;
    Error err;
  };
  template <class M>
  Streamed Stream(client::Conn& c, wire::Method m, const M& req) {
    Streamed out;
    auto st = c.Open(Context(), m, req, true);
    if (!st) {
      out.err = st.error();
      return out;
    }
    auto first = st->Response(Context());
    if (!first) {
      out.err = first.error();
      return out;
    }
    out.first = *first;
    for (;;) {
      auto next = st->Next(Context());
      if (!next) {
        out.err = next.error();
        return out;
      }
      if (next->last) {
        out.trailer = next->body;
        return out;
      }
      out.items.push_back(std::move(next->body));
    }
  }
};

}  // namespace quernhold::server::testing
