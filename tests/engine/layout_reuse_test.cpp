/*
 * Checks the two halves of layout reuse: the fingerprint that layout_key makes from a request, and
 * the search by cached_layout through earlier run folders for a picture recorded under that
 * fingerprint. The fingerprint tests compare fixed digests, then alter a fresh Inputs and see
 * whether the key moves. The search tests build run folders by hand in a temporary output folder,
 * first the pictures and a manifest, then a call to find with the key of an unaltered Inputs.
 * Records carry a hash of the bytes passed to layout, not of the file on disk, so a test can make
 * the two disagree on purpose.
 */
#include "recovery/layout_reuse.h"

#include "files/hashing.h"
#include "records/run_folder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra::recovery {
namespace {

using json::Json;
namespace fs = std::filesystem;

// The inputs of the golden fingerprint below.
struct Inputs {
  core::Project project;
  std::string format = "16:9";
  imaging::Size size{5504, 3072};
  records::RequestOptions options;
  records::Payloads payloads;

  Inputs() {
    project.adaptation_mode = "size_first";
    project.campaign_brief = "Summer sale — 夏季";
    // The newline, quotes, backslash and tab each need a JSON escape, and each must be written
    // just as Python writes it or the digest differs.
    project.preservation_notes = "Keep the mascot.\nCampaign direction: bright \"bold\" \\ tab\t";
    core::TextRegion headline;
    headline.source = "Big Sale";
    headline.translations["ms"] = "Jualan Besar";
    headline.translations["zh-CN"] = "大促销";
    headline.box = {0.1, 0.2, 0.5, 0.1};
    headline.translate = true;
    headline.role = "headline";
    headline.bold = true;
    core::TextRegion offer;
    // This region keeps its defaults for role, bold and translate, so the golden value depends on
    // those defaults too.
    offer.source = "50% off 今天";
    // As loaded from a file: integers stay integers.
    offer.box = {core::Number(0), core::Number(0.0), core::Number(1), core::Number(0.25)};
    offer.alignment = "center";
    project.regions = {headline, offer};
    options.model = "gemini-3-pro-image";
    options.quality = "4K";
    payloads = {{"MASTER VISUAL", QByteArray("master bytes"), "image/png"},
                {"LOGO DETAIL REFERENCE", QByteArray("logo bytes"), "image/png"}};
  }

