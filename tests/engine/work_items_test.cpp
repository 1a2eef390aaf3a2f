/*
 * Tests how a batch is divided into work items, how a forecast counts them and how they are run. A
 * plan is an ordered list in which an item may name an earlier one, by index, that has to end
 * first. The forecast is compared with the plan made from the same input. The runner needs only
 * those wait indexes and a callback, so its tests use bare lists, with sleeps to force overlaps
 * and a mutex around the shared records.
 */
#include "recovery/batch_plan.h"
#include "recovery/forecast.h"
#include "recovery/item_runner.h"

#include "errors.h"
#include "image_transport/image_transport.h"
#include "model_config.h"
#include "records/run_folder.h"
#include "support/campaign.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace tovra::recovery {
namespace {

using generation::Target;

// There is no default case, so a compiler can warn when a kind is added and not named here. The
// last return serves only values outside the enumeration.
const char* kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::original_copy:
      return "copy";
    case ItemKind::reused_layout:
      return "reused";
    case ItemKind::new_layout:
      return "layout";
    case ItemKind::localization:
      return "localization";
    case ItemKind::reference_led:
      return "reference_led";
  }
  return "";
}

class WorkItems : public ::testing::Test {
protected:
  test::TempFolder dir;
  core::Project project;
  records::RequestOptions options;

  void SetUp() override {
    project.source = test::test_image("jpeg_exif_orientation_1_landscape.jpg").string();  // 3:2
    project.translations_approved = true;
    project.regions = {test::approved_headline()};
    options.model = std::string(model::PRO_IMAGE_MODEL);
    options.quality = "1K";
  }

  // Reads project and options when called, so a test has to set adaptation_mode first.
  BatchPlan plan(const std::vector<Target>& targets, const std::vector<std::string>& languages) const {
    return plan_batch(project, targets, languages, dir / "outputs", options,
                      image_transport::reference_payloads(project), true);
  }

  // Each item as "{prefix} {kind}[ internal][ after {prefix}]".
  static std::vector<std::string> described(const BatchPlan& plan) {
    // The number runs through the whole plan and does not restart with a format: the first 3:2
    // item after three square ones is "3x2_en_4".
    const auto prefix = [&](const WorkItem& item) {
      return records::variant_prefix(plan.formats[item.format].target.key, item.language, item.number);
    };
    std::vector<std::string> lines;
    // The wait is an index counted from 0, while the printed number counts from 1, so a wait on
    // index 3 reads "after 3x2_en_4".
    for (const WorkItem& item : plan.items)
      lines.push_back(prefix(item) + " " + kind_name(item.kind) + (item.internal ? " internal" : "") +
                      (item.after ? " after " + prefix(plan.items[*item.after]) : ""));
    return lines;
  }
};

TEST_F(WorkItems, EachLocalizationWaitsForItsFormatsLayoutAndNothingElse) {
  const Target square{"1:1", {1024, 1024}}, master_ratio{"3:2", {1264, 848}};
  struct Case {
    const char* mode;
    std::vector<Target> targets;
    std::vector<std::string> languages;
    std::vector<std::string> items;
  };
  // In "size_first" mode translations are made from their own format's English item if it comes
  // earlier in the plan. In "reference_led" mode no item waits, yet English at the master's ratio
  // is still a plain copy.
  const Case cases[] = {
      {"size_first",
       {square, master_ratio},
       {"en", "ms", "zh-CN"},
       {"1x1_en_1 layout", "1x1_ms_2 localization after 1x1_en_1", "1x1_zh-CN_3 localization after 1x1_en_1",
        "3x2_en_4 copy", "3x2_ms_5 localization after 3x2_en_4", "3x2_zh-CN_6 localization after 3x2_en_4"}},
      // The layout nobody asked for still comes first, and still holds them.
      {"size_first",
       {square},
       {"ms", "zh-CN"},
       {"1x1_en_1 layout internal", "1x1_ms_2 localization after 1x1_en_1", "1x1_zh-CN_3 localization after 1x1_en_1"}},
      // Before the master's copy, a translation is made from the master itself.
      {"size_first", {master_ratio}, {"ms", "en"}, {"3x2_ms_1 localization", "3x2_en_2 copy"}},
      {"reference_led",
       {square, master_ratio},
       {"en", "ms"},
       {"1x1_en_1 reference_led", "1x1_ms_2 reference_led", "3x2_en_3 copy", "3x2_ms_4 reference_led"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.items.front());
    project.adaptation_mode = c.mode;
    EXPECT_EQ(described(plan(c.targets, c.languages)), c.items);
  }
}

// The forecast prices the batch's own plan: every count follows a decision
// the plan made.
TEST_F(WorkItems, TheForecastCountsThePlansItems) {
  struct Case {
    const char* mode;
    std::vector<std::string> languages;
  };
  const std::vector<Target> targets{{"1:1", {1024, 1024}}, {"3:2", {1264, 848}}, {"9:16", {768, 1376}}};
  // The second case leaves English out, which brings in internal layouts. In the first, only
  // English at 3:2 is a copy, so five of the six items need generation.
  for (const Case& c : {Case{"size_first", {"en", "ms"}}, Case{"size_first", {"ms", "zh-CN"}},
                        Case{"reference_led", {"en", "zh-CN"}}}) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.languages.front());
    project.adaptation_mode = c.mode;
    const BatchPlan planned = plan(targets, c.languages);
    const CostForecast forecast = forecast_batch(project, targets, c.languages, dir / "outputs", options);
    const auto count = [&](auto test) {
      return static_cast<int>(std::count_if(planned.items.begin(), planned.items.end(), test));
    };
    EXPECT_EQ(forecast.copies, count([](const WorkItem& i) { return i.kind == ItemKind::original_copy; }));
    EXPECT_EQ(forecast.reused, count([](const WorkItem& i) { return i.kind == ItemKind::reused_layout; }));
    EXPECT_EQ(forecast.internal_layouts, count([](const WorkItem& i) { return i.internal; }));
    // Every other kind costs an image request, internal layouts included, although nobody asked
    // for those.
    EXPECT_EQ(forecast.expected_requests.generation, count([](const WorkItem& i) {
                return i.kind != ItemKind::original_copy && i.kind != ItemKind::reused_layout;
              }));
  }
}

