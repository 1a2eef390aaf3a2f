// The manifest reader of layout reuse: an earlier run folder whose manifest
// is the input, beside a real layout, a link, a folder and a damaged file.
// "@sha@" in the input stands for the real layout's hash, so stored inputs
// keep reaching the deep end when the encoder's bytes change.
#include "files/hashing.h"
#include "fuzz_support.h"
#include "imaging/imaging.h"
#include "records/run_folder.h"
#include "recovery/layout_reuse.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

fs::path output;
fs::path manifest;
std::string layout_sha;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tovra;
  fuzz::start_imaging();
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "tovra-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  output = pattern;
  const fs::path run = output / (std::string(records::RUN_FOLDER_PREFIX) + "0123456789ab");
  fs::create_directories(run / records::DETAILS_FOLDER);
  const QByteArray layout = imaging::Picture::solid({64, 36}, 10, 20, 30).png(1);
  write(run / "16x9_en_1_native.png", layout.toStdString());
  layout_sha = core::sha256_hex(layout);
  write(run / "damaged.png", "\x89PNG\r\n\x1a\n");
  fs::create_directory(run / "folder.png");
  fs::create_symlink(run / "16x9_en_1_native.png", run / "link.png");
  manifest = run / records::DETAILS_FOLDER / records::MANIFEST_FILE;
  std::atexit([] { std::error_code ec; fs::remove_all(output, ec); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  write(manifest, fuzz::text_with(data, size, "@sha@", layout_sha));
  const auto found = recovery::cached_layout(output, "k", {64, 36}, {64, 36});
  if (found && core::sha256_hex(found->bytes) != layout_sha) std::abort();
  return 0;
}
