/*
 * Tests the guard that holds downloads back when the volume has too little free space, with the
 * disk, clock and log all replaced. Guarded installs a measuring hook that returns its free or
 * failure field and counts the calls. A test changes those fields, advances the clock past the
 * cache time and asks for Status again, then counts the pause and resume events in the log. The
 * last test measures a real folder.
 */
#include "downloader/storage_guard.hpp"

#include <gtest/gtest.h>

#include "diskspace/diskspace.hpp"
#include "repository/settings_repository.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace korvel::downloader {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1024 * 1024;

struct Guarded {
  testing::FreshDb f;
  std::shared_ptr<repository::SettingsRepository> settings = std::make_shared<repository::SettingsRepository>(f.db);
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(util::TimePoint(std::chrono::hours(1000)));
  StorageGuard guard{f.dir.Str(), settings, std::make_shared<util::Logger>(sink, util::Level::Debug), clock};
  // 100 GiB, far above the default minimum of 2048 MB, so a guard starts out unblocked unless a
  // test lowers this.
  uint64_t free = 100 * 1024 * kMiB;
  std::optional<Error> failure;
  int measured = 0;

  Guarded() {
    // The hook captures this, so a Guarded must stay where it was built and not be copied or
    // moved.
    guard.SetMeasure([this](const std::string& dir) -> Result<uint64_t> {
      EXPECT_EQ(dir, f.dir.Str());
      ++measured;
      if (failure) return *failure;
      return free;
    });
  }
  size_t count(std::string_view event) {
    size_t n = 0;
    for (const auto& l : sink->Lines())
      if (l.find(" msg=" + std::string(event) + " ") != std::string::npos) ++n;
    return n;
  }
};

TEST(StorageGuard, MinimumFromTheSetting) {
  struct Case {
    std::optional<std::string> stored;
    int64_t min;
  };
  // Only a whole, non-negative number counts. "12x" is not read as 12 but falls back to the
  // default of 2048, as a negative, empty or absent value does.
  const Case cases[] = {{std::nullopt, 2048}, {"abc", 2048}, {"-5", 2048}, {"", 2048}, {"0", 0},
                        {"512", 512},         {"12x", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    Guarded g;
    if (c.stored) {
      ASSERT_TRUE(g.settings->SetString({}, repository::settings::kStorageMinFreeMB, *c.stored));
    }
    EXPECT_EQ(g.guard.MinFreeMB({}), c.min);
    EXPECT_EQ(g.guard.Status({}).min_free_mb, c.min);
  }
  StorageGuard noSettings("/", nullptr, nullptr);
  EXPECT_EQ(noSettings.MinFreeMB({}), 2048);
}

TEST(StorageGuard, SetMinimumChecksItsRange) {
  Guarded g;
  // The two values just outside the accepted range, which runs from 0 to kMaxMinFreeMB with both
  // ends included.
  for (int64_t bad : {int64_t{-1}, kMaxMinFreeMB + 1}) {
    auto r = g.guard.SetMinFreeMB({}, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Invalid));
  }
  ASSERT_TRUE(g.guard.SetMinFreeMB({}, kMaxMinFreeMB));
  EXPECT_EQ(g.guard.MinFreeMB({}), kMaxMinFreeMB);
  EXPECT_TRUE(g.guard.Status({}).blocked);  // no disk has a petabyte free here
  ASSERT_TRUE(g.guard.SetMinFreeMB({}, 0));
  EXPECT_EQ(g.guard.MinFreeMB({}), 0);
}

TEST(StorageGuard, ZeroSwitchesTheGuardOff) {
  Guarded g;
  g.free = 0;  // a full disk
  ASSERT_TRUE(g.settings->SetString({}, repository::settings::kStorageMinFreeMB, "0"));
  auto s = g.guard.Status({});
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(s.free_bytes, 0u);
  EXPECT_EQ(s.min_free_mb, 0);
}

TEST(StorageGuard, MeasuresAtMostEveryTenSeconds) {
  Guarded g;
  // The first call measures. Answers from the cache must not restart the period, or the call at
  // 10.001 s would still be served from it.
  g.guard.Status({});
  g.clock->Advance(5s);
  g.guard.Status({});
  g.clock->Advance(5s);  // exactly 10 s: still cached
  g.guard.Status({});
  EXPECT_EQ(g.measured, 1);
  g.clock->Advance(1ms);
  g.guard.Status({});
  EXPECT_EQ(g.measured, 2);
}

