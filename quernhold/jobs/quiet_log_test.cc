// Quiet logs: one line at the first trouble, then at most one per ten
// minutes with the count of what happened between.
#include <gtest/gtest.h>

#include <memory>

#include "quernhold/jobs/quiet_log.h"

namespace quernhold::jobs {
namespace {

TEST(QuietLogTest, OneLineThenCountsForTenMinutes) {
  auto capture = std::make_shared<CaptureLogHandler>();
  QuietLog quiet(Logger(capture), std::string(kQuietLimits), "mail");
  const Time start = Time::UnixMilli(1'700'000'000'000);

  // 30 refusals within a minute: one line, at the first, with a count of 1.
  for (int i = 0; i < 30; ++i) quiet.Observe(start.Add(std::chrono::seconds(2 * i)), "refused " + std::to_string(i));
  auto lines = capture->FindAll(kQuietLimits);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(lines[0].Text("queue"), "mail");
  EXPECT_EQ(lines[0].Text("count"), "1");
  EXPECT_EQ(lines[0].Text("last"), "refused 0");

  // Ten minutes after the line: written with the 30 seen since, this one
  // included.
  quiet.Observe(start.Add(QuietLog::kQuiet), "refused 31");
  lines = capture->FindAll(kQuietLimits);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Text("count"), "30");
  EXPECT_EQ(lines[1].Text("last"), "refused 31");
}

}  // namespace
}  // namespace quernhold::jobs
