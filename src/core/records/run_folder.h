#pragma once

#include "imaging/imaging.h"
#include "json/json_form.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::records {

inline constexpr std::string_view RUN_FOLDER_PREFIX = "Tovra_Adaptations_AI_";
inline constexpr std::string_view REVISION_FOLDER_PREFIX = "Tovra_Adapt_Revision_";
inline constexpr std::string_view DETAILS_FOLDER = "Details";
inline constexpr std::string_view PRESERVATION_FILE = "preservation.json";
inline constexpr std::string_view PROJECT_COPY_FILE = "project.tovraadapt.json";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";

/// The first 12 lowercase hexadecimal digits of a random version-4 UUID.
std::string random_folder_suffix();

/// Creates a new folder `prefix` + `random_folder_suffix()` directly inside
/// `output` (created with its parents when missing), together with its
/// "Details" subfolder, and returns its path. Never reuses an existing
/// folder: a name that is taken is drawn again. Throws `tovra::Error`.
std::filesystem::path create_run_folder(const std::filesystem::path& output,
                                        std::string_view prefix = RUN_FOLDER_PREFIX);

/// A variant's file prefix: the format key with ":" turned into "x", the
/// language code and the 1-based position among all records of the run:
/// "16x9_en_1", "custom_zh-CN_5".
std::string variant_prefix(const std::string& format, const std::string& language, int position);

/// "{prefix}_native.{ext}" for attempt 1, "{prefix}_attempt{k}_native.{ext}" after.
std::string native_file_name(const std::string& prefix, int attempt, imaging::Format format);
/// "{prefix}_prompt.txt" for attempt 1, "{prefix}_attempt{k}_prompt.txt" after.
std::string prompt_file_name(const std::string& prefix, int attempt);
/// "{prefix}_candidate.bin" for attempt 1, "{prefix}_attempt{k}_candidate.bin" after.
std::string candidate_file_name(const std::string& prefix, int attempt);
/// "{prefix}_{width}x{height}.png": a custom size delivered after resizing.
std::string resized_file_name(const std::string& prefix, int width, int height);
/// "result_{n}.json".
std::string result_file_name(int n);

/// The file that a record of `folder` names by `name` (relative to the
/// folder), with every link followed; the file need not exist. Nothing when
/// the name is empty or leads outside the folder, by an absolute name, a
/// ".." or a link: a folder received from elsewhere must not make its
/// reader open, send or copy any other file.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder, const std::string& name);

/// Writes `value` in the indented file form with `exclusive_write`; text
/// that is not UTF-8 is written with U+FFFD in place of its bad bytes
/// rather than failing the write.
void write_json_file(const std::filesystem::path& path, const json::Json& value);

}  // namespace tovra::records
