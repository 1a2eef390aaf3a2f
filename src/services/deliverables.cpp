/*
 * Exports the delivered variants of a run as newly encoded images in a folder outside it, with a
 * CSV table of what was written. `export_deliverables` checks the request, gathers the usable
 * variants as sources, lets `placement_outputs` or `outputs_of` plan the list of files, and then
 * writes them one after another. A bad request throws before an image is written, while trouble
 * with one variant or file goes into the report and the work goes on.
 */
#include "deliverables.h"

#include "errors.h"
#include "files/exclusive_write.h"
#include "files/files.h"
#include "files/hashing.h"
#include "placements/placements.h"
#include "records/run_folder.h"
#include "result_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

namespace tovra::services {

namespace fs = std::filesystem;
using imaging::Format;
using imaging::Picture;
using imaging::Size;

namespace {

std::string text_of(const records::ResultRecord& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps letters, digits, "-" and "_"; a ratio's ":" becomes "x" as in the
// run's own file names; anything else (a "/" of a crafted manifest
// included) becomes "_", so a name never leaves the export folder.
std::string file_name_part(const std::string& text) {
  // "9:16" gives "9x16" and "../a" gives "___a". The cast below is needed because `isalnum` is
  // undefined for a negative `char`.
  std::string part;
  for (const char c : text) {
    if (c == ':') part += 'x';
    else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') part += c;
    else part += '_';
  }
  return part.empty() ? std::string("_") : part;
}

// One CSV text field. A leading "=", "+", "-" or "@" makes a spreadsheet
// evaluate the cell, so such text gets a leading apostrophe and is shown as
// written; then it is quoted when it holds a separator, a quote or a line
// break.
std::string csv_field(const std::string& text) {
  // The apostrophe goes on before the quoting so that it ends up inside the quotes: =1,2 becomes
  // "'=1,2". A quote inside a quoted field is doubled, so a"b becomes "a""b".
  const std::string shown = !text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos
                                ? "'" + text
                                : text;
  if (shown.find_first_of(",\"\r\n") == std::string::npos) return shown;
  std::string quoted = "\"";
  for (const char c : shown) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_table(const std::vector<ExportedFile>& files, bool placements) {
  std::string table = "file,format,language,width,height,bytes,source_sha256,source_format";
  // The placement column comes last, so the others keep their places with or without it; the
  // header and the rows must add it on the same condition.
  table += placements ? ",placement\n" : "\n";
  for (const ExportedFile& file : files)
    table += csv_field(file.file.filename().string()) + "," + csv_field(file.format) + "," +
             csv_field(file.language) + "," + std::to_string(file.size.width) + "," +
             std::to_string(file.size.height) + "," + std::to_string(file.bytes) + "," + file.source_sha256 + "," +
             csv_field(file.format) + (placements ? "," + csv_field(file.placement) : std::string()) + "\n";
  return table;
}

bool inside(const fs::path& path, const fs::path& folder) {
  // Compared by path component, so "/runs/a1" is not inside "/runs/a", while a folder is inside
  // itself. Both paths must be resolved beforehand, since ".." is compared as plain text.
  const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// The encoded bytes under the cap: the given quality if it fits, else the
// highest quality down to `LOWEST_CAPPED_QUALITY` that does (a bisection:
// the size grows with the quality). Nothing when none fits.
std::optional<QByteArray> capped(const Picture& picture, const ExportOptions& options) {
  QByteArray bytes = picture.delivery(options.format, options.quality);
  if (!options.max_kb) return bytes;
  const auto fits = [&](const QByteArray& encoded) {
    // A KB is 1000 bytes here; the wider type keeps the product of a large cap from overflowing
    // `int`.
    return static_cast<long long>(encoded.size()) <= static_cast<long long>(*options.max_kb) * 1000;
  };
  if (fits(bytes)) return bytes;
  // The quality search is for the lossy formats; a PNG over the cap is given up at once.
  if (options.format == Format::png) return std::nullopt;
  std::optional<QByteArray> best;
  // Each fit is kept and moves the search up, each miss moves it down, so `best` ends as the
  // highest quality found to fit. A range of 60 to 79 tries 69 first, then goes on in 70 to 79 or
  // in 60 to 68. When the given quality is already at or below the lowest, the range is empty and
  // nothing is returned.
  int low = LOWEST_CAPPED_QUALITY;
  int high = options.quality - 1;
  while (low <= high) {
    const int quality = (low + high) / 2;
    bytes = picture.delivery(options.format, quality);
    if (fits(bytes)) {
      best = bytes;
      low = quality + 1;
    } else {
      high = quality - 1;
    }
  }
  return best;
}

std::string percent(double share) { return std::to_string(static_cast<int>(std::lround(share * 100))) + " %"; }

}  // namespace

std::optional<Format> export_format(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "jpeg" || lower == "jpg") return Format::jpeg;
  if (lower == "png") return Format::png;
  if (lower == "webp") return Format::webp;
  return std::nullopt;
}

// Runs before the export touches the disk, so a bad option leaves no folder behind. One size out
// of range refuses the whole request.
void check_export_options(const ExportOptions& options) {
  if (options.format == Format::tiff) throw Error("Deliverables are written as JPEG, PNG or WebP.");
  const std::string sides = "1 to " + std::to_string(MAX_EXPORT_SIDE) + " pixels";
  if (!options.sizes.empty() && options.long_edge) throw Error("Give either an exact size or a long edge, not both.");
  if (options.placements && (!options.sizes.empty() || options.long_edge))
    throw Error("Give either placement sizes or an exact size or long edge, not both.");
  for (const Size& size : options.sizes)
    if (size.width < 1 || size.height < 1 || size.width > MAX_EXPORT_SIDE || size.height > MAX_EXPORT_SIDE)
      throw Error("An export size takes " + sides + " a side.");
  if (options.long_edge && (*options.long_edge < 1 || *options.long_edge > MAX_EXPORT_SIDE))
    throw Error("The long edge takes " + sides + ".");
  if (options.max_kb && *options.max_kb < 1) throw Error("A byte cap must be at least 1 KB.");
  if (options.quality < 1 || options.quality > 100) throw Error("The quality must be between 1 and 100.");
}

// "9:16", "ms" and 1080 × 1920 give "9x16_ms_1080x1920".
std::string deliverable_stem(const std::string& format, const std::string& language, Size size) {
  return file_name_part(format) + "_" + file_name_part(language) + "_" + std::to_string(size.width) + "x" +
         std::to_string(size.height);
}

std::vector<std::string> run_placements(const fs::path& run) {
  std::vector<std::string> keys;
  try {
    const fs::path copy = run / records::DETAILS_FOLDER / records::PROJECT_COPY_FILE;
    const json::Json project = json::parse(core::read_file(copy, core::MAX_JSON_FILE_BYTES).toStdString(), "The project copy");
    // `end()` stands both for a missing list and for a copy that is no object. Keys keep their
    // first position and repeats are dropped, since each key later asks for its own files.
    const auto chosen = project.is_object() ? project.find("ad_placements") : project.end();
    if (chosen != project.end() && chosen->is_array())
      for (const json::Json& key : *chosen)
        if (key.is_string() && std::find(keys.begin(), keys.end(), key.get<std::string>()) == keys.end())
          keys.push_back(key.get<std::string>());
  } catch (const Error&) {
    // A revision folder, or a copy that does not read: no placements.
  }
  return keys;
}

std::optional<std::size_t> nearest_layout(const std::vector<Size>& delivered, Size wanted) {
  // The share cut off grows with the distance of the two ratios' logarithms.
  const auto distance = [&](Size size) {
    // An unknown size is infinitely far, so a known one beats it. Between two unknown ones the
    // difference is not a number, both tests below fail and the earlier one stays.
    if (size.width < 1 || size.height < 1) return std::numeric_limits<double>::infinity();
    // Logarithms treat wide and tall alike: from 1:1, both 16:9 and 9:16 are about 0.575 away,
    // while the plain ratios would differ by 0.78 and 0.44. `wanted` must have positive sides.
    return std::abs(std::log(static_cast<double>(size.width) / size.height) -
                    std::log(static_cast<double>(wanted.width) / wanted.height));
  };
  const auto area = [](Size size) { return static_cast<long long>(size.width) * size.height; };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    if (!best) {
      // The first entry is taken without a test, so only an empty list gives nothing.
      best = i;
      continue;
    }
    const double gap = distance(delivered[i]) - distance(delivered[*best]);
    // Equal ratios can differ by rounding, so a gap this small is a tie and the larger area wins:
    // 2160 × 3840 over 1080 × 1920.
    constexpr double SAME = 1e-9;
    if (gap < -SAME || (gap <= SAME && area(delivered[i]) > area(delivered[*best]))) best = i;
  }
  return best;
}

namespace {

// A delivered variant whose file lies inside the run folder.
struct Source {
  std::filesystem::path file;
  std::string format;
  std::string language;
  // Serves only to choose the layout; the real pixel size comes from the decoded file. It is {0,
  // 0} when the record gives none.
  Size requested;
};

// One file to write: a source at a fixed size, or as delivered (scaled
// down to the long edge when one is given).
struct Output {
  // Points into the `sources` vector, which must outlive the outputs and not grow once they are
  // planned.
  const Source* source;
  std::optional<Size> size;
  std::string placement = {};  // the key of a placement size
};

// With placement sizes: for each of the run's placements and each language,
// that format's variant at the placement's size. A placement without its
// variant is reported.
std::vector<Output> placement_outputs(const std::vector<Source>& sources, const std::vector<std::string>& keys,
                                      std::vector<std::string>& failures) {
  // Only languages with a usable source appear, in order of first sight; a language without one is
  // not reported as lacking a placement.
  std::vector<std::string> languages;
  for (const Source& source : sources)
    if (std::find(languages.begin(), languages.end(), source.language) == languages.end())
      languages.push_back(source.language);
  std::vector<Output> outputs;
  for (const std::string& key : keys) {
    const placements::Placement* placement = placements::find_placement(key);
    if (!placement) {
      failures.push_back("The placement \u201c" + key + "\u201d is not in the placement catalogue.");
      continue;
    }
    for (const std::string& language : languages) {
      const auto source = std::find_if(sources.begin(), sources.end(), [&](const Source& made) {
        return made.language == language && made.format == placement->format;
      });
      if (source == sources.end())
        failures.push_back(placement->name + " has no delivered " + placement->format + " variant in " + language +
                           ".");
      else
        outputs.push_back({&*source, placement->size, key});
    }
  }
  return outputs;
}

Size requested_size(const records::ResultRecord& record) {
  const auto size = record.find("requested_size");
  if (size == record.end() || !size->is_array() || size->size() != 2 || !(*size)[0].is_number_integer() ||
      !(*size)[1].is_number_integer())
    return {0, 0};
  return {(*size)[0].get<int>(), (*size)[1].get<int>()};
}

// Six variants in 2 languages with 2 exact sizes give 12 outputs with `all_variants` and 4 without
// it, one per language and size. Without sizes each variant gives one output.
std::vector<Output> outputs_of(const std::vector<Source>& sources, const ExportOptions& options) {
  std::vector<Output> outputs;
  if (options.sizes.empty()) {
    for (const Source& source : sources) outputs.push_back({&source, std::nullopt});
  } else if (options.all_variants) {
    for (const Source& source : sources)
      for (const Size& size : options.sizes) outputs.push_back({&source, size});
  } else {
    std::vector<std::string> languages;
    for (const Source& source : sources)
      if (std::find(languages.begin(), languages.end(), source.language) == languages.end())
        languages.push_back(source.language);
    for (const std::string& language : languages) {
      // `own` and `shapes` grow together, so an index into one fits the other. Neither is empty,
      // as the language was taken from a source, so `nearest_layout` has an answer to dereference.
      std::vector<const Source*> own;
      std::vector<Size> shapes;
      for (const Source& source : sources)
        if (source.language == language) {
          own.push_back(&source);
          shapes.push_back(source.requested);
        }
      for (const Size& size : options.sizes) outputs.push_back({own[*nearest_layout(shapes, size)], size});
    }
  }
  return outputs;
}

}  // namespace

ExportReport export_deliverables(const fs::path& run, const fs::path& out, const ExportOptions& options,
                                 const std::shared_ptr<records::CancellationEvent>& cancelled) {
  check_export_options(options);
  std::error_code ec;
  if (!fs::is_directory(run, ec)) throw Error(run.string() + " is not a run folder.");
  std::vector<FinishedRecord> delivered;
  for (const FinishedRecord& record : finished_records(run))
    if (is_delivered(record.record)) delivered.push_back(record);
  // Links and ".." are resolved before the comparison; the weak form is needed because the export
  // folder may not exist yet.
  if (inside(fs::weakly_canonical(fs::absolute(out), ec), fs::weakly_canonical(fs::absolute(run), ec)))
    throw Error("Choose an export folder outside the run folder; the run folder is never changed.");
  if (delivered.empty()) throw Error(run.filename().string() + " has no delivered variants to export.");
  if (fs::exists(out, ec) && !fs::is_directory(out, ec)) throw Error("The export location must be a folder.");
  fs::create_directories(out, ec);
  if (ec) throw Error("The export folder " + out.string() + " could not be created.");

  ExportReport report;
  // A variant whose file is refused or gone is reported once and is no
  // candidate for any size.
  std::vector<Source> sources;
  for (const FinishedRecord& record : delivered) {
    try {
      const fs::path file = delivered_file(record, run);
      if (!fs::is_regular_file(file, ec))
        throw Error("The delivered file " + file.filename().string() + " is missing.");
      sources.push_back({file, text_of(record.record, "format"), text_of(record.record, "language"),
                         requested_size(record.record)});
    } catch (const Error& error) {
      report.failures.emplace_back(error.what());
    }
  }

  const std::string extension = "." + imaging::extension(options.format);
  std::vector<Output> outputs;
  if (options.placements) {
    const std::vector<std::string> keys = run_placements(run);
    if (keys.empty()) throw Error(run.filename().string() + " was not made for any ad placement.");
    outputs = placement_outputs(sources, keys, report.failures);
  } else {
    outputs = outputs_of(sources, options);
  }
  // One source gives several sizes in a row: it is read and decoded once.
  const Source* read = nullptr;
  QByteArray bytes;
  std::optional<Picture> source_picture;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Checked between files only, so a file in progress is finished. Stopping at index 3 of 10
    // reports 7; what was written before stays and is still listed in the table.
    if (cancelled && cancelled->is_set()) {
      report.stopped = static_cast<int>(outputs.size() - i);
      break;
    }
    const Output& output = outputs[i];
    const Source& source = *output.source;
    try {
      if (read != &source) {
        // Cleared until the new picture is complete: if reading or decoding throws, the next
        // output of this source tries again instead of using a picture that is not its own.
        read = nullptr;
        source_picture.reset();
        bytes = core::read_file(source.file);
        // Turned upright before anything is measured, so width and height are those the viewer
        // sees.
        source_picture = Picture::from_bytes(bytes, source.file.filename().string()).upright().to_srgb();
        read = &source;
      }
      Picture picture = *source_picture;
      const Size delivered_size = picture.size();
      // The share of the scaled width and height that the centre crop cuts off.
      double width_cut = 0;
      double height_cut = 0;
      if (output.size) {
        const Size covering = imaging::covering_size(delivered_size, *output.size);
        // With a covering size of 1920 × 1920 and an output of 1080 × 1920, `width_cut` is 1 -
        // 1080 / 1920 = 0.4375 and `height_cut` is 0; `percent` writes that share as "44 %".
        width_cut = 1.0 - static_cast<double>(output.size->width) / covering.width;
        height_cut = 1.0 - static_cast<double>(output.size->height) / covering.height;
        picture = picture.covered(*output.size);
      } else if (options.long_edge) {
        picture = picture.fitted_within({*options.long_edge, *options.long_edge});
      }
      // Encoded up to seven times under a cap: the pixels are computed once.
      if (options.max_kb) picture = picture.materialized();
      // Taken after scaling, so the name and the table give the pixels of the written file.
      const Size size = picture.size();
      const std::string stem =
          deliverable_stem(output.placement.empty() ? source.format : output.placement, source.language, size);
      const std::optional<QByteArray> encoded = capped(picture, options);
      // Nothing comes back only when a cap was given, so `max_kb` can be dereferenced. The quality
      // named is the lowest allowed in the search, or the given one when that is lower still.
      if (!encoded) {
        report.failures.push_back(
            stem + extension + " does not fit in " + std::to_string(*options.max_kb) + " KB" +
            (options.format == Format::png
                 ? std::string(" as PNG; choose JPEG or WebP for a smaller file.")
                 : ", even at quality " + std::to_string(std::min(options.quality, LOWEST_CAPPED_QUALITY)) + "."));
        continue;
      }
      const fs::path written = core::exclusive_write_numbered(
          out, stem, extension, std::string_view(encoded->constData(), static_cast<std::size_t>(encoded->size())));
      // Records the path the write returned, not the stem. The hash is that of the source file's
      // bytes, not of the encoded ones, so a row can be traced to its variant in the run.
      report.written.push_back({written, source.format, source.language, size,
                                static_cast<std::uint64_t>(encoded->size()), core::sha256_hex(bytes),
                                output.placement});
      if (std::max(width_cut, height_cut) > CROP_WARNING_SHARE)
        report.warnings.push_back(written.filename().string() + " is cropped: " +
                                  percent(std::max(width_cut, height_cut)) + " of the " +
                                  (width_cut > height_cut ? "width" : "height") + " is cut off.");
    } catch (const Error& error) {
      report.failures.emplace_back(error.what());
    }
  }
  // Written last, from the files that were really made, so failures and outputs not reached are
  // left out. When nothing was written there is no table.
  if (!report.written.empty()) {
    const std::string table = csv_table(report.written, options.placements);
    report.table = core::exclusive_write_numbered(out, "deliverables", ".csv", table);
  }
  return report;
}

}  // namespace tovra::services
