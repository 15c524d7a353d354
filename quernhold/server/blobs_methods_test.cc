// The blob methods through the client: uploads committed and aborted,
// downloads whole and ranged in frames of the agreed body size, the
// one-call methods and scans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/wire/blobs_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

// Drives the blob methods through a client connection. SetUp starts the server, dials c_ and opens
// the bucket "files" as handle b_, so each test begins with one connection and one handle. Put
// sends an upload as DATA frames and decodes the answer; Get collects a download's first frame,
// each DATA frame's size and the joined content, treating a Found-false first frame as a complete
// answer.
class BlobsMethods : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    Start();
    c_ = Dial();
    b_ = OpenHandle(c_, m::kBlobsOpen, wire::BlobsBucket{.Name = "files"});
  }
  // A put of the pieces, each one DATA frame, the last with END.
  Result<wire::BlobsObject> Put(client::Conn& c, wire::BlobsCall call, const std::vector<std::string>& pieces) {
    // Each piece is one frame and only the last carries END; the committed object's answer is read
    // after all frames are sent.
    auto st = c.Open(Context(), m::kBlobsPut, call, false);
    if (!st) return Fail(st.error());
    for (std::size_t i = 0; i < pieces.size(); i++)
      if (Error err = st->Send(Context(), pieces[i], i + 1 == pieces.size())) return Fail(err);
    auto body = st->Response(Context());
    if (!body) return Fail(body.error());
    wire::BlobsObject o;
    if (Error err = o.Decode(*body)) return Fail(err);
    return o;
  }
  // A get: the object and each DATA frame's size, and the content.
  struct Got {
    wire::BlobsObject object;
    std::vector<std::size_t> frames;
    std::string content;
    Error err;
  };
  Got Get(client::Conn& c, wire::BlobsCall call) {
    Got g;
    Streamed s = Stream(c, m::kBlobsGet, call);
    g.err = s.err;
    if (!s.first.empty()) {
      EXPECT_FALSE(g.object.Decode(s.first));
      // Not found: one RESPONSE with END, nothing after it to read.
      if (!g.object.Found) {
        g.err = {};
        return g;
      }
    }
    // Every frame but the last arrives as an item and the last, with END, as the trailer, so both
    // go into frames in order; after an error the trailer is left out.
    for (const std::string& f : s.items) {
      g.frames.push_back(f.size());
      g.content += f;
    }
    if (!s.err && g.object.Found) {
      g.frames.push_back(s.trailer.size());
      g.content += s.trailer;
    }
    return g;
  }
  client::Conn c_;
  std::uint64_t b_ = 0;
};

