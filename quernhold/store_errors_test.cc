/*
 * Checks the shared error vocabulary: each sentinel's text, that no sentinel matches another under
 * Is, and that wrapping keeps the match. It also checks LimitError's text, its default kind
 * ErrResourceLimit, its custom kind, and that As still finds it through further wrapping.
 */
#include "quernhold/store_errors.h"

#include <gtest/gtest.h>

#include "quernhold/base/format.h"

namespace quernhold {
namespace {

TEST(Sentinels, TextsAndDistinctIdentities) {
  const struct {
    const Error* err;
    const char* text;
  } cases[] = {
      {&ErrInvalidRequest, "invalid request"}, {&ErrResourceLimit, "resource limit"},
      {&ErrStoreClosed, "store is closed"},    {&ErrInUse, "already in use"},
      {&ErrStateChanged, "state changed"},     {&ErrCorruptData, "corrupt data"},
      {&ErrTooOld, "too old"},                 {&ErrTooNew, "too new"},
      {&ErrSuspended, "suspended"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Text(), c.text);
    for (const auto& other : cases) {
      if (&other == &c) continue;
      // Pairwise over all nine sentinels, skipping each case against itself.
      EXPECT_FALSE(Is(*c.err, *other.err)) << c.text << " vs " << other.text;
    }
    Error wrapped = Errorf("%w: detail", *c.err);
    EXPECT_TRUE(Is(wrapped, *c.err));
  }
}

TEST(LimitError, TextAndUnwrapping) {
  Error plain = MakeLimitError("store memory", 2048, 1024);
  EXPECT_EQ(plain.Text(), "resource limit: store memory: 2048 past 1024");
  EXPECT_TRUE(Is(plain, ErrResourceLimit));
  const LimitError* rec = As<LimitError>(plain);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name, "store memory");
  EXPECT_EQ(rec->Wanted, 2048);
  EXPECT_EQ(rec->Bound, 1024);
  EXPECT_FALSE(rec->Kind);

  Error kinded = LimitError{"clock skew", 7, 5, ErrTooNew}.Err();
  EXPECT_EQ(kinded.Text(), "too new: clock skew: 7 past 5");
  EXPECT_TRUE(Is(kinded, ErrTooNew));
  EXPECT_FALSE(Is(kinded, ErrResourceLimit));

  // Found through further wrapping, and printable by %v.
  Error outer = Errorf("kv: %w", plain);
  EXPECT_TRUE(Is(outer, ErrResourceLimit));
  ASSERT_NE(As<LimitError>(outer), nullptr);
  EXPECT_EQ(As<LimitError>(outer)->Wanted, 2048);
  EXPECT_EQ(Sprintf("%v", *rec), "resource limit: store memory: 2048 past 1024");
  // Negative numbers are printed as given; MakeLimitError does not check its bounds.
  EXPECT_EQ(MakeLimitError("x", -1, 0).Text(), "resource limit: x: -1 past 0");
}

}  // namespace
}  // namespace quernhold
