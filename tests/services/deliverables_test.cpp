/*
 * Runs export_deliverables on a small finished run on disk and checks the written files, the CSV
 * table and the report. The fixture makes a new run for each test; some tests then rewrite its
 * manifest or build a larger campaign to steer which records are exported. A record that fails is
 * expected in report.failures while the others are still written, whereas bad options or a bad
 * folder throw before anything is created. The tests also hold the export to leaving the run
 * folder unchanged and not replacing earlier exports. nearest_layout, which picks the source for a
 * fixed size, is tested by itself as well.
 */
#include "deliverables.h"

#include "errors.h"
#include "files/hashing.h"
#include "imaging/read_image.h"
#include "json/json_form.h"

#include "support/run_fixture.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QImage>

#include <functional>
#include <map>
#include <set>

namespace tovra::services {
namespace {

namespace fs = std::filesystem;
using imaging::Format;
using imaging::Size;

// Adobe RGB, 290 × 442 ("2:3"), and Display P3, 1000 × 800 ("5:4").
const std::vector<test::DeliveredVariant> VARIANTS = {{"2:3", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                      {"5:4", "ms", "jpeg_icc_display_p3.jpg"}};

// Members are initialised in the order they are declared: dir must come first, because run and out
// are built from it. out is only a path here; no folder is made, and the refusal test relies on
// that when it checks that out does not exist.
class Deliverables : public ::testing::Test {
protected:
  test::TempFolder dir;
  fs::path run = test::finished_run(dir.path(), VARIANTS);
  fs::path out = dir / "deliverables";

  // Every file below the run folder with its bytes' hash.
  std::map<fs::path, std::string> run_contents() const {
    // Folders are entered too, with a fixed word in place of a hash, so comparing two of these
    // maps shows an added empty folder or a removed file as well as changed bytes.
    std::map<fs::path, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(run))
      contents[entry.path()] = entry.is_regular_file() ? core::sha256_hex(QByteArray::fromStdString(
                                                             test::read_file(entry.path())))
                                                       : "folder";
    return contents;
  }
};

// The largest difference of one channel between two images of one size.
int largest_difference(const QImage& a, const QImage& b) {
  // Bringing both to 8-bit RGB drops alpha and makes the channel values comparable. The loops
  // follow the size of the first image alone, so the second must not be smaller.
  const QImage left = a.convertToFormat(QImage::Format_RGB888);
  const QImage right = b.convertToFormat(QImage::Format_RGB888);
  int largest = 0;
  for (int y = 0; y < left.height(); ++y)
    for (int x = 0; x < left.width(); ++x) {
      const QRgb p = left.pixel(x, y);
      const QRgb q = right.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  return largest;
}

TEST_F(Deliverables, SizesAndFormatsGiveTheirNamesPixelsAndCropWarnings) {
  struct Case {
    const char* name;
    // Filled by position in the cases: format, exact sizes, long edge, byte cap in KB, quality.
    ExportOptions options;
    std::vector<std::string> files;
    std::vector<Size> sizes;
    std::vector<std::string> warnings;
  };
  // With a long edge of 500, 1000 × 800 is halved to 500 × 400, while 290 × 442 keeps its size
  // because its longer side is already under 500. The name carries the final pixel size, not the
  // requested one.
  const Case cases[] = {
      {"an exact size covers and crops the centre",
       {Format::jpeg, {Size{300, 250}}, std::nullopt, std::nullopt, 90},
       {"2x3_en_300x250.jpg", "5x4_ms_300x250.jpg"},
       {{300, 250}, {300, 250}},
       // 290 × 442 scaled to 300 × 457 loses 207 rows; 1000 × 800 loses 4 % of its width, unreported.
       {"2x3_en_300x250.jpg is cropped: 45 % of the height is cut off."}},
      {"a long edge scales down only",
       {Format::webp, {}, 500, std::nullopt, 90},
       {"2x3_en_290x442.webp", "5x4_ms_500x400.webp"},
       {{290, 442}, {500, 400}},
       {}},
      {"without either, the delivered size",
       {Format::png, {}, std::nullopt, std::nullopt, 90},
       {"2x3_en_290x442.png", "5x4_ms_1000x800.png"},
       {{290, 442}, {1000, 800}},
       {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A folder per case keeps the names free of the number that a second export into the same
    // folder would add.
    const fs::path folder = out / each.name;
    const ExportReport report = export_deliverables(run, folder, each.options);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.warnings, each.warnings);
    // Stops the test before the loop and the table check index into a list that is too short.
    ASSERT_EQ(report.written.size(), each.files.size());
    for (std::size_t i = 0; i < each.files.size(); ++i) {
      const ExportedFile& file = report.written[i];
      EXPECT_EQ(file.file, folder / each.files[i]);
      const QByteArray bytes = QByteArray::fromStdString(test::read_file(file.file));
      // The file is read back from disk, so the report's size and byte count are compared with
      // what was really written.
      const imaging::Picture written = imaging::Picture::from_bytes(bytes, each.files[i]);
      EXPECT_EQ(written.format(), each.options.format);
      EXPECT_EQ(written.size(), each.sizes[i]);
      EXPECT_EQ(file.size, each.sizes[i]);
      EXPECT_EQ(file.bytes, static_cast<std::uint64_t>(bytes.size()));
      // The sRGB profile and nothing else: no EXIF or XMP of the source.
      EXPECT_TRUE(written.has_icc_profile());
      if (each.options.format != Format::png) {
        EXPECT_NE(bytes.indexOf("sRGB"), -1);  // PNG compresses its profile
      }
      // These are names under which JPEG, WebP and PNG store EXIF, XMP and text. They are sought
      // in the raw bytes, so the check does not depend on a decoder reporting them.
      for (const char* marker : {"Exif", "EXIF", "eXIf", "http://ns.adobe.com/xap", "XMP ", "tEXt", "iTXt", "zTXt"})
        EXPECT_EQ(bytes.indexOf(marker), -1) << marker;
    }
    EXPECT_EQ(report.table, folder / "deliverables.csv");
    // Compared as a whole, which fixes the column order, the row order and the final line break.
    // The file name has 2x3 where the format column keeps 2:3. The hash is that of the source
    // picture, not of the export.
    EXPECT_EQ(test::read_file(report.table),
              "file,format,language,width,height,bytes,source_sha256,source_format\n" + each.files[0] + ",2:3,en," +
                  std::to_string(each.sizes[0].width) + "," + std::to_string(each.sizes[0].height) + "," +
                  std::to_string(report.written[0].bytes) + "," +
                  core::sha256_hex(QByteArray::fromStdString(test::read_file(test::test_image(VARIANTS[0].image)))) +
                  ",2:3\n" + each.files[1] + ",5:4,ms," + std::to_string(each.sizes[1].width) + "," +
                  std::to_string(each.sizes[1].height) + "," + std::to_string(report.written[1].bytes) + "," +
                  core::sha256_hex(QByteArray::fromStdString(test::read_file(test::test_image(VARIANTS[1].image)))) +
                  ",5:4\n");
  }
}

TEST_F(Deliverables, WideGamutFilesArriveConvertedToSrgb) {
  // PNG at the delivered size leaves lossy compression and scaling out, so a difference can only
  // come from the colour conversion. largest_difference also needs images of equal size.
  const ExportReport report = export_deliverables(run, out, {Format::png, {}, std::nullopt, std::nullopt, 90});
  ASSERT_EQ(report.written.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(VARIANTS[i].image);
    const QImage converted = core::read_image(test::test_image(VARIANTS[i].image));
    // A viewer that ignores profiles sees the converted colours in the
    // export, and visibly other ones in the source.
    const QImage exported(QString::fromStdString(report.written[i].file.string()));
    // QImage loads the stored pixel values without applying the embedded profile, just like the
    // viewer described above.
    const QImage raw(QString::fromStdString(test::test_image(VARIANTS[i].image).string()));
    EXPECT_LE(largest_difference(exported, converted), 1);
    // Guards the test itself: if the source were already close to sRGB, the check before this one
    // would pass without any conversion.
    EXPECT_GT(largest_difference(raw, converted), 10);
  }
}

// At a cap of 22 KB the Adobe RGB file fits once its quality is lowered, at about 19 KB, while the
// P3 file still needs 24 KB at the floor of 40 and is reported. PNG has just one size to offer:
// about 290 KB passes a cap of 400, 750 KB does not.
TEST_F(Deliverables, ACapLowersTheQualityAndAVariantThatCannotFitIsReported) {
  struct Case {
    const char* name;
    Format format;
    int max_kb;
    std::vector<std::string> written;
    std::vector<std::string> failures;
  };
  // With the 7 KB profile, at quality 40 the Adobe RGB file takes about 19 KB
  // and the P3 one 24 KB; at 90, 42 and 94 KB; as PNG, about 290 and 750 KB.
  const Case cases[] = {
      {"both fit at the given quality", Format::jpeg, 100, {"2x3_en_290x442.jpg", "5x4_ms_1000x800.jpg"}, {}},
      {"WebP fits under the cap", Format::webp, 60, {"2x3_en_290x442.webp", "5x4_ms_1000x800.webp"}, {}},
      {"one cannot fit", Format::jpeg, 22, {"2x3_en_290x442.jpg"},
       {"5x4_ms_1000x800.jpg does not fit in 22 KB, even at quality 40."}},
      {"PNG has no quality to lower", Format::png, 400, {"2x3_en_290x442.png"},
       {"5x4_ms_1000x800.png does not fit in 400 KB as PNG; choose JPEG or WebP for a smaller file."}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const fs::path folder = out / each.name;
    const ExportReport report = export_deliverables(run, folder, {each.format, {}, std::nullopt, each.max_kb, 90});
    EXPECT_EQ(report.failures, each.failures);
    ASSERT_EQ(report.written.size(), each.written.size());
    for (std::size_t i = 0; i < each.written.size(); ++i) {
      EXPECT_EQ(report.written[i].file.filename(), each.written[i]);
      // A KB is 1000 bytes here, not 1024, so a cap of 22 allows 22000 bytes.
      EXPECT_LE(fs::file_size(report.written[i].file), static_cast<std::uintmax_t>(each.max_kb) * 1000);
    }
    // Counting the folder's files shows that a variant over the cap leaves no partial file behind.
    std::set<std::string> on_disk = test::files_in(folder);
    EXPECT_EQ(on_disk.size(), each.written.size() + 1) << "only the written files and the table";
  }
}

// The second export repeats the options and the folder, so each name is taken and gets -2, the
// table included. The warning must carry the final name, not the one first tried. Two exports of
// two pictures and a table make six files.
TEST_F(Deliverables, NothingIsOverwrittenAndTheRunFolderStaysAsItWas) {
  const auto before = run_contents();
  const ExportOptions options{Format::jpeg, {Size{300, 250}}, std::nullopt, std::nullopt, 90};
  export_deliverables(run, out, options);
  const ExportReport again = export_deliverables(run, out, options);
  ASSERT_EQ(again.written.size(), 2u);
  EXPECT_EQ(again.written[0].file.filename(), "2x3_en_300x250-2.jpg");
  EXPECT_EQ(again.written[1].file.filename(), "5x4_ms_300x250-2.jpg");
  EXPECT_EQ(again.table.filename(), "deliverables-2.csv");
  EXPECT_EQ(again.warnings, std::vector<std::string>{"2x3_en_300x250-2.jpg is cropped: 45 % of the height is cut off."});
  EXPECT_EQ(test::files_in(out).size(), 6u);
  EXPECT_EQ(run_contents(), before);
}

TEST_F(Deliverables, AMissingOrDamagedFileFailsAloneAndACraftedKeyStaysInTheFolder) {
  json::Json manifest = test::read_json(run / "Details" / "manifest.json");
  manifest[0]["format"] = "../a,\"b\"";
  // The intact record is copied before its file is changed. That leaves three records: a crafted
  // format, a missing file, and a file that exists in the run but is not a picture.
  manifest.push_back(manifest[1]);
  manifest[1]["file"] = "gone.jpg";
  manifest[2]["file"] = "Details/manifest.json";
  fs::remove(run / "Details" / "manifest.json");
  test::write_file(run / "Details" / "manifest.json", json::dump_indented(manifest));

  const ExportReport report = export_deliverables(run, out, {});
  ASSERT_EQ(report.written.size(), 1u);
  // Each unfit character of the format becomes one underscore: ../a,"b" turns into ___a__b_, and
  // _en follows. With no dot or slash left from it, the name cannot lead out of the folder.
  EXPECT_EQ(report.written[0].file, out / "___a__b__en_290x442.jpg");
  EXPECT_EQ(report.failures, (std::vector<std::string>{"The delivered file gone.jpg is missing.",
                                                      "manifest.json is not a PNG, JPEG, WebP or TIFF image."}));
  // The table keeps the format as the record has it. Because it holds a comma and quotes, the cell
  // is quoted and its inner quotes are doubled.
  const std::string table = test::read_file(report.table);
  EXPECT_TRUE(table.starts_with("file,format,language,width,height,bytes,source_sha256,source_format\n"
                                "___a__b__en_290x442.jpg,\"../a,\"\"b\"\"\",en,"))
      << table;
}

TEST_F(Deliverables, ARecordNamingAFileOutsideItsRunIsRefusedAndTheRestExported) {
  // A picture beside the run, reached by "..", by an absolute name, by a link
  // inside the run, and by a "path" that no run record carries.
  const std::string private_bytes = test::read_file(test::test_image("png_rgba_8bit.png"));
  // The bytes are a real picture despite the .jpg name, so a refusal must come from where the file
  // lies, not from a failure to decode it.
  test::write_file(dir / "private.jpg", private_bytes);
  // The name linked.jpg lies inside the run while its target does not, so a check of the name
  // alone would let it through.
  fs::create_symlink(dir / "private.jpg", run / "linked.jpg");
  json::Json manifest = test::read_json(run / "Details" / "manifest.json");
  manifest[0]["format"] = "=HYPERLINK(\"http://example.com\",\"x\")";
  manifest[0]["language"] = "@en";
  json::Json crafted = manifest[1];
  // Without a file entry the record is left with the path added below, which must not be followed
  // as a substitute.
  crafted.erase("file");
  for (const json::Json& file : {json::Json("../private.jpg"), json::Json((dir / "private.jpg").string()),
                                 json::Json("linked.jpg"), json::Json("Details/../../private.jpg")}) {
    manifest.push_back(manifest[1]);
    manifest.back()["file"] = file;
  }
  manifest.push_back(crafted);
  manifest.back()["path"] = (dir / "private.jpg").string();
  fs::remove(run / "Details" / "manifest.json");
  test::write_file(run / "Details" / "manifest.json", json::dump_indented(manifest));

  const ExportReport report = export_deliverables(run, out, {});
  std::vector<std::string> refused;
  // The run starts with two records; four file names and one path are appended, so numbers 3 to 7
  // are refused. All five are copies of the second record, so the number tells the place in the
  // manifest.
  for (int n = 3; n <= 7; ++n) refused.push_back("result_" + std::to_string(n) + ".json names a file outside its run folder.");
  EXPECT_EQ(report.failures, refused);
  ASSERT_EQ(report.written.size(), 2u);
  EXPECT_EQ(report.written[1].file.filename(), "5x4_ms_1000x800.jpg");
  for (const ExportedFile& file : report.written)
    EXPECT_NE(file.source_sha256, core::sha256_hex(QByteArray::fromStdString(private_bytes)));
  EXPECT_EQ(test::files_in(out).size(), 3u);
  // Every cell a spreadsheet would evaluate is text.
  const std::string table = test::read_file(report.table);
  // The leading apostrophe makes a spreadsheet take the cell as text. The value is looked for
  // twice below, because the crafted format fills both the format column and the last one,
  // source_format.
  const std::string formula = "\"'=HYPERLINK(\"\"http://example.com\"\",\"\"x\"\")\"";
  EXPECT_NE(table.find("," + formula + ",'@en,"), std::string::npos) << table;
  EXPECT_NE(table.find("," + formula + "\n"), std::string::npos) << table;
  EXPECT_EQ(table.find(",=HYPERLINK"), std::string::npos) << table;
}

// The loss is the share of a layout that cropping to the wanted ratio cuts away. For 300 × 600,
// ratio 0.5, the 768 × 1376 layout (0.56) loses about 10 % and the 928 × 1152 one (0.81) about 38
// %, so index 2 wins. A banner wider than every layout, such as 728 × 90, falls to the widest.
TEST(NearestLayout, TheSizeIsCutFromTheLayoutThatLosesLeast) {
  const std::vector<Size> run = {{1024, 1024}, {928, 1152}, {768, 1376}, {1376, 768}};  // 1:1, 4:5, 9:16, 16:9
  const std::pair<Size, std::size_t> cases[] = {
      {{300, 250}, 0},   // 1.2: the square loses 17 %, 16:9 loses 33 %
      {{336, 280}, 0},   {{300, 600}, 2},  // 0.5: nearest 9:16 (0.56)
      {{728, 90}, 3},    {{1200, 628}, 3},  {{1080, 1350}, 1}, {{1080, 1920}, 2}, {{1080, 1080}, 0},
      {{1, 1}, 0},
  };
  for (const auto& [wanted, expected] : cases)
    EXPECT_EQ(nearest_layout(run, wanted), expected) << wanted.width << "x" << wanted.height;
  // An empty list gives no index, so a caller must test the result before using it.
  EXPECT_EQ(nearest_layout({}, {300, 250}), std::nullopt);
  // On a tie the larger layout, then the first.
  EXPECT_EQ(nearest_layout({{540, 540}, {1024, 1024}, {1024, 1024}}, {250, 250}), 1u);
  EXPECT_EQ(nearest_layout({{0, 0}, {1376, 768}}, {250, 250}), 1u) << "a record without a size is the last choice";
}

TEST_F(Deliverables, FixedSizesTakeEachLanguagesNearestLayoutOrEveryVariant) {
  // One picture stands for every layout; the record's size tells its ratio.
  const std::vector<std::pair<std::string, Size>> layouts = {
      {"1:1", {1024, 1024}}, {"4:5", {928, 1152}}, {"9:16", {768, 1376}}, {"16:9", {1376, 768}}};
  std::vector<test::DeliveredVariant> variants;
  for (const auto& [format, size] : layouts)
    for (const char* language : {"en", "ms"}) variants.push_back({format, language, "jpeg_icc_adobe_rgb.jpg"});
  const fs::path campaign = test::finished_run(dir / "campaign", variants);
  json::Json manifest = test::read_json(campaign / "Details" / "manifest.json");
  // The choice between layouts goes by requested_size, since the picture behind each record is the
  // same 290 × 442 file.
  for (json::Json& record : manifest)
    for (const auto& [format, size] : layouts)
      if (record["format"] == format) record["requested_size"] = {size.width, size.height};
  fs::remove(campaign / "Details" / "manifest.json");
  test::write_file(campaign / "Details" / "manifest.json", json::dump_indented(manifest));

  const ExportOptions ad_set{Format::jpeg, {Size{300, 250}, Size{300, 600}}, std::nullopt, std::nullopt, 90};
  const ExportReport nearest = export_deliverables(campaign, out / "nearest", ad_set);
  EXPECT_TRUE(nearest.failures.empty());
  std::vector<std::string> names;
  for (const ExportedFile& file : nearest.written) names.push_back(file.file.filename().string());
  // The order goes by language, then by wanted size, although the manifest lists both languages
  // under each layout. 300 × 250 takes the square and 300 × 600 the 9:16 layout, so eight records
  // give four files.
  EXPECT_EQ(names, (std::vector<std::string>{"1x1_en_300x250.jpg", "9x16_en_300x600.jpg", "1x1_ms_300x250.jpg",
                                             "9x16_ms_300x600.jpg"}));
  const std::string table = test::read_file(nearest.table);
  EXPECT_NE(table.find("\n9x16_ms_300x600.jpg,9:16,ms,300,600,"), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with(",9:16\n")) << table;

  ExportOptions every = ad_set;
  // The flag switches the choice off: eight records times two sizes give sixteen files.
  every.all_variants = true;
  EXPECT_EQ(export_deliverables(campaign, out / "every", every).written.size(), 16u);
}

TEST_F(Deliverables, PlacementSizesAreCutFromTheirFormatAndNamedWithTheirKey) {
  std::vector<test::DeliveredVariant> variants;
  for (const char* format : {"9:16", "16:9"})
    for (const char* language : {"en", "ms"}) variants.push_back({format, language, "jpeg_icc_adobe_rgb.jpg"});
  const fs::path campaign = test::finished_run(dir / "campaign", variants);
  ExportOptions placed;
  placed.placements = true;
  // A run made without placements has none to export.
  EXPECT_THROW(export_deliverables(campaign, out / "none", placed), Error);

  // The placements are read from the project copy in Details, so writing it turns the refusal
  // above into an export. meta-reels is cut from 9:16 and linkedin from 16:9; pinterest wants 2:3,
  // which this run did not deliver.
  test::write_file(campaign / "Details" / "project.tovraadapt.json",
                   R"({"source": "/m.png", "ad_placements": ["meta-reels", "linkedin", "pinterest"]})");
  const ExportReport report = export_deliverables(campaign, out / "placed", placed);
  std::vector<std::string> names;
  for (const ExportedFile& file : report.written) names.push_back(file.file.filename().string());
  // Here the order goes by placement, then by language, and the name begins with the placement's
  // key instead of the format.
  EXPECT_EQ(names, (std::vector<std::string>{"meta-reels_en_1080x1920.jpg", "meta-reels_ms_1080x1920.jpg",
                                             "linkedin_en_1200x628.jpg", "linkedin_ms_1200x628.jpg"}));
  EXPECT_EQ(report.written[2].size, (Size{1200, 628}));
  // Pinterest's 2:3 was not made: said once per language, the rest written.
  EXPECT_EQ(report.failures, (std::vector<std::string>{"Pinterest has no delivered 2:3 variant in en.",
                                                       "Pinterest has no delivered 2:3 variant in ms."}));
  const std::string table = test::read_file(report.table);
  // The placement column comes last, so the positions of the other columns do not change.
  EXPECT_TRUE(table.starts_with("file,format,language,width,height,bytes,source_sha256,source_format,placement\n"));
  EXPECT_NE(table.find("\nlinkedin_ms_1200x628.jpg,16:9,ms,1200,628,"), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with(",16:9,linkedin\n")) << table;

  // Without --placements the table keeps its columns.
  const ExportReport plain = export_deliverables(campaign, out / "plain", ExportOptions{});
  EXPECT_TRUE(test::read_file(plain.table).starts_with("file,format,language,width,height,bytes,source_sha256,"
                                                       "source_format\n"));
  ExportOptions both = placed;
  // A long edge cannot be combined with placements, which bring their own sizes. The check needs
  // the options alone, no run folder.
  both.long_edge = 500;
  EXPECT_THROW(check_export_options(both), Error);
}

TEST_F(Deliverables, NothingIsDoneForABadFolderOrBadOptions) {
  // The attempts are stored as functions, so none runs until the loop calls it; the empty folder
  // can therefore be created after this table. One bad size, 0 × 250, refuses the whole export
  // although 300 × 250 beside it is valid.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { export_deliverables(dir / "empty", out, {}); }, "has no manifest"},
      {[&] { export_deliverables(run, run / "exports", {}); }, "Choose an export folder outside the run folder"},
      {[&] { export_deliverables(run, out, {Format::jpeg, {Size{300, 250}}, 1000, std::nullopt, 90}); },
       "Give either an exact size or a long edge, not both."},
      {[&] { export_deliverables(run, out, {Format::jpeg, {Size{300, 250}, Size{0, 250}}, std::nullopt, std::nullopt, 90}); },
       "An export size takes 1 to 16383 pixels a side."},
      {[&] { export_deliverables(run, out, {Format::tiff, {}, std::nullopt, std::nullopt, 90}); },
       "Deliverables are written as JPEG, PNG or WebP."},
      {[&] { export_deliverables(run, out, {Format::jpeg, {}, std::nullopt, 0, 90}); },
       "A byte cap must be at least 1 KB."},
  };
  fs::create_directory(dir / "empty");
  const auto before = run_contents();
  for (const auto& [attempt, message] : refusals) {
    try {
      attempt();
      // Reached only when the attempt did not throw.
      ADD_FAILURE() << "no refusal: " << message;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
  // Folders and options must be checked before the export folder is created. The comparison below
  // would also show an exports folder left inside the run, since run_contents lists folders.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run_contents(), before);
}

}  // namespace
}  // namespace tovra::services
