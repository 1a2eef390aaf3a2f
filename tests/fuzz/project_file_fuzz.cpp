// The project loader from the file on: reading, parsing, building, the
// workflow rule and validation; a project that loads must save and load
// back equal. "@master@" in the input stands for the path of a real image,
// so stored inputs get past the first rule wherever they are replayed.
#include "errors.h"
#include "fuzz_support.h"
#include "json/json_form.h"
#include "imaging/imaging.h"
#include "project/project.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {
int file = -1;
std::string path;
std::string master;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::start_imaging();
  // An in-memory file, rewritten for each input: no disk traffic.
  file = memfd_create("project.tovraadapt.json", 0);
  if (file < 0) std::abort();
  path = "/proc/self/fd/" + std::to_string(file);
  master = (std::filesystem::temp_directory_path() / ("tovra-fuzz-master-" + std::to_string(getpid()) + ".png")).string();
  std::ofstream(master, std::ios::binary) << tovra::imaging::Picture::solid({8, 6}, 1, 2, 3).png(1).toStdString();
  std::atexit([] { std::filesystem::remove(master); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string text = fuzz::text_with(data, size, "@master@", master);
  if (ftruncate(file, 0) != 0 || pwrite(file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    std::abort();
  core::Project project;
  try {
    project = core::Project::load(path);
  } catch (const Error&) {
    return 0;
  }
  std::string saved;
  try {
    saved = json::dump_indented(core::to_json(project));
  } catch (const Error&) {
    return 0;
  }
  if (core::project_from_json(json::parse(saved, "The saved project"), "The saved project") != project) std::abort();
  return 0;
}
