/*
 * Checks which paths the size-limited reader accepts, and that each refusal is one sentence
 * holding the file's name without its folder.
 */
#include "files/files.h"

#include "errors.h"
#include "support/error_message.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tovra::core {
namespace {

using test::TempFolder;

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  TempFolder dir;
  test::write_file(dir / "small.bin", "12345");
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4.
  EXPECT_EQ(read_file(dir / "small.bin", 5).toStdString(), "12345");
  EXPECT_EQ(test::error_message([&] { read_file(dir / "small.bin", 4); }), "small.bin is larger than 4 bytes.");

  // Neither call may block: a pipe without a writer, a device that never
  // ends, a folder.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const std::filesystem::path& path : {dir / "pipe", std::filesystem::path("/dev/zero"), dir.path()})
    EXPECT_EQ(test::error_message([&] { read_file(path); }), path.filename().string() + " could not be read.");

  // A link to a regular file is followed by default; Links::refuse turns the same link into a read
  // error.
  std::filesystem::create_symlink(dir / "small.bin", dir / "link.bin");
  EXPECT_EQ(read_file(dir / "link.bin").toStdString(), "12345");
  EXPECT_EQ(test::error_message([&] { read_file(dir / "link.bin", MAX_FILE_BYTES, Links::refuse); }),
            "link.bin could not be read.");
}

}  // namespace
}  // namespace tovra::core
