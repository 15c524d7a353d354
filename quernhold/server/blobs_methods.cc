// The blob methods (0x0301 to 0x030a): open a bucket as a handle of the
// connection, stat, delete, copy, move, usage and clear in one handler, a
// scan as a streamed page, put as an upload of DATA frames, get as a
// download of DATA frames with an optional byte range. Every rule about
// keys, options, sizes and content is the engine's.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/base/scope_guard.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/server/bodies.h"
#include "quernhold/server/call.h"
#include "quernhold/server/durations.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

// Serves the blob methods of a session: BlobsOpen turns the request's options into an engine
// bucket and stores it in the session's handle table, and each later call names that handle, with
// optional owners that Folder uses to narrow the bucket. BlobsOne answers stat, usage and clear
// directly and builds write options for delete, copy and move. BlobsScan reserves room for its
// answer and streams one item per object and a trailer cursor. BlobsPut writes each received DATA
// frame into an upload committed after the last one, and BlobsGet sends content, or a range, in
// frames no larger than the connection's body size.
struct BlobsHandle {
  std::string name;
  blobs::Bucket bucket;
};

namespace {

constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Frames a download reads from the content at once (and writes at once).
constexpr std::size_t kChunksPerRead = 4;

// A zero Time goes on the wire as 0, not as its Unix milliseconds, so unset modified and expiry
// times read as 0.
std::int64_t MillisOf(Time t) { return t.IsZero() ? 0 : t.UnixMilli(); }

wire::BlobsObject ObjectOf(const blobs::Object& o) {
  return wire::BlobsObject{.Found = true,
                           .Key = o.Key,
                           .Size = o.Size,
                           .ETag = o.ETag,
                           .ContentType = o.ContentType,
                           .Modified = MillisOf(o.Modified),
                           .Expires = MillisOf(o.Expires),
                           .Meta = wire::NameMap(o.Meta.begin(), o.Meta.end())};
}

// Answers with a number from the session's blobsHandles, so the handle is known only on the
// connection that opened it.
Error BlobsOpen(Call& call) {
  wire::BlobsBucket req;
  if (Error err = req.Decode(call.request())) return err;
  auto st = call.server().BlobsStore(call.ctx());
  if (!st) return st.error();
  std::vector<blobs::BucketOption> opts;
  if (req.DefaultTTL.count() > 0) {
    auto d = FromMillis(req.DefaultTTL);
    if (!d) return d.error();
    opts.push_back(blobs::DefaultTTL(*d));
  }
  // MaxSize 0 adds no limit; any other value is clamped to kMaxInt64 so the signed cast cannot
  // turn negative.
  if (req.MaxSize != 0) opts.push_back(blobs::MaxSize(static_cast<std::int64_t>(std::min(req.MaxSize, kMaxInt64))));
  auto bucket = blobs::OpenBucket(call.ctx(), **st, req.Name, opts);
  if (!bucket) return bucket.error();
  auto h = std::make_shared<BlobsHandle>(BlobsHandle{req.Name, std::move(*bucket)});
  return call.Respond(wire::Handle{.Handle = call.AddHandle(call.session().blobsHandles, std::move(h))});
}

// The call's bucket narrowed to its owners.
Result<blobs::Bucket> Folder(Call& call, const wire::BlobsCall& req) {
  // A handle unknown to this session fails the call. With no owners the bucket itself is returned;
  // otherwise the owners are copied into engine Owner values and Of narrows the bucket to them.
  auto h = call.session().blobsHandles.Get(req.Handle);
  if (!h) return Fail(h.error());
  if (req.Owners.empty()) return (*h)->bucket;
  std::vector<blobs::Owner> owners(req.Owners.begin(), req.Owners.end());
  return (*h)->bucket.Of(std::span<const blobs::Owner>(owners));
}

// Options go out in a fixed order: content type, metadata, TTL, expiry, size, then the match
// conditions. Zero or empty fields add nothing, except Size, which is passed whenever present, so
// a Size of 0 still reaches the engine.
Result<std::vector<blobs::ObjectOption>> WriteOptions(const wire::BlobsCall& req) {
  std::vector<blobs::ObjectOption> out;
  if (req.ContentType) out.push_back(blobs::ContentType(*req.ContentType));
  for (const auto& [k, v] : req.Meta) out.push_back(blobs::Meta(k, v));  // a sorted map: keys ascending
  if (req.TTL.count() > 0) {
    auto d = FromMillis(req.TTL);
    if (!d) return Fail(d.error());
    out.push_back(blobs::TTL(*d));
  }
  if (req.ExpireAt != 0) {
    if (auto ns = UnixMilliToNano(req.ExpireAt); !ns) return Fail(ns.error());
    out.push_back(blobs::ExpireAt(Time::UnixMilli(req.ExpireAt)));
  }
  if (req.Size) out.push_back(blobs::Size(*req.Size));
  if (!req.IfMatch.empty()) out.push_back(blobs::IfMatch(req.IfMatch));
  if (req.IfNoneMatch) out.push_back(blobs::IfNoneMatch());
  return out;
}

// Stat, usage and clear return from the first switch, so only delete, copy and move build
// WriteOptions and can fail on its time conversions.
Error BlobsOne(Call& call) {
  wire::BlobsCall req;
  if (Error err = req.Decode(call.request())) return err;
  auto b = Folder(call, req);
  if (!b) return b.error();
  const Context& ctx = call.ctx();
  switch (call.method()) {
    case method::kBlobsStat: {
      auto o = b->Stat(ctx, req.Key);
      if (!o) return o.error();
      return call.Respond(*o ? ObjectOf(**o) : wire::BlobsObject{});
    }
    case method::kBlobsUsage: {
      auto u = b->Usage(ctx);
      if (!u) return u.error();
      return call.Respond(wire::BlobsTotal{.Objects = u->Objects, .Bytes = u->Bytes});
    }
    case method::kBlobsClear:
      if (Error err = b->Clear(ctx)) return err;
      return call.Respond(wire::Empty{});
    default: break;
  }
  auto opts = WriteOptions(req);
  if (!opts) return opts.error();
  switch (call.method()) {
    case method::kBlobsDelete:
      if (Error err = b->Delete(ctx, req.Key, *opts)) return err;
      return call.Respond(wire::Empty{});
    case method::kBlobsCopy:
    case method::kBlobsMove: {
      auto o = call.method() == method::kBlobsCopy ? b->Copy(ctx, req.Key, req.To, *opts)
                                                   : b->Move(ctx, req.Key, req.To, *opts);
      if (!o) return o.error();
      return call.Respond(ObjectOf(*o));
    }
    default:
      if (Error err = b->Clear(ctx)) return err;
      return call.Respond(wire::Empty{});
  }
}

Error BlobsScan(Call& call) {
  wire::BlobsCall req;
  if (Error err = req.Decode(call.request())) return err;
  auto b = Folder(call, req);
  if (!b) return b.error();
  auto page = b->Scan(call.ctx(), blobs::Query{.Prefix = req.Prefix,
                                              .After = req.After,
                                              .Limit = static_cast<int>(std::min<std::uint64_t>(req.Limit, 1'048'576))});
  if (!page) return page.error();
  // Reserves an estimate of the answer before anything is sent: each object counts its key, ETag
  // and content type plus 96, each metadata pair its two strings plus 16. A 5-byte key, a 10-byte
  // ETag, no content type and one pair "by"/"me" count 111 + 20 = 131.
  Result<Reservation> held = call.HoldAnswer([&] {
    std::int64_t n = 0;
    for (const blobs::Object& o : page->Objects) {
      n += static_cast<std::int64_t>(o.Key.size() + o.ETag.size() + o.ContentType.size()) + 96;
      for (const auto& [k, v] : o.Meta) n += static_cast<std::int64_t>(k.size() + v.size()) + 16;
    }
    return n;
  });
  if (!held) return held.error();
  if (Error err = call.Begin(wire::Empty{})) return err;
  for (const blobs::Object& o : page->Objects)
    if (Error err = call.Item(ObjectOf(o))) return err;
  return call.Trailer(wire::BlobsPage{.More = page->More, .After = page->Next.After});
}

Error BlobsPut(Call& call) {
  wire::BlobsCall req;
  if (Error err = req.Decode(call.request())) return err;
  auto b = Folder(call, req);
  if (!b) return b.error();
  auto opts = WriteOptions(req);
  if (!opts) return opts.error();
  // The upload's file (once it is past what memory keeps) is open until it
  // ends.
  auto held = call.server().HoldDescriptors(1, call.session().remote());
  if (!held) return held.error();
  auto up = b->Create(call.ctx(), req.Key, *opts);
  if (!up) return up.error();
  // An upload not committed when this returns is aborted: what it wrote goes.
  ScopeExit abort([&] { up->Abort(); });
  for (;;) {
    // A failed receive, as when the client cancels or the request itself ended the stream, returns
    // here, and the scope exit aborts the upload.
    auto next = call.Receive();
    if (!next) return next.error();
    const bool last = next->last;
    auto wrote = up->Write(next->body.data);
    // The body goes back through Consumed before the write's result is checked, so the frame is
    // released on both paths.
    call.Consumed(std::move(next->body));
    if (!wrote) return wrote.error();
    if (last) break;
  }
  auto o = up->Commit(call.ctx());
  if (!o) return o.error();
  return call.Respond(ObjectOf(*o));
}

Error BlobsGet(Call& call) {
  wire::BlobsCall req;
  if (Error err = req.Decode(call.request())) return err;
  auto b = Folder(call, req);
  if (!b) return b.error();
  // The content's file is open until the download ends.
  auto held = call.server().HoldDescriptors(1, call.session().remote());
  if (!held) return held.error();
  auto r = b->Open(call.ctx(), req.Key);
  if (!r) return r.error();
  if (!*r) return call.Respond(wire::BlobsObject{});
  blobs::Reader& reader = **r;
  ScopeExit close([&] { (void)reader.Close(); });  // a read-only reader: nothing to lose
  const std::int64_t size = reader.object().Size;
  // Offset may equal the size, giving an empty range; past it, or negative, the request is
  // invalid.
  if (req.Offset < 0 || req.Offset > size)
    return Errorf("%w: blobs: a range from byte %d of an object of %d", ErrInvalidRequest, req.Offset, size);
  // Length 0 or less, or one running past the end, means to the end: offset 149,995 with length
  // 100 on a 150,000-byte object leaves 5 bytes.
  std::int64_t left = req.Length > 0 && req.Length < size - req.Offset ? req.Length : size - req.Offset;
  if (req.Offset > 0)
    if (auto s = reader.Seek(req.Offset, SEEK_SET); !s) return s.error();
  if (Error err = call.Begin(ObjectOf(reader.object()))) return err;
  // Frames of `chunk` bytes, the last one shorter and with END; the content
  // is read a few frames at a time, and their frames go out in one write.
  const std::size_t chunk = std::min<std::size_t>(call.MaxBody(), kLargeBody);
  const std::size_t per_read = chunk * kChunksPerRead;
  std::string buf(per_read, '\0');
  // A do-while, so an empty range still makes one pass and sends one empty frame with END.
  do {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(per_read)));
    std::size_t got = 0;
    // Reads repeat until the span is full, since a read may return less; a zero read means the
    // content is shorter than its recorded size.
    while (got < want) {
      auto n = reader.Read(std::span<char>(buf.data() + got, want - got));
      if (!n) return n.error();
      if (*n == 0) return Errorf("%w: blobs: the content ended %d bytes early", ErrUnexpectedEOF, left - static_cast<std::int64_t>(got));
      got += *n;
    }
    left -= static_cast<std::int64_t>(want);
    const std::string_view read(buf.data(), want);
    if (left > 0) {
      if (Error err = call.Chunks(read, chunk)) return err;
      continue;
    }
    // The tail is the frame with END: the remainder, or a full chunk when the read divides evenly.
    // A 2500-byte range in 1000-byte chunks sends 1000, 1000, then 500 with END; the last 2000
    // bytes of a 150,000-byte object send 1000, then 1000 with END.
    const std::size_t tail = want == 0 ? 0 : want % chunk == 0 ? chunk : want % chunk;
    if (want > tail)
      if (Error err = call.Chunks(read.substr(0, want - tail), chunk)) return err;
    if (Error err = call.Chunk(read.substr(want - tail), true)) return err;
  } while (left > 0);
  return {};
}

}  // namespace

// The loop maps every method number from kBlobsStat through kBlobsClear, inclusive, to BlobsOne.
void BlobsMethods(MethodTable& t) {
  t.Set(method::kBlobsOpen, &BlobsOpen);
  for (wire::Method m = method::kBlobsStat; m <= method::kBlobsClear; m++) t.Set(m, &BlobsOne);
  t.Set(method::kBlobsScan, &BlobsScan);
  t.Set(method::kBlobsPut, &BlobsPut);
  t.Set(method::kBlobsGet, &BlobsGet);
}

}  // namespace quernhold::server::detail
