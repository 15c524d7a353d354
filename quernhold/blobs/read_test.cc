// Open, Stat and the Reader: what is found, how bytes are verified, and
// every way a read fails.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quernhold/blobs/blobs_test_util.h"
#include "quernhold/internal/digest/digest.h"

namespace quernhold::blobs::testing {
namespace {

using ReadTest = BlobsFixture;

// A file content: above the 16 KiB kept inline.
std::string Pattern(std::size_t n) {
  // Each byte is (i * 7 + i / 251) % 26 letters past 'a'; the i / 251 term breaks the 26-byte
  // period, so a byte moved or changed shows. For i = 251 that is (1757 + 1) % 26 = 16, 'q', where
  // the period alone would give 'p'.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads to the end in buffers of size n: the bytes, and the error that
// ended the reading (ErrEOF when all went well).
std::pair<std::string, Error> ReadAllIn(Reader& r, std::size_t n) {
  // The loop ends only on an error, so a clean read returns the bytes with ErrEOF.
  std::string out;
  std::string buf(n, '\0');
  while (true) {
    auto got = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!got) return {out, got.error()};
    // Read returns 0 only for an empty buffer, so any 0 here before the end would loop without
    // progress.
    EXPECT_GT(*got, 0u);
    out.append(buf.data(), *got);
  }
}

// Tests rely on contents in a fresh fixture being numbered from 1 in the order they are written.
std::string ContentFile(std::int64_t id) { return detail::ObjectName(id); }

void Overwrite(const std::string& path, std::int64_t at, std::string_view bytes) {
  // O_WRONLY without O_TRUNC keeps the file's size, so only the SHA-256 check can notice the
  // change.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(ReadTest, AbsentExpiredAndClearedKeysAreNotFound) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "expired", "x", {TTL(std::chrono::seconds(1))}));
  ASSERT_TRUE(Put(b, "cleared/k", "x"));
  ASSERT_TRUE(Put(b, "live", "x", {TTL(std::chrono::seconds(10))}));
  // The 1-second TTL now ends exactly at now, and a row is live only while now < expires.
  clock_.Advance(std::chrono::seconds(1));  // expires equals now: gone
  // A cleared row for the prefix at revision 1000 hides cleared/k from both Open and Stat.
  Exec("insert into cleared (bucket, prefix, revision) values (" + std::to_string(b.id()) + ", 'cleared/', 1000)");
  for (std::string_view key : {"missing", "expired", "cleared/k"}) {
    auto r = b.Open(ctx_, key);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r) << key;
    auto st = b.Stat(ctx_, key);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_FALSE(*st) << key;
  }
  auto st = b.Stat(ctx_, "live");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Key, "live");
  EXPECT_EQ((*st)->Size, 1);
  // The 10-second TTL began one second before, so 9 seconds remain.
  EXPECT_EQ((*st)->Expires, clock_.Now().Add(std::chrono::seconds(9)));
}

TEST_F(ReadTest, RowsThatNoLongerReadFailAsKeyErrors) {
  // Of("t") reads under folder "t/", so each KeyError carries the full path "t/<key>".
  Bucket b = Open_("b").Of("t");
  ASSERT_TRUE(Put(b, "meta", "x", {Meta("a", "1")}));
  ASSERT_TRUE(Put(b, "inline", "some bytes"));
  ASSERT_TRUE(Put(b, "damaged", Pattern(20000)));
  ASSERT_TRUE(Put(b, "orphan", Pattern(20001)));
  // A number where MetaOf wants a text value makes the stored meta fail to read.
  Exec("update objects set meta = '{\"a\":1}' where path = 't/meta'");
  // zeroblob keeps the length, so the size check passes and only the hash comparison fails.
  Exec("update bodies set bytes = zeroblob(length(bytes)) where id = "
       "(select content from objects where path = 't/inline')");
  // Contents are numbered 1, 2, 3 by the puts above, so "damaged" names content 3, as its message
  // expects.
  Exec("update contents set damaged = 1 where id = (select content from objects where path = 't/damaged')");
  // No contents row has id 999, so the lookup's id comes back empty.
  Exec("update objects set content = 999 where path = 't/orphan'");
  struct Case {
    std::string_view key;
    std::string_view text;
  } cases[] = {{"meta", "meta that no longer reads"},
               {"inline", "do not hash to its SHA-256"},
               {"damaged", "the scrub found content 3 changed or missing"},
               {"orphan", "content 999, which the object names, is missing"}};
  for (const auto& c : cases) {
    auto r = b.Open(ctx_, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(Is(r.error(), ErrCorruptData)) << r.error().Text();
    const KeyError* ke = As<KeyError>(r.error());
    ASSERT_TRUE(ke) << c.key;
    EXPECT_EQ(ke->Bucket, "b");
    EXPECT_EQ(ke->Path, "t/" + std::string(c.key));
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
  }
  // Stat decodes meta and ETag but never the body, so bad meta fails it while the zeroed inline
  // body does not.
  auto st = b.Stat(ctx_, "meta");  // Stat reads the row alone
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCorruptData));
  EXPECT_TRUE(b.Stat(ctx_, "inline").has_value());
  // An empty segment is rejected in Begin, before any lookup.
  EXPECT_TRUE(Is(b.Open(ctx_, "a//b").error(), ErrInvalidRequest));
}

