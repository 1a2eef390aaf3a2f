/*
 * Checks the store of preview JPEGs made from delivered files. keep_preview fills the store ahead
 * of time, preview_of serves a kept copy or makes one, and prune_previews cuts the store down to a
 * number of entries. The store is shared between the tests while the delivered files live in a
 * folder of each test's own, so kept counts are compared with a count taken earlier in the same
 * test.
 */
#include "previews/delivered_previews.h"

#include "imaging/imaging.h"

#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tovra::previews {
namespace {

namespace fs = std::filesystem;

std::size_t kept_count() {
  fs::create_directories(preview_store());
  return test::files_in(preview_store()).size();
}

// A delivered file in a folder of the test's own, so its store entry is new.
fs::path delivered(const test::TempFolder& dir, const std::string& image, const std::string& name = "9x16_th_1.png") {
  const fs::path file = dir / name;
  fs::copy_file(test::test_image(image), file);
  return file;
}

TEST(DeliveredPreviews, AKeptPreviewServesUntilItsFileChanges) {
  test::TempFolder dir;
  const fs::path file = delivered(dir, "jpeg_large_photo_4272x2848_ccby.jpg");
  const std::size_t before = kept_count();

  keep_preview(file);
  EXPECT_EQ(kept_count(), before + 1);
  const Preview first = preview_of(file);
  EXPECT_EQ(kept_count(), before + 1);  // read back, not made again
  // 4272x2848 is scaled to a longer edge of 1600: 2848 * 1600 / 4272 = 1066.67, rounded to 1067.
  EXPECT_EQ(first.size, (imaging::Size{1600, 1067}));
  EXPECT_EQ(imaging::Picture::from_bytes(first.jpeg, "preview").format(), imaging::Format::jpeg);
  // Another edge is a preview of its own.
  EXPECT_EQ(preview_of(file, 400).size, (imaging::Size{400, 267}));

  // However the file is changed, its old picture is never served.
  struct Change {
    const char* what;
    std::function<void()> apply;
    imaging::Size size;
  };
  const std::vector<Change> changes{
      {"replaced by another picture", [&] {
         // copy_file refuses an existing target unless told otherwise, so the file is removed
         // first.
         fs::remove(file);
         fs::copy_file(test::test_image("jpeg_exif_orientation_1_portrait.jpg"), file);
       }, {}},
      {"rewritten in place", [&] {
         test::write_file(file, test::read_file(test::test_image("jpeg_large_photo_5312x2988_cc0.jpg")));
       }, {1600, 900}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    const imaging::Size expected =
        change.size.width ? change.size : imaging::Picture::thumbnail(file, {1600, 1600}).size();
    const Preview again = preview_of(file);
    EXPECT_EQ(again.size, expected);
    EXPECT_TRUE(again.jpeg != first.jpeg);
  }
}

TEST(DeliveredPreviews, AnUnsoundKeptCopyIsMadeAfreshAndABadFileNeverFailsTheKeep) {
  test::TempFolder dir;
  const fs::path file = delivered(dir, "jpeg_exif_orientation_6_landscape.jpg");
  const Preview made = preview_of(file, 300);
  // Whatever took the kept copy's place (garbage, an empty file) is not shown.
  for (const std::string& bytes : {std::string("not a jpeg"), std::string()}) {
    // The kept copy is found by its bytes, so the test does not depend on how the store names its
    // files.
    for (const auto& entry : fs::directory_iterator(preview_store()))
      if (test::read_file(entry.path()) == made.jpeg.toStdString()) test::write_file(entry.path(), bytes);
    EXPECT_EQ(preview_of(file, 300).jpeg, made.jpeg);
  }

  const fs::path broken = delivered(dir, "png_corrupt_missing_idat.png", "broken.png");
  const std::size_t before = kept_count();
  // Neither a corrupt nor a missing file may throw here or add an entry, though preview_of throws
  // for the corrupt one.
  keep_preview(broken);
  keep_preview(dir / "missing.png");
  EXPECT_EQ(kept_count(), before);
  EXPECT_ANY_THROW(preview_of(broken));
}

TEST(DeliveredPreviews, PruningDropsTheLeastRecentlyUsed) {
  // Leftover entries from other tests would take places among the two survivors.
  prune_previews(0);
  const fs::path store = preview_store();
  fs::create_directories(store);
  const auto now = fs::file_time_type::clock::now();
  // Ages are written out of order so that creation order cannot stand in for the write time, which
  // decides what counts as least recently used.
  for (int age : {5, 1, 4, 2, 3}) {
    const fs::path file = store / (std::to_string(age) + ".jpg");
    test::write_file(file, "x");
    fs::last_write_time(file, now - std::chrono::hours(age));
  }
  // Neither removed nor counted: with a limit of 2, both 1.jpg and 2.jpg stay beside it.
  test::write_file(store / "other.part", "x");
  prune_previews(2);
  EXPECT_EQ(test::files_in(store), (std::set<std::string>{"1.jpg", "2.jpg", "other.part"}));
  prune_previews(0);
}

}  // namespace
}  // namespace tovra::previews