TEST_F(BlobsMethods, AnUploadIsCommittedWholeOrLeavesNothing) {
  // 200,000 bytes sent as 70,000, 70,000 and 60,000 so the upload spans several frames.
  const std::string content(200'000, 'x');
  auto put = Put(c_, {.Handle = b_, .Key = "a.bin", .ContentType = "application/x", .Meta = {{"by", "me"}}},
                 {content.substr(0, 70'000), content.substr(70'000, 70'000), content.substr(140'000)});
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  EXPECT_TRUE(put->Found);
  EXPECT_EQ(put->Size, 200'000);
  EXPECT_EQ(put->ContentType, "application/x");
  EXPECT_EQ(put->Meta["by"], "me");
  // A single empty frame with END is a complete, zero-byte upload.
  auto empty = Put(c_, {.Handle = b_, .Key = "empty"}, {""});
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->Size, 0);

  // A declared size the content passes: refused, nothing kept.
  auto over = Put(c_, {.Handle = b_, .Key = "over", .Size = 0}, {"x"});
  EXPECT_FALSE(over.has_value());
  // A REQUEST that ends the stream leaves no content to read.
  auto ended = c_.Call(Context(), m::kBlobsPut, wire::BlobsCall{.Handle = b_, .Key = "ended"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(WireError(ended.error()).Code, "invalid");
  // A client that cancels midway: aborted.
  {
    auto st = c_.Open(Context(), m::kBlobsPut, wire::BlobsCall{.Handle = b_, .Key = "gone"}, false);
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(st->Send(Context(), "partial", false));
    ASSERT_FALSE(st->Cancel());
    EXPECT_FALSE(st->Response(Context()).has_value());
  }
  for (const char* key : {"over", "ended", "gone"}) {
    auto stat = Ask<wire::BlobsObject>(c_, m::kBlobsStat, wire::BlobsCall{.Handle = b_, .Key = key});
    ASSERT_TRUE(stat.has_value()) << stat.error().Text();
    EXPECT_FALSE(stat->Found) << key;
  }
  // Only a.bin and empty remain, 200,000 + 0 bytes, so the three failed uploads kept nothing.
  auto usage = Ask<wire::BlobsTotal>(c_, m::kBlobsUsage, wire::BlobsCall{.Handle = b_});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Objects, 2);
  EXPECT_EQ(usage->Bytes, 200'000);
}

TEST_F(BlobsMethods, DownloadsComeInFramesOfTheAgreedSizeAndRangesCut) {
  std::string content;
  // Letters cycle a to z so a wrong offset shows up as wrong content.
  for (int i = 0; i < 150'000; i++) content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(Put(c_, {.Handle = b_, .Key = "k"}, {content}).has_value());
  client::Conn small = Dial({.MaxBody = 1000});
  const std::uint64_t hs = OpenHandle(small, m::kBlobsOpen, wire::BlobsBucket{.Name = "files"});
  // With MaxBody 1000 a frame carries at most 1000 bytes: the 2500-byte range comes as two full
  // frames and a 500-byte last one.
  Got g = Get(small, {.Handle = hs, .Key = "k", .Offset = 0, .Length = 2500});
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.frames, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(g.object.Size, 150'000) << "the object whole, not the range";
  // Whole in small frames: read a few frames at a time, the last one full
  // and with END.
  Got small_whole = Get(small, {.Handle = hs, .Key = "k"});
  ASSERT_FALSE(small_whole.err) << small_whole.err.Text();
  // 150,000 bytes go out in 37 reads of 4000 and a last read of 2000, so every frame is 1000
  // bytes, the last included.
  EXPECT_EQ(small_whole.frames, std::vector<std::size_t>(150, 1000));
  EXPECT_TRUE(small_whole.content == content);
  Got whole = Get(c_, {.Handle = b_, .Key = "k"});
  ASSERT_FALSE(whole.err);
  EXPECT_EQ(whole.content, content);
  // On c_, the connection's default body size gives a first frame of 65,536 bytes.
  EXPECT_EQ(whole.frames.front(), 65'536u);
  struct Case {
    std::int64_t offset, length;
    std::string want;
  };
  // Length 0 means to the end; a length past the end is cut to the 5 bytes left; an offset equal
  // to the size gives empty content.
  const Case cases[] = {
      {149'990, 0, content.substr(149'990)},
      {100, 5, content.substr(100, 5)},
      {149'995, 100, content.substr(149'995)},
      {150'000, 0, ""},
  };
  for (const Case& c : cases) {
    Got r = Get(c_, {.Handle = b_, .Key = "k", .Offset = c.offset, .Length = c.length});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.content, c.want) << c.offset;
  }
  // One byte past the end is invalid.
  Got past = Get(c_, {.Handle = b_, .Key = "k", .Offset = 150'001});
  EXPECT_EQ(WireError(past.err).Code, "invalid");
  // A missing key is an answer, not an error: Found false and no frames.
  Got missing = Get(c_, {.Handle = b_, .Key = "nothing"});
  EXPECT_FALSE(missing.err);
  EXPECT_FALSE(missing.object.Found);
  EXPECT_TRUE(missing.frames.empty());
}

TEST_F(BlobsMethods, OneCallMethodsOwnersAndScans) {
  // Seven one-byte objects f0 to f6, all under owner acme.
  for (int i = 0; i < 7; i++) ASSERT_TRUE(Put(c_, {.Handle = b_, .Owners = {"acme"}, .Key = Sprintf("f%d", i)}, {"x"}).has_value());
  auto copy = Ask<wire::BlobsObject>(c_, m::kBlobsCopy, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Key = "f0", .To = "g0"});
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(copy->Key, "g0");
  auto move = Ask<wire::BlobsObject>(c_, m::kBlobsMove, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Key = "f1", .To = "g1"});
  ASSERT_TRUE(move.has_value()) << move.error().Text();
  EXPECT_FALSE(Ask<wire::BlobsObject>(c_, m::kBlobsStat, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Key = "f1"})->Found);
  EXPECT_FALSE(Ask<wire::BlobsObject>(c_, m::kBlobsStat, wire::BlobsCall{.Handle = b_, .Key = "f0"})->Found)
      << "owners narrow the bucket";
  // Deleting a key that does not exist succeeds.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kBlobsDelete, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Key = "none"}).has_value());

  // Prefix f matches six keys after the move, since g0 and g1 fall outside it, so a limit of 3
  // leaves More set.
  Streamed page = Stream(c_, m::kBlobsScan, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Prefix = "f", .Limit = 3});
  ASSERT_FALSE(page.err) << page.err.Text();
  ASSERT_EQ(page.items.size(), 3u);
  wire::BlobsPage p;
  ASSERT_FALSE(p.Decode(page.trailer));
  EXPECT_TRUE(p.More);
  Streamed rest = Stream(c_, m::kBlobsScan, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}, .Prefix = "f", .After = p.After});
  ASSERT_FALSE(rest.err);
  EXPECT_EQ(rest.items.size(), 3u) << "f0, f2 .. f6 less the three of the first page";
  ASSERT_FALSE(p.Decode(rest.trailer));
  EXPECT_FALSE(p.More);
  // Both limits are refused; 2^40 is clamped by the server before the engine sees it, so its
  // message names 1048576.
  for (std::uint64_t limit : {std::uint64_t{5000}, std::uint64_t{1} << 40}) {
    wire::Error e = WireError(Stream(c_, m::kBlobsScan, wire::BlobsCall{.Handle = b_, .Limit = limit}).err);
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_NE(e.Message.find(limit == 5000 ? "a page of 5000 objects" : "a page of 1048576 objects"), std::string::npos)
        << e.Message;
  }
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kBlobsClear, wire::BlobsCall{.Handle = b_, .Owners = {"acme"}}).has_value());
  // Clearing acme's folder empties the whole bucket, since every object here was put under acme.
  EXPECT_EQ(Ask<wire::BlobsTotal>(c_, m::kBlobsUsage, wire::BlobsCall{.Handle = b_})->Objects, 0);
  client::Conn other = Dial();
  // Handles live in the session that opened them, so b_ on a new connection is refused as invalid.
  EXPECT_EQ(Refused(other, m::kBlobsStat, wire::BlobsCall{.Handle = b_, .Key = "x"}).Code, "invalid");
}

}  // namespace
}  // namespace quernhold::server::testing