TEST_F(ReadTest, ReadsInSmallBuffersAreVerified) {
  Bucket b = Open_("b");
  // 7 * 2857 = 19999, leaving 2 bytes for the last Read.
  const std::string bytes = Pattern(20001);  // 2857 buffers of 7, then 2 bytes
  auto put = Put(b, "k", bytes, {ContentType("text/plain"), Meta("m", "v")});
  ASSERT_TRUE(put);
  auto r = b.Open(ctx_, "k");
  ASSERT_TRUE(r && *r) << (r ? "not found" : r.error().Text());
  Reader& rd = **r;
  EXPECT_EQ(rd.object().ETag, put->ETag);
  EXPECT_EQ(rd.object().ContentType, "text/plain");
  EXPECT_EQ(rd.object().Meta.at("m"), "v");
  std::string buf(7, '\0');
  std::string got;
  std::size_t last = 0;
  while (true) {
    auto n = rd.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      break;
    }
    last = *n;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(last, 2u);
  EXPECT_EQ(got, bytes);
  // Read again from the start: the same bytes, with nothing to verify anew.
  ASSERT_EQ(*rd.Seek(0, 0), 0);
  auto again = ReadAllIn(rd, 4096);
  EXPECT_EQ(again.first, bytes);
  EXPECT_TRUE(Is(again.second, ErrEOF));
  EXPECT_FALSE(rd.Close());
  // An inline content reads the same way.
  ASSERT_TRUE(Put(b, "small", "hello, world"));
  auto small = b.Open(ctx_, "small");
  ASSERT_TRUE(small && *small);
  // Buffers of 5 give 5, 5 and 2 bytes, then ErrEOF.
  auto all = ReadAllIn(**small, 5);
  EXPECT_EQ(all.first, "hello, world");
  EXPECT_TRUE(Is(all.second, ErrEOF));
  // Size 0: the first Read ends the stream.
  ASSERT_TRUE(Put(b, "empty", ""));
  auto empty = b.Open(ctx_, "empty");
  ASSERT_TRUE(empty && *empty);
  // With size 0 the offset already reaches the end, so Read fails with ErrEOF before touching the
  // buffer.
  EXPECT_TRUE(Is((*empty)->Read(std::span<char>(buf.data(), buf.size())).error(), ErrEOF));
}

