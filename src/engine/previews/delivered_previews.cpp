#include "previews/delivered_previews.h"

#include "files/files.h"
#include "files/hashing.h"

#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::previews {

namespace fs = std::filesystem;

namespace {

// A kept preview at 1600 pixels is about 200 KB; anything far larger is not
// one of ours.
constexpr std::size_t MAX_PREVIEW_BYTES = std::size_t{8} << 20;
// Pruning lists the whole store, so it runs on the first keep of a process
// and then every so many.
constexpr int PRUNE_EVERY = 64;

long long nanoseconds(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

// The name a file's preview is kept under. It changes whenever the file
// does: a new inode (replaced, copied, moved across disks), a new size, a
// write (mtime) or any change of its metadata (ctime, which no program can
// set back). Empty when the file cannot be looked at.
std::string kept_name(const fs::path& file, int long_edge) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
#ifdef __APPLE__
  const long long modified = nanoseconds(status.st_mtimespec);
  const long long changed = nanoseconds(status.st_ctimespec);
#else
  const long long modified = nanoseconds(status.st_mtim);
  const long long changed = nanoseconds(status.st_ctim);
#endif
  std::error_code ec;
  const fs::path where = fs::weakly_canonical(fs::absolute(file, ec), ec);
  const std::string identity = "preview 1\n" + where.string() + "\n" + std::to_string(status.st_size) + " " +
                               std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
                               std::to_string(modified) + " " + std::to_string(changed) + "\n" +
                               std::to_string(long_edge) + " " + std::to_string(PREVIEW_JPEG_QUALITY);
  return core::sha256_hex(QByteArray::fromStdString(identity)) + ".jpg";
}

// The kept preview, when there is a sound one: a JPEG that fits.
std::optional<Preview> kept(const fs::path& path, int long_edge) {
  const core::FileRead read = core::read_bounded(path, MAX_PREVIEW_BYTES, core::Links::refuse);
  if (read.failure != core::ReadFailure::none || read.bytes.isEmpty()) return std::nullopt;
  try {
    const imaging::Picture picture = imaging::Picture::from_bytes(read.bytes, "A kept preview");
    const imaging::Size size = picture.size();
    if (picture.format() != imaging::Format::jpeg || size.width < 1 || size.height < 1 ||
        std::max(size.width, size.height) > long_edge)
      return std::nullopt;
    // Recently used previews outlive the others when the store is pruned.
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return Preview{read.bytes, size};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keep(const std::string& name, const QByteArray& jpeg) {
  static std::atomic<int> kept_count{0};
  const fs::path store = preview_store();
  std::error_code ec;
  fs::create_directories(store, ec);
  // Client artwork: the store is the user's alone.
  fs::permissions(store, fs::perms::owner_all, ec);
  // Written whole under a temporary name and renamed, so a preview is never
  // read half written, even by a second process.
  QSaveFile file(QString::fromStdString((store / name).string()));
  if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size() || !file.commit()) return;
  if (kept_count++ % PRUNE_EVERY == 0) prune_previews(MAX_KEPT_PREVIEWS);
}

Preview made(const fs::path& file, int long_edge) {
  const imaging::Picture picture = imaging::Picture::thumbnail(file, {long_edge, long_edge});
  return {picture.delivery(imaging::Format::jpeg, PREVIEW_JPEG_QUALITY), picture.size()};
}

}  // namespace

fs::path preview_store() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  return fs::path(cache.toStdString()) / "Tovra Creative Studio" / "Tovra Vorid 2026" / "previews";
}

void prune_previews(std::size_t most) {
  std::vector<std::pair<fs::file_time_type, fs::path>> previews;
  std::error_code ec;
  for (fs::directory_iterator it(preview_store(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().extension() != ".jpg" || !it->is_regular_file(entry_ec)) continue;
    previews.emplace_back(it->last_write_time(entry_ec), it->path());
  }
  if (previews.size() <= most) return;
  std::sort(previews.begin(), previews.end());
  for (std::size_t i = 0; i < previews.size() - most; ++i) fs::remove(previews[i].second, ec);
}

Preview preview_of(const fs::path& file, int long_edge) {
  // Named before the decode: a file that changes meanwhile leaves a preview
  // under a name its new state never has.
  const std::string name = kept_name(file, long_edge);
  if (!name.empty())
    if (std::optional<Preview> found = kept(preview_store() / name, long_edge)) return std::move(*found);
  Preview preview = made(file, long_edge);
  if (!name.empty()) keep(name, preview.jpeg);
  return preview;
}

void keep_preview(const fs::path& file) noexcept {
  try {
    const std::string name = kept_name(file, PREVIEW_LONG_EDGE);
    if (name.empty() || fs::exists(preview_store() / name)) return;
    keep(name, made(file, PREVIEW_LONG_EDGE).jpeg);
  } catch (...) {
    // The proof makes the preview itself when it needs one.
  }
}

}  // namespace tovra::previews
