/*
 * Creates a run's folders, builds the names of the files in them, resolves names read from records
 * and writes JSON. The name builders only put text together and touch no disk; those for native
 * images, prompts and candidates share one stem, so the files of one attempt differ only in their
 * endings. Resolving a name does follow the links on disk, so its answer depends on what exists at
 * that moment.
 */
#include "records/run_folder.h"

#include "errors.h"
#include "files/exclusive_write.h"

#include <QUuid>

#include <algorithm>

namespace tovra::records {

std::string random_folder_suffix() {
  // QUuid::createUuid() is a random (version 4) UUID.
  const QByteArray hex = QUuid::createUuid().toByteArray(QUuid::Id128);
  // The version digit of a UUID is its 13th, so the 12 digits kept here are all random.
  return hex.left(12).toLower().toStdString();
}

std::filesystem::path create_run_folder(const std::filesystem::path& output, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::create_directories(output, ec);
  if (ec) throw Error("The output folder could not be created: " + output.string() + ".");
  // create_directory reports whether it made the folder, so a name that
  // already exists is never taken over, however unlikely the clash.
  for (int tries = 0; tries < 16; ++tries) {
    const std::filesystem::path folder = output / (std::string(prefix) + random_folder_suffix());
    // False without an error code means that the folder was already there, so another name is
    // drawn. A real error ends the loop at once instead of using up the 16 tries.
    if (!std::filesystem::create_directory(folder, ec)) {
      if (ec) throw Error("A run folder could not be created in " + output.string() + ".");
      continue;
    }
    std::filesystem::create_directory(folder / DETAILS_FOLDER, ec);
    if (ec) throw Error("The Details folder could not be created in " + folder.string() + ".");
    return folder;
  }
  throw Error("A new run folder could not be named in " + output.string() + ".");
}

std::string variant_prefix(const std::string& format, const std::string& language, int position) {
  std::string key = format;
  for (char& c : key)
    if (c == ':') c = 'x';
  return key + "_" + language + "_" + std::to_string(position);
}

namespace {
std::string attempt_stem(const std::string& prefix, int attempt) {
  // The first attempt has no number: prefix "16x9_en_1" stays as it is, and attempt 2 gives
  // "16x9_en_1_attempt2".
  return attempt <= 1 ? prefix : prefix + "_attempt" + std::to_string(attempt);
}
}  // namespace

std::string native_file_name(const std::string& prefix, int attempt, imaging::Format format) {
  return attempt_stem(prefix, attempt) + "_native." + imaging::extension(format);
}

std::string prompt_file_name(const std::string& prefix, int attempt) {
  return attempt_stem(prefix, attempt) + "_prompt.txt";
}

std::string candidate_file_name(const std::string& prefix, int attempt) {
  return attempt_stem(prefix, attempt) + "_candidate.bin";
}

std::string resized_file_name(const std::string& prefix, int width, int height) {
  return prefix + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
}

std::string result_file_name(int n) { return "result_" + std::to_string(n) + ".json"; }

std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path relative(name);
  // Rooted names must go before the join below, where `/` would let an absolute name replace the
  // folder.
  if (name.empty() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::error_code ec;
  // The folder's own links are resolved too; otherwise a folder reached through a link would not
  // match the resolved file path.
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || root.empty()) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(root / relative, ec);
  if (ec) return std::nullopt;
  // Paths are compared part by part, so "/runs/ab" does not count as inside "/runs/a", as it would
  // by a plain text prefix. When no part is left after the root, the name led to the folder
  // itself, as "." does, and is refused.
  const auto [in_root, in_resolved] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (in_root != root.end() || in_resolved == resolved.end()) return std::nullopt;
  return resolved;
}

void write_json_file(const std::filesystem::path& path, const json::Json& value) {
  std::string text;
  try {
    text = json::dump_indented(value);
  } catch (const Error&) {
    // A path or message that is not UTF-8 must not cost the record (or the
    // manifest after it): such bytes are written as U+FFFD.
    text = json::dump_indented(json::with_valid_text(value));
  }
  // The text is complete before the file is touched, so a failed dump leaves nothing at `path`.
  core::exclusive_write(path, text);
}

}  // namespace tovra::records
