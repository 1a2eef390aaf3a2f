/*
 * Reads back what earlier runs left on disk, treating names and contents as possibly wrong.
 * Manifests are strict and throw, while single results are lenient and skipped, so one damaged
 * file costs one variant and not the whole folder. Images go through a path check first, then a
 * bounded read, then an optional hash comparison.
 */
#include "recovery/earlier_records.h"

#include "errors.h"
#include "files/files.h"
#include "files/hashing.h"
#include "records/run_folder.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tovra::recovery {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Compares whole path components, so "runs/a1" does not lie inside "runs/a". The folder itself
// does not count as inside either.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  const auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end() && in_path != path.end();
}

// True when a folder or the file on the way from `folder` down to `path`
// is a symbolic link.
bool passes_a_link(const fs::path& folder, const fs::path& path) {
  // Starts below `folder`, whose own links are not looked at. `path` must already be known to lie
  // inside it, or the iterator would run past the end.
  fs::path step = folder;
  std::error_code ec;
  for (auto it = std::next(path.begin(), std::distance(folder.begin(), folder.end())); it != path.end(); ++it) {
    step /= *it;
    if (fs::is_symlink(fs::symlink_status(step, ec))) return true;
  }
  return false;
}

// n of "result_{n}.json", or nothing for any other name.
std::optional<int> result_number(const std::string& name) {
  constexpr std::string_view head = "result_";
  constexpr std::string_view tail = ".json";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return {};
  const std::string_view digits(name.data() + head.size(), name.size() - head.size() - tail.size());
  int n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole middle part must be a plain positive number: "result_12.json" gives 12, while
  // "result_07.json", "result_1a.json" and a number too large for int give nothing.
  if (error != std::errc() || end != digits.data() + digits.size() || n < 1 || digits.front() == '0') return {};
  return n;
}

}  // namespace

Json read_manifest(const fs::path& manifest) {
  Json records = json::parse(core::read_file(manifest, core::MAX_JSON_FILE_BYTES).toStdString(), "A run manifest");
  if (!records.is_array()) throw Error("A run manifest is not a list of records.");
  return records;
}

std::map<int, Json> read_results(const fs::path& run_folder) {
  std::map<int, Json> results;
  std::error_code ec;
  const fs::path details = run_folder / records::DETAILS_FOLDER;
  // A missing folder gives an empty map. An error while testing one entry skips only that entry,
  // because a successful increment clears `ec` again.
  for (fs::directory_iterator it(details, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<int> n = result_number(it->path().filename().string());
    if (!n || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    try {
      Json record = json::parse(
          core::read_file(it->path(), core::MAX_JSON_FILE_BYTES, core::Links::refuse).toStdString(), "A result");
      if (record.is_object()) results.emplace(*n, std::move(record));
    } catch (const std::exception&) {
      // Unreadable is unfinished: the variant is made again.
    }
  }
  return results;
}

std::optional<EarlierImage> earlier_image(const fs::path& run_folder, const std::string& name,
                                          std::string_view sha256) {
  // Normalizing resolves ".." before the inside test, so "x/../../y" is seen to leave the folder.
  // An absolute name replaces `run_folder` in the join and fails the same test.
  const fs::path path = (run_folder / name).lexically_normal();
  if (name.empty() || !lies_inside(run_folder, path) || passes_a_link(run_folder, path)) return std::nullopt;
  QByteArray bytes = core::read_file(path, MAX_EARLIER_IMAGE_BYTES, core::Links::refuse);
  if (!sha256.empty() && core::sha256_hex(bytes) != sha256) return std::nullopt;
  return EarlierImage{std::move(bytes), path};
}

}  // namespace tovra::recovery
