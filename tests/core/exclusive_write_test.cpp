/*
 * Checks that a file appears whole under a name that was free, or not at all. Every test works in
 * its own temporary folder and looks at the disk after the call, since an error alone does not
 * show what was left behind. Two tests cut a write short with a file-size limit: one makes the
 * write fail inside this process, the other lets the signal kill a forked child.
 */
#include "files/exclusive_write.h"

#include "errors.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tovra::core {
namespace {

using test::read_file;
using test::TempFolder;

TEST(ExclusiveWrite, NeverReplacesAFileALinkOrAFolder) {
  TempFolder dir;
  exclusive_write(dir / "a.txt", std::string_view("first"));
  EXPECT_THROW(exclusive_write(dir / "a.txt", std::string_view("second")), FileExistsError);
  EXPECT_EQ(read_file(dir / "a.txt"), "first");

  // The link points at a name that does not exist. An ordinary creating open would follow it and
  // make target.txt, so the link itself has to count as taken.
  std::filesystem::create_symlink(dir / "target.txt", dir / "dangling");
  EXPECT_THROW(exclusive_write(dir / "dangling", std::string_view("x")), FileExistsError);
  EXPECT_FALSE(std::filesystem::exists(dir / "target.txt"));

  std::filesystem::create_directory(dir / "folder");
  EXPECT_THROW(exclusive_write(dir / "folder", std::string_view("x")), FileExistsError);
}

TEST(ExclusiveWrite, ANumberedNameTakesTheFirstFreeNumber) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "ad-2.jpg");  // anything in the way counts as taken
  EXPECT_EQ(exclusive_write_numbered(dir.path(), "ad", ".jpg", "first"), dir / "ad.jpg");
  // ad.jpg is now taken and the folder blocks ad-2.jpg, so the search ends at 3.
  EXPECT_EQ(exclusive_write_numbered(dir.path(), "ad", ".jpg", "second"), dir / "ad-3.jpg");
  EXPECT_EQ(read_file(dir / "ad.jpg"), "first");
  EXPECT_EQ(read_file(dir / "ad-3.jpg"), "second");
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
  // At its default action SIGXFSZ would kill the test program; ignored, it lets write() return an
  // error.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100'000, 'x');
  EXPECT_THROW(exclusive_write(dir / "big.bin", big), Error);
  // The limit covers the whole process, so it is lifted before later tests write.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bin"));
}

TEST(ExclusiveWrite, AKillMidWriteLeavesNothingUnderTheFinalName) {
  // The child is killed by SIGXFSZ part-way through its write, as a power
  // loss or a second Ctrl-C would end it: no torn file may look complete.
  TempFolder dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit none{0, 0};
    // The signal's default action would otherwise ask for a core dump.
    setrlimit(RLIMIT_CORE, &none);
    rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    exclusive_write(dir / "manifest.json", std::string(100'000, 'x'));
    // Reached only if the write returned; the parent then sees a normal exit and the WIFSIGNALED
    // check fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json"));
  // Only a hidden part-file can remain, never a name a reader looks for.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path().filename().string().starts_with(".manifest.json.")) << entry.path();
}

TEST(ExclusiveWrite, AWrittenFileLeavesNoPartFileBehind) {
  TempFolder dir;
  exclusive_write(dir / "a.png", std::string_view("bytes"));
  EXPECT_EQ(test::files_in(dir.path()), (std::set<std::string>{"a.png"}));
  EXPECT_EQ(std::filesystem::status(dir / "a.png").permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace tovra::core
