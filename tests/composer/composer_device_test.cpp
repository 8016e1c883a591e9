// The composer's record, display and vsync, through the loader.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "composer_fixture.h"

namespace zel::test {
namespace {

using ComposerDeviceTest = ComposerTest;

// The name, tag and version checks cover what a loader reads before it trusts the function
// pointers, so the slots are looked at only after them.
TEST_F(ComposerDeviceTest, RecordAndDeviceAreAVersionOneComposer) {
  const hwc_module_t* module = composer_session_.module();
  EXPECT_EQ(module->common.tag, HARDWARE_MODULE_TAG);
  EXPECT_STREQ(module->common.id, HWC_HARDWARE_MODULE_ID);
  EXPECT_EQ(module->common.module_api_version, HWC_MODULE_API_VERSION_0_1);
  EXPECT_EQ(composer_->common.tag, HARDWARE_DEVICE_TAG);
  EXPECT_EQ(composer_->common.version, uint32_t(HWC_DEVICE_API_VERSION_1_3));
  EXPECT_EQ(composer_->common.module, &module->common);
  // The slots have different function types; casting each to a plain pointer lets one loop check
  // them all, and EXPECT keeps going past a null one.
  for (const void* slot : {(const void*)composer_->prepare, (const void*)composer_->set,
                           (const void*)composer_->eventControl, (const void*)composer_->blank,
                           (const void*)composer_->query, (const void*)composer_->registerProcs,
                           (const void*)composer_->dump, (const void*)composer_->getDisplayConfigs,
                           (const void*)composer_->getDisplayAttributes})
    EXPECT_NE(slot, nullptr);
  // "gpu0" is the name gralloc's allocation device is opened by, so the refusal shows that open
  // matches the name and does not hand out a composer for whatever it is asked.
  hw_device_t* other = nullptr;
  EXPECT_EQ(module->common.methods->open(&module->common, "gpu0", &other), -EINVAL);
}

TEST_F(ComposerDeviceTest, ThePrimaryDisplayHasOneConfigOfTheFramebuffersSize) {
  // 99 is no config the display has, so a 0 in the first entry proves the call wrote it.
  uint32_t configs[4] = {99, 99, 99, 99};
  size_t count = 4;
  ASSERT_EQ(composer_->getDisplayConfigs(composer_, HWC_DISPLAY_PRIMARY, configs, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(configs[0], 0u);
  // The count goes in as the array's capacity and came back as 1. It is set again so that the
  // external display is refused for being external, with the same room as before.
  count = 4;
  EXPECT_EQ(composer_->getDisplayConfigs(composer_, HWC_DISPLAY_EXTERNAL, configs, &count), -EINVAL);

  // Values come back in the order asked. The closing HWC_DISPLAY_NO_ATTRIBUTE ends the list and
  // takes no value, hence six entries here and five below.
  const uint32_t asked[] = {HWC_DISPLAY_VSYNC_PERIOD, HWC_DISPLAY_WIDTH, HWC_DISPLAY_HEIGHT,
                            HWC_DISPLAY_DPI_X, HWC_DISPLAY_DPI_Y, HWC_DISPLAY_NO_ATTRIBUTE};
  int32_t values[5] = {};
  ASSERT_EQ(composer_->getDisplayAttributes(composer_, HWC_DISPLAY_PRIMARY, 0, asked, values), 0);
  // Nanoseconds: 1000000000 / 60, cut to a whole number.
  EXPECT_EQ(values[0], 16666666);
  EXPECT_EQ(values[1], kDisplayWidth);
  EXPECT_EQ(values[2], kDisplayHeight);
  // Dots per thousand inches: 160000 is 160 dpi.
  EXPECT_EQ(values[3], 160000);
  EXPECT_EQ(values[4], 160000);
  EXPECT_EQ(composer_->getDisplayAttributes(composer_, HWC_DISPLAY_PRIMARY, 1, asked, values), -EINVAL);
  // The unknown attribute follows a valid one, so one bad entry must fail the whole call.
  const uint32_t unknown[] = {HWC_DISPLAY_WIDTH, 77, HWC_DISPLAY_NO_ATTRIBUTE};
  EXPECT_EQ(composer_->getDisplayAttributes(composer_, HWC_DISPLAY_PRIMARY, 0, unknown, values),
            -EINVAL);

  struct Query {
    int what;
    int status;
    int value;
  };
  for (const Query& query : {Query{HWC_BACKGROUND_LAYER_SUPPORTED, 0, 0},
                             Query{HWC_VSYNC_PERIOD, 0, 16666666},
                             Query{HWC_DISPLAY_TYPES_SUPPORTED, 0, HWC_DISPLAY_PRIMARY_BIT},
                             Query{42, -EINVAL, -1}}) {
    // Starts at -1, which the row for the unknown query expects back: a refused query leaves the
    // caller's value alone.
    int value = -1;
    EXPECT_EQ(composer_->query(composer_, query.what, &value), query.status) << query.what;
    EXPECT_EQ(value, query.value) << query.what;
  }
}

TEST_F(ComposerDeviceTest, EventControlTakesOnlyThePrimarysVsync) {
  struct Call {
    int display, event, enabled, status;
  };
  // The rows run in order on one device: the repeated first row shows that enabling twice is
  // accepted, and the last that enabled is 0 or 1 and not just any nonzero value.
  for (const Call& call : {Call{HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 1, 0},
                           Call{HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 1, 0},
                           Call{HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 0, 0},
                           Call{HWC_DISPLAY_EXTERNAL, HWC_EVENT_VSYNC, 1, -EINVAL},
                           Call{HWC_DISPLAY_PRIMARY, 1, 1, -EINVAL},
                           Call{HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 2, -EINVAL}})
    EXPECT_EQ(composer_->eventControl(composer_, call.display, call.event, call.enabled),
              call.status)
        << call.display << " " << call.event << " " << call.enabled;
}

// Collects vsync callbacks: the timestamps given and when each arrived.
struct VsyncLog {
  hwc_procs_t procs{};  // first: the callback gets this record's address
  std::mutex mutex;
  std::vector<int64_t> stamps;
  std::vector<int64_t> arrivals;
  std::atomic<int> calls{0};

  VsyncLog() {
    procs.invalidate = [](const hwc_procs_t*) {};
    procs.hotplug = [](const hwc_procs_t*, int, int) {};
    procs.vsync = [](const hwc_procs_t* procs, int display, int64_t timestamp) {
      // The cast back holds only while procs is the record's first member.
      auto* log = reinterpret_cast<VsyncLog*>(const_cast<hwc_procs_t*>(procs));
      // The clock is read before the lock is taken, so waiting for the mutex does not count as
      // lateness.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::lock_guard lock(log->mutex);
      if (display == HWC_DISPLAY_PRIMARY) {
        log->stamps.push_back(timestamp);
        log->arrivals.push_back(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
      }
      // Counted after the stamps are stored, and for every display, so a callback for a wrong
      // display still shows in the count. Being atomic, it can be polled without the mutex.
      ++log->calls;
    };
  }
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: 1,
// 2, 3, 4 gives 3. The list must not be empty.
int64_t median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST_F(ComposerDeviceTest, VsyncComesAtTheRefreshWithMonotonicTimesWhileEnabled) {
  constexpr int64_t kPeriod = 16666666;
  VsyncLog log;
  composer_->registerProcs(composer_, &log.procs);
  EXPECT_FALSE(eventually([&] { return log.calls > 0; }, 0.1)) << "vsync before it was enabled";
  ASSERT_EQ(composer_->eventControl(composer_, HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 1), 0);
  // 31 callbacks leave 30 gaps to take medians of, about half a second at the refresh.
  ASSERT_TRUE(eventually([&] { return log.calls >= 31; }, 30.0));
  ASSERT_EQ(composer_->eventControl(composer_, HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 0), 0);
  const int at_disable = log.calls;
  // One callback may have been on its way when events went off; no more after it.
  EXPECT_FALSE(eventually([&] { return log.calls > at_disable + 1; }, 0.2));

  // A last callback may still be arriving; the lock keeps both lists still while they are read.
  std::lock_guard lock(log.mutex);
  std::vector<int64_t> stamp_gaps, arrival_gaps, lateness;
  for (size_t i = 1; i < log.stamps.size(); ++i) {
    const int64_t gap = log.stamps[i] - log.stamps[i - 1];
    // A gap of 0 would pass the whole-multiple check below, as would a negative multiple, so
    // direction is checked first. There, 33333332 is 2 periods and passes, while 25000000 is 1.5
    // and fails.
    ASSERT_GT(gap, 0) << "timestamps go forward";
    // A refresh that a loaded machine slept through is skipped, never moved.
    EXPECT_NEAR(double(gap) / kPeriod, std::round(double(gap) / kPeriod), 1e-3);
    stamp_gaps.push_back(gap);
    arrival_gaps.push_back(log.arrivals[i] - log.arrivals[i - 1]);
  }
  // Starts at 0, unlike the gaps, since lateness needs no earlier stamp. Arrivals are read from
  // CLOCK_MONOTONIC, so the comparison holds only for stamps on that clock.
  for (size_t i = 0; i < log.stamps.size(); ++i) {
    EXPECT_GE(log.arrivals[i], log.stamps[i]) << "a vsync reported before it happened";
    lateness.push_back(log.arrivals[i] - log.stamps[i]);
  }
  // Exact, since a few skipped refreshes do not move the median.
  EXPECT_EQ(median(stamp_gaps), kPeriod);
  // The callbacks come at the refresh, within 10%, and each within its own refresh.
  EXPECT_NEAR(double(median(arrival_gaps)), double(kPeriod), kPeriod * 0.1);
  EXPECT_LT(median(lateness), kPeriod / 2);
}

TEST_F(ComposerDeviceTest, VsyncStopsWhileTheScreenIsBlanked) {
  VsyncLog log;
  composer_->registerProcs(composer_, &log.procs);
  ASSERT_EQ(composer_->eventControl(composer_, HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 1), 0);
  // Shows vsync running first, so that the silence after blanking means something.
  ASSERT_TRUE(eventually([&] { return log.calls >= 2; }, 10.0));
  ASSERT_EQ(composer_->blank(composer_, HWC_DISPLAY_PRIMARY, 1), 0);
  const int at_blank = log.calls;
  EXPECT_FALSE(eventually([&] { return log.calls > at_blank + 1; }, 0.2));
  ASSERT_EQ(composer_->blank(composer_, HWC_DISPLAY_PRIMARY, 0), 0);
  // Events are not enabled again after unblanking: the earlier eventControl must still hold. Two
  // new callbacks are wanted, so a single stray one is not enough.
  const int at_unblank = log.calls;
  EXPECT_TRUE(eventually([&] { return log.calls >= at_unblank + 2; }, 10.0));
  EXPECT_EQ(composer_->blank(composer_, HWC_DISPLAY_EXTERNAL, 1), -EINVAL);
}

}  // namespace
}  // namespace zel::test
