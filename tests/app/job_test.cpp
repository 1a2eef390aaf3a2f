// The window's background jobs run below the window's own thread.
#include "jobs/job.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <algorithm>
#include <any>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace tovra::test {
namespace {

#if defined(__linux__)
// Linux: a thread's niceness is its own, and what a job's thread and the
// threads it starts are given.
TEST(Job, RunsBelowTheWindowsThread) {
  QThreadPool pool;
  // The niceness a job's thread has while its work runs.
  const auto niceness_in_a_job = [&pool] {
    int niceness = 0;
    auto* job = new app::jobs::Job([&](const records::ProgressFunction&) -> std::any {
      niceness = getpriority(PRIO_PROCESS, 0);
      return {};
    });
    const std::shared_ptr<app::jobs::Signals> carrier = job->signals();
    pool.start(job);
    EXPECT_TRUE(pool.waitForDone(60000));
    return niceness;
  };
  const int first = niceness_in_a_job();
  const int window_niceness = getpriority(PRIO_PROCESS, 0);
  if (window_niceness >= 19) GTEST_SKIP() << "started at the lowest priority already";
  EXPECT_EQ(first, std::min(19, window_niceness + 10));
  // A second job on the same thread stays where the first put it.
  EXPECT_EQ(niceness_in_a_job(), std::min(19, window_niceness + 10));
}
#endif

}  // namespace
}  // namespace tovra::test