TEST_F(ReadTest, AChangedByteFailsTheLastReadAndEveryRetry) {
  Bucket b = Open_("b");
  const std::string bytes = Pattern(20001);
  ASSERT_TRUE(Put(b, "k", bytes));
  // Content 1 is the file of "k"; its length stays 20001 with one byte changed at 5000.
  Overwrite(BlobsDir() + "/" + ContentFile(1), 5000, "#");
  auto r = b.Open(ctx_, "k");
  ASSERT_TRUE(r && *r);
  Reader& rd = **r;
  std::string buf(7, '\0');
  std::int64_t handed = 0;
  Error err;
  while (true) {
    auto n = rd.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      err = n.error();
      break;
    }
    handed += static_cast<std::int64_t>(*n);
  }
  // The hash completes only in the Read that reaches byte 20001, and that Read fails instead of
  // returning its 2 bytes.
  EXPECT_EQ(handed, 20001 - 2);  // the last 2 bytes were not handed out
  EXPECT_TRUE(Is(err, ErrCorruptData)) << err.Text();
  EXPECT_NE(err.Text().find("its bytes do not hash to its SHA-256"), std::string::npos);
  ASSERT_TRUE(As<KeyError>(err));
  // Every retry fails alike: the same Read, a Read from the start, ReadAt.
  EXPECT_TRUE(Is(rd.Read(std::span<char>(buf.data(), buf.size())).error(), ErrCorruptData));
  // Seek refuses only a closed reader, so it succeeds even after the failure.
  ASSERT_TRUE(rd.Seek(0, 0));
  EXPECT_TRUE(Is(rd.Read(std::span<char>(buf.data(), buf.size())).error(), ErrCorruptData));
  EXPECT_TRUE(Is(rd.ReadAt(std::span<char>(buf.data(), buf.size()), 0).error(), ErrCorruptData));
  // A new reader fails again at the end; in one buffer it hands out nothing.
  auto whole = b.Open(ctx_, "k");
  ASSERT_TRUE(whole && *whole);
  std::string big(30000, '\0');
  // One buffer of 30000 covers all 20001 bytes, so the first Read completes the hash and fails
  // without handing out a byte.
  EXPECT_TRUE(Is((*whole)->Read(std::span<char>(big.data(), big.size())).error(), ErrCorruptData));
}

TEST_F(ReadTest, SeekedAndRangedReadsAreNotVerified) {
  Bucket b = Open_("b");
  std::string bytes = Pattern(20000);
  ASSERT_TRUE(Put(b, "k", bytes));
  Overwrite(BlobsDir() + "/" + ContentFile(1), 19990, "#");
  // The expected bytes take the change too, since these reads must return what the file holds.
  bytes[19990] = '#';
  auto r = b.Open(ctx_, "k");
  ASSERT_TRUE(r && *r);
  Reader& rd = **r;
  // Hashing continues only while hashed lies within the bytes just read; with hashed 0 and offset
  // 10, no read from here is ever hashed.
  ASSERT_EQ(*rd.Seek(10, 0), 10);
  auto rest = ReadAllIn(rd, 4096);
  EXPECT_TRUE(Is(rest.second, ErrEOF)) << rest.second.Text();
  EXPECT_EQ(rest.first, bytes.substr(10));
  std::string buf(100, '\0');
  auto at = rd.ReadAt(std::span<char>(buf.data(), buf.size()), 19950);
  ASSERT_TRUE(at);
  // ReadAt takes min(100, 20000 - 19950) = 50 bytes and leaves offset and hash untouched.
  EXPECT_EQ(*at, 50u);  // the rest, fewer than asked at the end
  EXPECT_EQ(buf.substr(0, 50), bytes.substr(19950));
}

TEST_F(ReadTest, OffsetsAndSeeks) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "ten", "0123456789"));
  auto r = b.Open(ctx_, "ten");
  ASSERT_TRUE(r && *r);
  Reader& rd = **r;
  std::string buf(4, '\0');
  const std::span<char> s(buf.data(), buf.size());
  auto neg = rd.ReadAt(s, -1);
  EXPECT_TRUE(Is(neg.error(), ErrInvalidRequest));
  EXPECT_EQ(neg.error().Text(), "invalid request: blobs: a read at -1");
  // An offset equal to the size, 10, is already the end.
  EXPECT_TRUE(Is(rd.ReadAt(s, 10).error(), ErrEOF));
  ASSERT_EQ(*rd.ReadAt(s, 8), 2u);
  EXPECT_EQ(buf.substr(0, 2), "89");
  EXPECT_EQ(rd.Seek(0, 3).error().Text(), "invalid request: blobs: a seek from 3");
  EXPECT_EQ(rd.Seek(-1, 0).error().Text(), "invalid request: blobs: a seek to -1");
  // 10 + INT64_MAX overflows, which the add check catches before the negative test.
  EXPECT_TRUE(Is(rd.Seek(INT64_MAX, 2).error(), ErrInvalidRequest));
  // Seeking past the end is allowed; the next Read then fails with ErrEOF.
  ASSERT_EQ(*rd.Seek(5, 2), 15);
  EXPECT_TRUE(Is(rd.Read(s).error(), ErrEOF));
  // 15 - 12 = 3.
  ASSERT_EQ(*rd.Seek(-12, 1), 3);
  ASSERT_EQ(*rd.Read(s), 4u);
  EXPECT_EQ(buf, "3456");
}

