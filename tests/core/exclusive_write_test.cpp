#include "files/exclusive_write.h"

#include "errors.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>

namespace tovra::core {
namespace {

using test::read_file;
using test::TempFolder;

TEST(ExclusiveWrite, NeverReplacesAFileALinkOrAFolder) {
  TempFolder dir;
  exclusive_write(dir / "a.txt", std::string_view("first"));
  EXPECT_THROW(exclusive_write(dir / "a.txt", std::string_view("second")), FileExistsError);
  EXPECT_EQ(read_file(dir / "a.txt"), "first");

  std::filesystem::create_symlink(dir / "target.txt", dir / "dangling");
  EXPECT_THROW(exclusive_write(dir / "dangling", std::string_view("x")), FileExistsError);
  EXPECT_FALSE(std::filesystem::exists(dir / "target.txt"));

  std::filesystem::create_directory(dir / "folder");
  EXPECT_THROW(exclusive_write(dir / "folder", std::string_view("x")), FileExistsError);
}

TEST(ExclusiveWrite, CreatesNoFolders) {
  TempFolder dir;
  EXPECT_THROW(exclusive_write(dir / "missing" / "a.txt", std::string_view("x")), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ExclusiveWrite, AFailedWriteLeavesNoPartialFile) {
  // A file-size limit makes write() fail part-way, as a full disk would.
  TempFolder dir;
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100'000, 'x');
  EXPECT_THROW(exclusive_write(dir / "big.bin", big), Error);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bin"));
}

}  // namespace
}  // namespace tovra::core