TEST(StorageGuard, BlocksBelowTheMinimumAndLogsEachChangeOnce) {
  Guarded g;
  g.free = 1536 * kMiB;  // 1.5 GiB under the default 2 GiB
  auto s = g.guard.Status({});
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.free_bytes, 1536 * kMiB);
  EXPECT_EQ(s.min_free_mb, 2048);
  EXPECT_EQ(g.count("storage_guard_paused_queue"), 1u);

  // 3 GiB is 3221225472 bytes, the figure looked for in the log below.
  g.free = 3 * 1024 * kMiB;
  EXPECT_TRUE(g.guard.Status({}).blocked);  // the cached measurement still holds
  g.clock->Advance(11s);
  EXPECT_FALSE(g.guard.Status({}).blocked);
  EXPECT_FALSE(g.guard.Status({}).blocked);
  EXPECT_EQ(g.count("storage_guard_resumed_queue"), 1u);
  EXPECT_EQ(g.count("storage_guard_paused_queue"), 1u);
  EXPECT_TRUE(g.sink->Contains("free_bytes=3221225472"));

  // A lower minimum applies at once, without waiting for a new measurement.
  g.free = 100 * kMiB;
  g.clock->Advance(11s);
  EXPECT_TRUE(g.guard.Status({}).blocked);
  // The cached 100 MiB is compared again with the new minimum of 50 MB, so the guard opens and
  // logs its second resume.
  ASSERT_TRUE(g.guard.SetMinFreeMB({}, 50));
  EXPECT_FALSE(g.guard.Status({}).blocked);
  EXPECT_EQ(g.count("storage_guard_resumed_queue"), 2u);
}

TEST(StorageGuard, FirstStatusLogsNothingUnlessBlocked) {
  Guarded g;
  // Only a change is logged, and a guard counts as open before its first Status: starting open is
  // no change, starting blocked is.
  EXPECT_FALSE(g.guard.Status({}).blocked);
  EXPECT_EQ(g.count("storage_guard_resumed_queue"), 0u);
  EXPECT_EQ(g.count("storage_guard_paused_queue"), 0u);
}

TEST(StorageGuard, AnUnmeasurableVolumeNeverHoldsDownloads) {
  Guarded g;
  g.failure = Errorf("statvfs /gone: No such file or directory");
  auto s = g.guard.Status({});
  EXPECT_FALSE(s.blocked);
  // Zero here means unknown, whereas in ZeroSwitchesTheGuardOff it is a full disk. Go by blocked,
  // not by this number.
  EXPECT_EQ(s.free_bytes, 0u);
  EXPECT_EQ(s.min_free_mb, 2048);
  EXPECT_TRUE(g.sink->Contains("storage_guard_measure_failed"));
  // The failure is cached like a measurement.
  g.guard.Status({});
  EXPECT_EQ(g.measured, 1);
}

TEST(StorageGuard, TestHookReplacesTheSetting) {
  Guarded g;
  g.guard.SetMinFreeMBFn([] { return int64_t{7}; });
  EXPECT_EQ(g.guard.MinFreeMB({}), 7);
}

// The real measurement, on this machine's own disk.
TEST(DiskSpace, FreeBytesOfARealFolder) {
  testing::TempDir dir;
  auto free = diskspace::FreeBytes(dir.Str());
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_GT(*free, 0u);
  auto gone = diskspace::FreeBytes((dir / "missing").string());
  ASSERT_FALSE(gone);
  // The error names the path, so a log line shows which folder couldn't be measured.
  EXPECT_NE(gone.error().message.find("missing"), std::string::npos);

  StorageGuard real(dir.Str(), nullptr, nullptr);
  real.SetMinFreeMBFn([] { return int64_t{0}; });
  EXPECT_GT(real.Status({}).free_bytes, 0u);  // measured with diskspace::FreeBytes when no hook is set
}

}  // namespace
}  // namespace korvel::downloader