TEST_F(ReadTest, AShortFileFailsTheReadThatNeedsItsEnd) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", Pattern(20000)));
  // The row still says 20000 bytes; only the first 16000 remain on disk.
  ASSERT_EQ(::truncate((BlobsDir() + "/" + ContentFile(1)).c_str(), 16000), 0);
  auto r = b.Open(ctx_, "k");
  ASSERT_TRUE(r && *r);
  std::string buf(100, '\0');
  // 15900 + 100 = 16000 lies wholly within the file.
  EXPECT_TRUE((*r)->ReadAt(std::span<char>(buf.data(), buf.size()), 15900));
  // This read wants 100 bytes but pread stops at 16000 after 50, and a short count fails the call.
  auto at = (*r)->ReadAt(std::span<char>(buf.data(), buf.size()), 15950);
  ASSERT_FALSE(at);
  EXPECT_TRUE(Is(at.error(), ErrCorruptData));
  EXPECT_NE(at.error().Text().find("its file ends before it does"), std::string::npos);
  auto all = ReadAllIn(**r, 7);
  // 7 * 2285 = 15995; the next buffer would need bytes 15995 to 16001.
  EXPECT_EQ(all.first.size(), 15995u);  // whole buffers up to the one that needs byte 16000
  EXPECT_TRUE(Is(all.second, ErrCorruptData));
}

TEST_F(ReadTest, AKeyReplacedWhileItIsOpenedIsOpenedOnItsNewContent) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", Pattern(20000)));
  const std::string second = Pattern(30000);
  // lookup_step runs after each lookup and before the file opens, so the Put lands between the two
  // and the old content's file goes.
  S().lookup_step = [&](int n) {
    if (n == 1) {
      ASSERT_TRUE(Put(b, "k", second));  // the first content's file goes
    }
  };
  auto r = b.Open(ctx_, "k");
  S().lookup_step = nullptr;
  ASSERT_TRUE(r && *r) << (r ? "not found" : r.error().Text());
  // The second lookup finds the 30000-byte content and opens that one.
  EXPECT_EQ((*r)->object().Size, 30000);
  auto all = ReadAllIn(**r, 65536);
  EXPECT_EQ(all.first, second);
  EXPECT_TRUE(Is(all.second, ErrEOF));

  // Replaced at every lookup: the open gives up after three.
  int lookups = 0;
  // A new content replaces the key after every lookup, so each open finds its file gone and a
  // different content than the last time.
  S().lookup_step = [&](int n) {
    lookups = n;
    ASSERT_TRUE(Put(b, "k", Pattern(20000 + static_cast<std::size_t>(n))));
  };
  auto busy = b.Open(ctx_, "k");
  S().lookup_step = nullptr;
  ASSERT_FALSE(busy);
  EXPECT_EQ(lookups, 3);
  EXPECT_TRUE(Is(busy.error(), ErrStateChanged));
  EXPECT_NE(busy.error().Text().find("the key changed 3 times while it was opened"), std::string::npos);
}

TEST_F(ReadTest, AVanishedFileStillNamedFailsAfterTwoLookups) {
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "k", Pattern(20000)));
  // The row still names content 1, whose file is now gone.
  ASSERT_EQ(::unlink((BlobsDir() + "/" + ContentFile(1)).c_str()), 0);
  int lookups = 0;
  S().lookup_step = [&](int n) { lookups = n; };
  auto r = b.Open(ctx_, "k");
  S().lookup_step = nullptr;
  ASSERT_FALSE(r);
  // The second lookup finds the same content that vanished before, so Open stops at corruption
  // instead of retrying.
  EXPECT_EQ(lookups, 2);
  EXPECT_TRUE(Is(r.error(), ErrCorruptData));
  EXPECT_NE(r.error().Text().find("the file of content 1 is missing"), std::string::npos);
}