// Two formats of a layout and three localizations each: the items that run
// at once never exceed the limit, none starts before its layout has ended,
// and among the items free to start the first in plan order goes first.
TEST(ItemRunner, StartsItemsInPlanOrderOnceTheirWaitIsOver) {
  // Items 0 and 4 are the layouts and wait for nothing; 1 to 3 wait for 0, and 5 to 7 wait for 4.
  const std::vector<std::optional<std::size_t>> after{std::nullopt, 0, 0, 0, std::nullopt, 4, 4, 4};
  for (const int at_once : {1, 2, 4}) {
    SCOPED_TRACE(at_once);
    std::mutex mutex;
    std::vector<std::size_t> started;
    // A vector<bool> packs neighbouring flags together, so even writes for different items have to
    // happen under the mutex.
    std::vector<bool> ended(after.size(), false);
    int running = 0, most = 0;
    ItemRunner(at_once).run(after, [&](std::size_t index) {
      {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(!after[index] || ended[*after[index]]) << index << " started before its layout ended";
        started.push_back(index);
        most = std::max(most, ++running);
      }
      // The pause is outside both locked blocks so that items can overlap. Item 0 takes 200 ms
      // against 20, which keeps its localizations blocked while the second layout runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(index == 0 ? 200 : 20));
      std::lock_guard lock(mutex);
      --running;
      ended[index] = true;
    });
    // Equality also proves that the limit is reached. With four slots, 4 ends early and 5, 6 and 7
    // join 0, which is still running.
    EXPECT_EQ(most, at_once);
    if (at_once == 1) {
      EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    } else {
      // With a second slot free, 1 to 3 are still held by 0, so 4 is the first item in plan order
      // that may start.
      EXPECT_EQ(started[1], 4u) << "the second layout waited behind the first format's localizations";
    }
  }
}

TEST(ItemRunner, AnErrorStartsNoFurtherItemAndIsRethrownOnceTheRunningOnesEnd) {
  std::mutex mutex;
  std::vector<std::size_t> ran;
  // Item 1 throws before it reaches push_back, so ran lists only items that finished.
  const auto item = [&](std::size_t index) {
    if (index == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw Error("The disk is full.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(index == 0 ? 150 : 10));
    std::lock_guard lock(mutex);
    ran.push_back(index);
  };
  // Items 0 and 1 start together. The error comes at 50 ms, while 0 runs until 150 ms, so 0 is
  // still recorded. Item 2 was waiting for 0 and item 3 for a free slot, and both are dropped. The
  // error leaves run only after 0 has ended, so ran can then be read without the mutex.
  EXPECT_THROW(ItemRunner(2).run({std::nullopt, std::nullopt, 0, std::nullopt}, item), Error);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0}));  // 0 was running and ended; 2 and 3 never started
}

}  // namespace
}  // namespace tovra::recovery