  // Computed afresh from the current fields on each call, so a test can alter an Inputs after
  // construction and ask again.
  std::string key() const { return layout_key(project, format, size, options, payloads); }
};

// Golden values made with Python's own form of the same mapping:
//   s = json.dumps(obj, sort_keys=True, ensure_ascii=False)
//   hashlib.sha256(s.encode()).hexdigest()
// where obj is the mapping of `Inputs` (translations left out, box [0, 0.0, 1, 0.25]
// with Python ints and floats as in the region), and for the second one
// {"schema": 1, "format": "custom", "size": [1080, 1350], "model": None, "quality": None,
//  "mode": "reference_led", "brief": "", "notes": "", "references": [], "copy": []}.
TEST(LayoutKey, MatchesTheFingerprintsOfEarlierRuns) {
  // A different key order, spacing, escape or number form would change this digest, and layouts
  // recorded by earlier runs would no longer be found.
  EXPECT_EQ(Inputs().key(), "6109b98872e40dd32e8b62c622fd97ffa4bd565ced7a332ec46e29419123f391");

  // The sparse case: an unset model and quality must be written as null, and the empty texts and
  // lists must still be present.
  core::Project bare;
  bare.adaptation_mode = "reference_led";
  EXPECT_EQ(layout_key(bare, "custom", {1080, 1350}, records::RequestOptions{}, {}),
            "f8c1b9abb84162c43fe39fb47c66348126a5184c4462338bf811a5dd54a22c99");
}

TEST(LayoutKey, TranslationsAreNotPartOfALayout) {
  const std::string original = Inputs().key();
  // One alteration of the inputs; `keeps` tells whether the fingerprint must survive it.
  struct Change {
    std::string name;
    bool keeps;
    std::function<void(Inputs&)> apply;
  };
  // Only the two translation changes keep the key. The number case shows that the written form
  // counts as well as the value: 0 and 0.0 are equal in arithmetic but differ in the JSON text
  // that is hashed.
  const std::vector<Change> changes{
      {"Malay translation", true, [](Inputs& in) { in.project.regions[0].translations["ms"] = "Jualan Hebat"; }},
      {"new Traditional Chinese translation", true,
       [](Inputs& in) { in.project.regions[1].translations["zh-TW"] = "今天五折"; }},
      {"headline source", false, [](Inputs& in) { in.project.regions[0].source = "Bigger Sale"; }},
      {"integer 0 read as 0.0", false, [](Inputs& in) { in.project.regions[1].box[0] = core::Number(0.0); }},
      {"role", false, [](Inputs& in) { in.project.regions[0].role = "body"; }},
      {"italic", false, [](Inputs& in) { in.project.regions[1].italic = true; }},
      {"quality and size", false, [](Inputs& in) { in.options.quality = "2K"; in.size = {2752, 1536}; }},
      {"model", false, [](Inputs& in) { in.options.model = "gemini-3.1-flash-image"; }},
      {"notes", false, [](Inputs& in) { in.project.preservation_notes += " "; }},
      {"added artwork", false,
       [](Inputs& in) { in.payloads.push_back({"ICON DETAIL REFERENCE", QByteArray("icons"), "image/png"}); }},
      {"edited master", false, [](Inputs& in) { in.payloads[0].bytes += ' '; }},
      {"mode", false, [](Inputs& in) { in.project.adaptation_mode = "reference_led"; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A fresh Inputs for each case keeps one change from hiding or adding to the next.
    Inputs changed;
    change.apply(changed);
    // One comparison serves both directions: with `keeps` false, an unchanged key fails the test
    // just as a changed one does with `keeps` true.
    EXPECT_EQ(changed.key() == original, change.keeps);
  }
}

// The red value gives each picture its own bytes, so a test can tell by content which layout was
// found.
QByteArray layout_png(int red) { return imaging::Picture::solid({40, 30}, red, 10, 10).png(1); }

// Earlier run folders written by hand, as a finished batch leaves them.
class CachedLayoutTest : public ::testing::Test {
protected:
  test::TempFolder temp;
  // Built from `temp`, which must therefore be declared first, since members are initialised in
  // the order of their declaration.
  fs::path output = temp / "output";
  const std::string key = Inputs().key();

  // Makes the run folder and its details folder, which write_manifest writes into. The digits end
  // the folder name and so decide where the run stands in the search.
  fs::path run(const std::string& digits) {
    const fs::path folder = output / (std::string(records::RUN_FOLDER_PREFIX) + digits);
    fs::create_directories(folder / records::DETAILS_FOLDER);
    return folder;
  }

  // A complete "en" layout whose file holds `bytes`, as its run recorded it.
  static Json layout(const std::string& native_file, const QByteArray& bytes, const std::string& layout_key) {
    // A record that should pass every check; tests spoil one field of a copy, or pass bytes or a
    // path that do not fit, to reach a single check.
    return {{"format", "16:9"},     {"language", "en"},
            {"workflow", "full_visual_generation"},
            {"native_file", native_file},
            {"status", "complete"}, {"file", native_file},
            {"image_sha256", core::sha256_hex(bytes)},
            {"layout_key", layout_key}};
  }

  static void place(const fs::path& path, const QByteArray& bytes) { test::write_file(path, bytes.toStdString()); }

  // Layouts here are 40 × 30, as requested.
  std::optional<CachedLayout> find(const std::string& fingerprint) const {
    return cached_layout(output, fingerprint, {40, 30}, {40, 30});
  }

  // The manifest goes into the details folder, while the paths in its records are relative to the
  // run folder above it.
  static void write_manifest(const fs::path& run_folder, const Json& records) {
    test::write_file(run_folder / records::DETAILS_FOLDER / records::MANIFEST_FILE, json::dump_indented(records));
  }
};

// Within one manifest the last matching record wins. The three records after the expected one
// differ from it in language, status or key, so ignoring any of these fields would return the
// wrong layout.
TEST_F(CachedLayoutTest, FindsTheLatestMatchingLayout) {
  const fs::path folder = run("0123456789ab");
  const QByteArray older = layout_png(10), newer = layout_png(20), other = layout_png(30);
  place(folder / "16x9_en_1_native.png", older);
  place(folder / "16x9_en_5_native.png", newer);
  place(folder / "16x9_ms_6_native.png", other);
  Json malay = layout("16x9_ms_6_native.png", other, key);
  malay["language"] = "ms";
  Json failed = layout("16x9_ms_6_native.png", other, key);
  failed["status"] = "failed";
  write_manifest(folder, Json::array({layout("16x9_en_1_native.png", older, key),
                                      layout("16x9_en_5_native.png", newer, key), malay, failed,
                                      layout("16x9_ms_6_native.png", other, "another key")}));

  const auto found = find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, newer);
  EXPECT_EQ(found->mime, "image/png");
  // The returned path has its symbolic links resolved, so the expected one must be made canonical
  // too; the temporary folder may itself be reached through a link.
  EXPECT_EQ(found->path, fs::canonical(folder / "16x9_en_5_native.png"));
  EXPECT_EQ(found->record["native_file"], "16x9_en_5_native.png");

  // Neither an unknown key nor an output folder that does not exist is an error: both give an
  // empty result.
  EXPECT_FALSE(find("no such key"));
  EXPECT_FALSE(cached_layout(temp / "missing", key, {40, 30}, {40, 30}));
}

TEST_F(CachedLayoutTest, ManifestsAreVisitedInDescendingOrderOfTheirNames) {
  const QByteArray early = layout_png(40), late = layout_png(50);
  // Written second, but "0f" sorts below "a3".
  const fs::path a3 = run("a3aaaaaaaaaa"), f0 = run("0faaaaaaaaaa");
  place(a3 / "a.png", early);
  write_manifest(a3, Json::array({layout("a.png", early, key)}));
  place(f0 / "f.png", late);
  write_manifest(f0, Json::array({layout("f.png", late, key)}));
  // Nested and differently named folders are never searched.
  const fs::path revision = output / (std::string(records::REVISION_FOLDER_PREFIX) + "ffffffffffff");
  // If the prefix were ignored, the digits ffffffffffff would put this folder ahead of a3 and
  // `late` would be returned.
  fs::create_directories(revision / records::DETAILS_FOLDER);
  place(revision / "r.png", late);
  write_manifest(revision, Json::array({layout("r.png", late, key)}));

  const auto found = find(key);
  ASSERT_TRUE(found);
  // The name decides, not the time of writing: 'a' sorts above '0', so a3 is searched first
  // although f0 was written after it.
  EXPECT_EQ(found->bytes, early);
}

// Two degrees of rejection: a record that is passed over while the search goes on in the same
// manifest, and a fault that drops the manifest with all its records. The same `good` bytes lie in
// several folders, so the path has to tell which one was found.
TEST_F(CachedLayoutTest, UntrustworthyRecordsAndManifestsAreSkipped) {
  const QByteArray good = layout_png(60), resaved = layout_png(61), outside = layout_png(62);

  // The fallback, searched last: the run that every skip below leads to.
  const fs::path last = run("000000000000");
  place(last / "good.png", good);
  write_manifest(last, Json::array({layout("good.png", good, key)}));

  // Records skipped one by one: the older good record of this manifest wins.
  const fs::path mixed = run("111111111111");
  place(output / "outside.png", outside);
  place(mixed / "kept.png", good);
  place(mixed / "resaved.png", resaved);
  fs::create_symlink(output / "outside.png", mixed / "link.png");
  Json resaved_record = layout("resaved.png", good, key);  // recorded hash of the earlier bytes
  // Read from the end, the link, the absolute path and the "../" path all lead out of the run
  // folder and are passed over although their hashes fit. The resaved file fails on its hash,
  // which leaves kept.png.
  write_manifest(mixed, Json::array({layout("kept.png", good, key), resaved_record,
                                     layout("../outside.png", outside, key),
                                     layout((output / "outside.png").string(), outside, key),
                                     layout("link.png", outside, key)}));
  {
    // Checked before the higher runs exist, so this result depends on the skipping of single
    // records alone.
    const auto found = find(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, fs::canonical(mixed / "kept.png"));
  }

  // Manifests abandoned whole: each stands above `mixed` in the search order.
  const fs::path broken = run("ffffffffffff");
  test::write_file(broken / records::DETAILS_FOLDER / records::MANIFEST_FILE, "[{\"status\": \"complete\", ");
  const fs::path deleted = run("eeeeeeeeeeee");
  place(deleted / "older.png", good);
  // The newest record names a file that is gone. That drops the whole manifest, otherwise
  // older.png with its good hash would be returned from here.
  write_manifest(deleted, Json::array({layout("older.png", good, key), layout("gone.png", good, key)}));
  const fs::path undecodable = run("dddddddddddd");
  place(undecodable / "damaged.png", QByteArray("not a picture"));
  // The hash is taken from these very bytes and fits, so it is the decoding that fails.
  write_manifest(undecodable, Json::array({layout("damaged.png", QByteArray("not a picture"), key)}));
  const fs::path malformed = run("cccccccccccc");
  Json no_file = layout("x.png", good, key);
  no_file.erase("native_file");
  Json wrong_type = layout("x.png", good, key);
  wrong_type["native_file"] = 7;
  place(malformed / "fine.png", good);
  // A number where a file name belongs drops the manifest too, so the good record before it is not
  // used.
  write_manifest(malformed, Json::array({layout("fine.png", good, key), wrong_type}));
  const fs::path missing_key = run("bbbbbbbbbbbb");
  place(missing_key / "fine.png", good);
  write_manifest(missing_key, Json::array({layout("fine.png", good, key), no_file}));
  const fs::path not_a_list = run("aaaaaaaaaaaa");
  // The record itself stands at the top level, where a list of records is expected.
  write_manifest(not_a_list, layout("fine.png", good, key));

  const auto found = find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fs::canonical(mixed / "kept.png"));
}

// Every hash here fits its file, so only the shape, the size or the way the path is reached can
// turn a picture away.
TEST_F(CachedLayoutTest, AReusedLayoutPassesTheTestsOfANewCandidate) {
  const QByteArray good = layout_png(70);
  const QByteArray wide = imaging::Picture::solid({80, 30}, 71, 10, 10).png(1);    // 8:3, not 4:3
  const QByteArray small = imaging::Picture::solid({20, 15}, 72, 10, 10).png(1);   // a quarter of the pixels
  const QByteArray huge = imaging::Picture::solid({400, 300}, 73, 10, 10).png(1);  // far beyond 40 × 30
  const fs::path folder = run("0123456789ab");
  place(folder / "good.png", good);
  place(folder / "wide.png", wide);
  place(folder / "small.png", small);
  place(folder / "huge.png", huge);
  // The target of the linked folder lies inside the run folder, so the refusal concerns the link
  // itself and not a path that leaves the run.
  fs::create_directory(folder / "real");
  place(folder / "real" / "inside.png", good);
  fs::create_directory_symlink(folder / "real", folder / "linked");
  fs::create_symlink(folder / "good.png", folder / "alias.png");
  // Each skipped silently, like a changed file; the good one under them all wins.
  write_manifest(folder, Json::array({layout("good.png", good, key), layout("wide.png", wide, key),
                                      layout("small.png", small, key), layout("huge.png", huge, key),
                                      layout("linked/inside.png", good, key), layout("alias.png", good, key)}));
  const auto found = find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fs::canonical(folder / "good.png"));
}

}  // namespace
}  // namespace tovra::recovery