TEST_F(ReadTest, ReadersHoldMemoryOnlyForInlineBodiesAndOutliveTheEngine) {
  Reopen(1 << 20);
  Bucket b = Open_("b");
  ASSERT_TRUE(Put(b, "file", Pattern(20000)));
  ASSERT_TRUE(Put(b, "inline", Pattern(1000)));
  auto f = b.Open(ctx_, "file");
  ASSERT_TRUE(f && *f);
  // A file reader releases its reservation, so nothing is held while it is open.
  EXPECT_EQ(store_->Memory().used, 0);
  auto in = b.Open(ctx_, "inline");
  ASSERT_TRUE(in && *in);
  // The inline reader's reservation shrinks to its 1000-byte body.
  EXPECT_EQ(store_->Memory().used, 1000);
  EXPECT_FALSE(b.Open(ctx_, "missing").value());
  // The missing key's reservation is dropped when Open returns.
  EXPECT_EQ(store_->Memory().used, 1000);  // a failed open gives its 16 KiB back
  ASSERT_FALSE(blobs_->Close(ctx_));
  // A reader opened before the engine closed keeps its descriptor and still reads and verifies to
  // the end.
  auto all = ReadAllIn(**f, 65536);
  EXPECT_EQ(all.first, Pattern(20000));
  EXPECT_TRUE(Is(all.second, ErrEOF));
  EXPECT_TRUE(Is(b.Open(ctx_, "file").error(), ErrClosed));
  // Closing the inline reader releases its reservation and frees the body.
  EXPECT_FALSE((*in)->Close());
  EXPECT_EQ(store_->Memory().used, 0);
  // A second Close finds closed already set and returns no error.
  EXPECT_FALSE((*in)->Close());
  std::string buf(8, '\0');
  for (Reader* rd : {&**in, &**f}) {
    ASSERT_FALSE(rd->Close());
    EXPECT_TRUE(Is(rd->Read(std::span<char>(buf.data(), buf.size())).error(), ErrInvalidRequest));
    EXPECT_TRUE(Is(rd->ReadAt(std::span<char>(buf.data(), buf.size()), 0).error(), ErrInvalidRequest));
    EXPECT_TRUE(Is(rd->Seek(0, 0).error(), ErrInvalidRequest));
  }
}

TEST_F(ReadTest, ReadsBesideWritesAndMaintenance) {
  Bucket b = Open_("b");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = "k" + std::to_string(i % 3);
        // Odd passes write file contents whose size differs by thread, even passes 100-byte inline
        // ones.
        auto put = Put(b, key, Pattern(i % 2 ? 20000 + static_cast<std::size_t>(t) : 100));
        EXPECT_TRUE(put) << put.error().Text();
        if (i % 5 == 4) {
          EXPECT_FALSE(b.Delete(ctx_, key));
        }
        // Another thread may have deleted the source, so the Copy result is ignored.
        if (i % 7 == 6) (void)b.Copy(ctx_, key, "copy");  // the source may be gone
      }
    });
  threads.emplace_back([&] {
    while (!stop) EXPECT_FALSE(blobs_->Maintain(ctx_));
  });
  std::atomic<int> verified{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        for (std::string_view key : {"k0", "k1", "k2", "copy"}) {
          auto r = b.Open(ctx_, key);
          if (!r) {
            // A key replaced on every lookup is the only failure expected; corruption would mean a
            // reader saw a torn content.
            EXPECT_TRUE(Is(r.error(), ErrStateChanged)) << r.error().Text();
            continue;
          }
          if (!*r) continue;
          auto all = ReadAllIn(**r, 4096);
          EXPECT_TRUE(Is(all.second, ErrEOF)) << all.second.Text();
          // Reaching ErrEOF means the whole content was hashed and matched, and the length must
          // match the row's size.
          EXPECT_EQ(static_cast<std::int64_t>(all.first.size()), (*r)->object().Size);
          ++verified;
        }
      }
    });
  // The writers finish first; only then are the maintenance and reader loops stopped.
  for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_GT(verified.load(), 0);
  // Once things are quiet, each content's names count must equal the number of objects naming it.
  ASSERT_FALSE(blobs_->Maintain(ctx_));
  EXPECT_EQ(Count("select count(*) from contents where names <> "
                  "(select count(*) from objects where content = contents.id)"),
            0);
}

}  // namespace
}  // namespace quernhold::blobs::testing
