// Job values: raw bytes kept as they are, other types as JSON, the 1 MiB
// bound before and after encoding, the inline and spilled forms, and values
// that no longer read.
#include <gtest/gtest.h>

#include <limits>

#include "quernhold/jobs/jobs_test_util.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/value_codec.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs {

struct Mail {
  std::string To;
  std::int64_t Tries = 0;
};
std::string_view GoTypeName(const Mail&) { return "main.Mail"; }
Error AppendJSON(std::string& out, const Mail& m) {
  json::ObjectWriter w(out);
  w.String("To", m.To).Int("Tries", m.Tries);
  return w.Close();
}
Error ReadJSON(const json::Value& in, Mail& m) {
  if (Error err = json::Decode(json::Field(in, "To"), m.To, "To")) return err;
  return json::Decode(json::Field(in, "Tries"), m.Tries, "Tries");
}

namespace {

namespace sq = internal::sqlite;
using detail::Decode;
using detail::Encode;

TEST(ValueCodecTest, RawAndJSON) {
  EXPECT_EQ(*Encode(std::string("\xff<raw>")), "\xff<raw>");
  EXPECT_EQ(*Encode(JSONText{"{not json"}), "{not json");  // a JSON text is not validated
  EXPECT_EQ(*Encode(Mail{"a<b>@c", 2}), R"({"To":"a\u003cb\u003e@c","Tries":2})");
  EXPECT_EQ(*Encode(Empty{}), "{}");
  EXPECT_EQ(*Encode(std::int64_t{-7}), "-7");

  auto m = Decode<Mail>(R"({"to":"x","tries":3,"other":1})");  // names without regard to case
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->To, "x");
  EXPECT_EQ(m->Tries, 3);
  EXPECT_EQ(*Decode<std::string>(""), "");
  EXPECT_EQ(Decode<JSONText>("[1]")->Text, "[1]");

  auto bad = Decode<Mail>(R"({"Tries":"many"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), detail::ErrValueNoLongerReads));
  EXPECT_TRUE(bad.error().Text().starts_with("the value no longer reads into the queue's type main.Mail: "))
      << bad.error().Text();
  auto not_json = Decode<std::int64_t>("{");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().Text().starts_with("the value no longer reads into the queue's type int64: "));

  auto nan = Encode(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_TRUE(Is(nan.error(), ErrInvalidRequest));
  EXPECT_TRUE(nan.error().Text().starts_with("invalid request: jobs: a value JSON cannot write: "));
}

TEST(ValueCodecTest, InlineUpTo512Bytes) {
  EXPECT_FALSE(detail::Keep(std::string(512, 'a')).spilled);
  EXPECT_TRUE(detail::Keep(std::string(513, 'a')).spilled);
  EXPECT_FALSE(detail::Keep("").spilled);
}

class ValueWriteTest : public testing::JobsFixture {
 protected:
  template <class T>
  Error Write(const T& v) {
    detail::Admission call(*state().life);
    return detail::WriteValueOf(ctx_, call, state(), v, [&](sq::Writer& w, const detail::Kept& kept) -> Error {
      // Where an enqueue keeps a value: in the row, or beside it by the job's id.
      auto r = kept.spilled
                   ? w.ExecContext(ctx_, "insert into _quernhold_jobs_spilled (id, value) values (?1, ?2)",
                                   {++id_, sq::Blob{kept.bytes}})
                   : w.ExecContext(ctx_,
                                   "insert into _quernhold_jobs (queue, next, id, at, attempt, value) values (1, 0, ?1, "
                                   "0, 0, ?2)",
                                   {++id_, sq::Blob{kept.bytes}});
      return r ? Error() : r.error();
    });
  }
  std::int64_t id_ = 0;
};

TEST_F(ValueWriteTest, TheBoundBeforeAndAfterEncoding) {
  Reopen({}, 4 * 1024 * 1024);
  ASSERT_FALSE(Write(std::string(1'048'576, 'r')));
  EXPECT_EQ(Int("select length(value) from _quernhold_jobs_spilled where id = 1"), 1'048'576);
  ASSERT_FALSE(Write(std::string()));
  EXPECT_EQ(Int("select count(*) from _quernhold_jobs where id = 2 and value = x''"), 1);  // empty, not null
  EXPECT_EQ(store_->Memory().used, 0);

  // A JSON value is refused after encoding, its reservation given back.
  // {"To":"...","Tries":0} is 19 bytes around the text.
  Error long_json = Write(Mail{std::string(1'048'577 - 19, 'j'), 0});
  ASSERT_TRUE(long_json);
  const LimitError* limit = As<LimitError>(long_json);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Name, "bytes of a job's value");
  EXPECT_EQ(limit->Wanted, 1'048'577);
  EXPECT_EQ(limit->Bound, 1'048'576);
  EXPECT_TRUE(Is(long_json, ErrResourceLimit));
  EXPECT_EQ(store_->Memory().used, 0);

  // A raw value past the bound is refused before anything is reserved: even
  // a budget too small for it answers with the value's own bound.
  Reopen({}, 1000);
  Error raw = Write(std::string(1'048'577, 'r'));
  ASSERT_NE(As<LimitError>(raw), nullptr);
  EXPECT_EQ(As<LimitError>(raw)->Name, "bytes of a job's value");
  EXPECT_EQ(store_->Memory().peak, 0);
}

TEST_F(ValueWriteTest, ReservesTheEncodedLengthOnly) {
  Reopen({}, 2 * 1024 * 1024);
  ASSERT_FALSE(Write(Mail{"to", 1}));
  EXPECT_EQ(Text("select cast(value as text) from _quernhold_jobs"), R"({"To":"to","Tries":1})");
  EXPECT_EQ(store_->Memory().used, 0);
  // The JSON value waited for its whole bound before it was encoded.
  EXPECT_EQ(store_->Memory().peak, 1'048'576);
}

TEST(JobTest, ProgressOfAJobNoClaimReturnedDoesNothing) {
  Job<std::string> job;
  job.Progress(42);  // no lease: ignored
  job.Progress(std::string("half"));
  SUCCEED();
}

}  // namespace
}  // namespace quernhold::jobs
