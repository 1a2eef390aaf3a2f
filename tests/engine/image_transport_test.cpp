/*
 * Checks how reference images travel to the Gemini API. A project's files become payloads in a
 * fixed role order, and the payloads become labelled request parts, inline up to a total size and
 * uploaded as files above it. Recognising an invalid-argument error and making reduced inline
 * copies with an audit entry each are checked on their own. UploadedFiles deletes its files when
 * it is destroyed, so the tests close its scope before they look at deletions. Transport tests use
 * made-up bytes and a simulated server; the payload tests read image files.
 */
#include "image_transport/image_transport.h"

#include "gemini/api_error.h"
#include "gemini/client.h"
#include "imaging/imaging.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QCryptographicHash>
#include <QFile>

namespace tovra::image_transport {
namespace {

using test::test_image;

// EXPECT is used because ASSERT does not compile in a function that returns a value. After a
// failed open the result is empty.
QByteArray file_bytes(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  return file.readAll();
}

std::vector<std::string> roles_of(const records::Payloads& payloads) {
  std::vector<std::string> roles;
  for (const auto& payload : payloads) roles.push_back(payload.role);
  return roles;
}

// ------------------------------------------------------------ reference_payloads

TEST(ReferencePayloads, FollowTheRoleOrderWhateverOrderThePathsWereSet) {
  // The paths are set in exactly the reverse of the expected order, so a list that followed
  // assignment would fail.
  core::Project project;
  project.background = test_image("webp_lossy_opaque.webp").string();
  project.icons = test_image("png_palette_trns.png").string();
  project.logo = test_image("png_rgba_8bit.png").string();
  project.product = test_image("jpeg_exif_orientation_3_portrait.jpg").string();
  project.source = test_image("jpeg_exif_orientation_6_landscape.jpg").string();

  const records::Payloads payloads = reference_payloads(project);
  EXPECT_EQ(roles_of(payloads), (std::vector<std::string>{"MASTER VISUAL", "PRODUCT DETAIL REFERENCE",
                                                           "LOGO DETAIL REFERENCE", "ICON DETAIL REFERENCE",
                                                           "BACKGROUND REFERENCE"}));
  // JPEG, PNG and WebP travel byte for byte, orientation tag included.
  const std::vector<std::string> mimes{"image/jpeg", "image/jpeg", "image/png", "image/png", "image/webp"};
  // Lists the fields in role order, so index i means the same image in payloads, mimes and paths.
  const std::vector<std::string*> paths{&project.source, &project.product, &project.logo, &project.icons,
                                        &project.background};
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i].mime, mimes[i]) << i;
    EXPECT_EQ(payloads[i].bytes, file_bytes(*paths[i])) << i;
  }

  core::Project master_only;
  master_only.source = project.source;
  EXPECT_EQ(roles_of(reference_payloads(master_only)), std::vector<std::string>{"MASTER VISUAL"});
}

TEST(ReferencePayloads, TheFormatComesFromTheContentNotTheName) {
  test::TempFolder folder;
  // JPEG bytes under a .png name: a type taken from the extension would label the data wrongly.
  const auto disguised = folder / "master.png";
  test::write_file(disguised, test::read_file(test_image("jpeg_exif_orientation_1_landscape.jpg")));
  core::Project project;
  project.source = disguised.string();
  EXPECT_EQ(reference_payloads(project).at(0).mime, "image/jpeg");
}

TEST(ReferencePayloads, ATiffBecomesTheSameUprightPngEveryTime) {
  core::Project project;
  project.source = test_image("tiff_rgba_16bit_icc_srgb.tiff").string();
  const records::Payloads first = reference_payloads(project);
  // Two conversions of the same file must give equal bytes, or the hash of the payload would
  // change from call to call.
  const records::Payloads second = reference_payloads(project);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mime, "image/png");
  EXPECT_EQ(first[0].bytes, second[0].bytes);
  const imaging::Picture png = imaging::Picture::from_bytes(first[0].bytes, "payload");
  EXPECT_EQ(png.format(), imaging::Format::png);
  EXPECT_EQ(png.size(), (imaging::Size{100, 40}));
  EXPECT_TRUE(png.has_alpha());
}

TEST(ReferencePayloads, RefusesAProjectWithoutAMasterAndDamagedFiles) {
  core::Project no_master;
  no_master.product = test_image("png_rgba_8bit.png").string();
  try {
    reference_payloads(no_master);
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "A valid master image is required; text-only generation is not allowed.");
  }
  EXPECT_THROW(reference_payloads(core::Project{}), Error);

  // The truncated files still begin like whole ones, so a look at the first bytes would let them
  // through; the damage has to be found while the payload is made.
  for (const char* name : {"jpeg_truncated_progressive.jpg", "png_truncated.png", "gif_must_refuse.gif"}) {
    core::Project damaged;
    damaged.source = test_image(name).string();
    EXPECT_THROW(reference_payloads(damaged), Error) << name;
  }
  core::Project missing;
  missing.source = "/nonexistent/master.png";
  EXPECT_THROW(reference_payloads(missing), Error);

  // With several bad files the first in role order is the one reported,
  // however the work was spread.
  core::Project several;
  // The master is good, the product cut short and the background absent. Product comes before
  // background in role order, so its name must be in the message even if the background fails
  // sooner.
  several.source = test_image("jpeg_exif_orientation_1_landscape.jpg").string();
  several.product = test_image("jpeg_truncated_progressive.jpg").string();
  several.background = "/nonexistent/background.png";
  try {
    reference_payloads(several);
    FAIL();
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("jpeg_truncated_progressive.jpg"), std::string::npos) << error.what();
  }
}

// ------------------------------------------------------------ transport

records::Payloads payloads_of_sizes(std::initializer_list<qsizetype> sizes) {
  records::Payloads payloads;
  // Each payload is filled with its own letter, so mixed-up payloads of one size would still
  // compare unequal. The bytes are no real image, which is enough for code that counts and
  // forwards them.
  char fill = 'a';
  for (const qsizetype size : sizes) payloads.push_back({"ROLE", QByteArray(size, fill++), "image/png"});
  // front() needs at least one size in the list.
  payloads.front().role = MASTER_ROLE;
  return payloads;
}

TEST(Transport, TheLimitIsTwelveMillionBytesInTotal) {
  // Exactly 12,000,000 still goes inline. The payloads are summed, so 4,000,000 + 4,000,000 +
  // 4,000,001 is over the limit although each one is small.
  EXPECT_FALSE(uses_files_api(payloads_of_sizes({12'000'000})));
  EXPECT_FALSE(uses_files_api(payloads_of_sizes({4'000'000, 4'000'000, 4'000'000})));
  EXPECT_TRUE(uses_files_api(payloads_of_sizes({4'000'000, 4'000'000, 4'000'001})));
}

class TransportAgainstSimulator : public ::testing::Test {
protected:
  // Has to come before client, which takes the server's address while it is built.
  test::GeminiSimulator simulator;
  gemini::Client client{"test-key", simulator.base_url()};
};

TEST_F(TransportAgainstSimulator, SmallPayloadsGoInlineWithTheirLabels) {
  const records::Payloads payloads = payloads_of_sizes({100, 200});
  gemini::UploadedFiles uploads(client);
  const gemini::Content parts = reference_parts(payloads, uploads);
  // Each payload gives a label and then its data, so two payloads give four parts with the images
  // at 1 and 3.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].text, "MASTER VISUAL");
  EXPECT_EQ(parts[1].kind, gemini::Part::Kind::inline_image);
  EXPECT_EQ(parts[1].bytes, payloads[0].bytes);
  EXPECT_EQ(parts[3].kind, gemini::Part::Kind::inline_image);
  // Going inline must not touch the network, although an uploads object was handed over.
  EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(TransportAgainstSimulator, OverTheLimitEveryPayloadIsUploadedAndAllAreDeletedAfterAFailedRequest) {
  const records::Payloads payloads = payloads_of_sizes({4'000'000, 4'000'000, 4'000'001});
  std::vector<std::string> uploaded;
  {
    // The block sets the lifetime of uploads: its files are deleted when it is destroyed, so the
    // deletions can only be checked after the closing brace.
    gemini::UploadedFiles uploads(client);
    const gemini::Content parts = reference_parts(payloads, uploads);
    ASSERT_EQ(parts.size(), 6u);
    for (size_t i = 1; i < parts.size(); i += 2) EXPECT_EQ(parts[i].kind, gemini::Part::Kind::file_reference);
    // Copied out now, because uploads is gone when the names are compared.
    for (const auto& file : uploads.files()) uploaded.push_back(file.name);
    EXPECT_EQ(simulator.stored_files().size(), 3u);

    // Queued only once the uploads are through, so the refusal meets the generate request.
    simulator.queue(test::SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."));
    gemini::Content content{gemini::Part::of_text("Adapt it.")};
    content.insert(content.end(), parts.begin(), parts.end());
    EXPECT_THROW(client.generate_image("gemini-3-pro-image", content, {"1:1", "1K"}), gemini::ApiError);
  }
  EXPECT_EQ(uploaded.size(), 3u);
  // Compares the order as well as the names: files are deleted in the order they were uploaded.
  EXPECT_EQ(simulator.deleted_files(), uploaded);
  EXPECT_TRUE(simulator.stored_files().empty());
}

TEST_F(TransportAgainstSimulator, WhenTheThirdUploadFailsTheTwoEarlierOnesAreDeleted) {
  const records::Payloads payloads = payloads_of_sizes({4'000'000, 4'000'000, 4'000'001});
  // The two ordinary answers are used up by the first two uploads, so the error falls on the
  // third.
  simulator.queue(test::SimulatedAnswer::as_usual(), test::Route::upload);
  simulator.queue(test::SimulatedAnswer::as_usual(), test::Route::upload);
  simulator.queue(test::SimulatedAnswer::error(503, "UNAVAILABLE", "Service unavailable."), test::Route::upload);
  {
    gemini::UploadedFiles uploads(client);
    // reference_parts throws halfway, but the two stored files already belong to uploads, so the
    // end of the block removes them.
    EXPECT_THROW(reference_parts(payloads, uploads), gemini::ApiError);
  }
  EXPECT_EQ(simulator.uploaded_files().size(), 2u);
  EXPECT_EQ(simulator.deleted_files(), simulator.uploaded_files());
  EXPECT_TRUE(simulator.stored_files().empty());
}

// ------------------------------------------------------------ is_invalid_argument

struct InvalidArgumentCase {
  const char* name;
  // 0 marks an error without an HTTP status, where only the text can tell.
  int status;
  const char* text;
  bool expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const InvalidArgumentCase& row, std::ostream* out) { *out << row.name; }

class InvalidArgumentTest : public ::testing::TestWithParam<InvalidArgumentCase> {};

// The 400 may come from the status or, when that is 0, from the text. The word with status 500 is
// not enough, and neither is a 400 with FAILED_PRECONDITION.
TEST_P(InvalidArgumentTest, NeedsTheWordAndA400) {
  const auto& c = GetParam();
  EXPECT_EQ(is_invalid_argument(gemini::ApiError(c.status, c.text)), c.expected);
  // Without a status the same text is also tried as a plain Error, so the function cannot depend
  // on getting an ApiError.
  if (c.status == 0) {
    EXPECT_EQ(is_invalid_argument(Error(c.text)), c.expected);
  }
}

// The row name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so new rows have to keep to that.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidArgumentTest,
    ::testing::Values(
        InvalidArgumentCase{"word_and_400_in_text", 0, "400 INVALID_ARGUMENT. Request contains an invalid argument.", true},
        InvalidArgumentCase{"word_and_status_400", 400, "INVALID_ARGUMENT: unsupported file reference", true},
        InvalidArgumentCase{"word_with_status_500", 500, "INVALID_ARGUMENT somewhere", false},
        InvalidArgumentCase{"400_without_word", 400, "400 FAILED_PRECONDITION. Not available.", false}),
    [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ inline_references

records::Payloads payloads_from(const std::vector<std::string>& names) {
  records::Payloads payloads;
  for (const auto& name : names) {
    const QByteArray bytes = file_bytes(test_image(name));
    // The first payload becomes the master, and the type comes from the decoded content, not from
    // the file name.
    payloads.push_back({payloads.empty() ? MASTER_ROLE : "PRODUCT DETAIL REFERENCE", bytes,
                        imaging::mime_type(imaging::Picture::from_bytes(bytes, name).format())});
  }
  return payloads;
}

std::string sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(InlineReferences, FiveLargePhotosShrinkIntoTheirShareOfTheBudget) {
  // The two large photos exceed the 4096 box; five copies share 10,000,000
  // bytes, so each must come down to 2,000,000.
  const records::Payloads payloads =
      payloads_from({"jpeg_large_photo_5312x2988_cc0.jpg", "jpeg_large_photo_4272x2848_ccby.jpg",
                     "jpeg_exif_orientation_6_landscape.jpg", "png_rgb_trns.png", "jpeg_icc_adobe_rgb.jpg"});
  const InlineReferences prepared = inline_references(payloads);
  ASSERT_EQ(prepared.payloads.size(), 5u);
  ASSERT_EQ(prepared.audit.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& copy = prepared.payloads[i];
    // Entry i belongs to copy i: the source_ fields describe the payload as passed in, size, bytes
    // and sha256 the copy to be sent.
    const json::Json& entry = prepared.audit[i];
    EXPECT_EQ(copy.role, payloads[i].role);
    EXPECT_LE(copy.bytes.size(), 2'000'000) << i;
    const imaging::Picture picture = imaging::Picture::from_bytes(copy.bytes, "copy");
    EXPECT_LE(std::max(picture.size().width, picture.size().height), 4096) << i;
    EXPECT_FALSE(picture.has_icc_profile()) << i;
    EXPECT_EQ(entry["sha256"], sha256(copy.bytes));
    EXPECT_EQ(entry["source_sha256"], sha256(payloads[i].bytes));
    EXPECT_EQ(entry["bytes"], copy.bytes.size());
    EXPECT_EQ(entry["source_bytes"], payloads[i].bytes.size());
    EXPECT_EQ(entry["size"], json::Json::array({picture.size().width, picture.size().height}));
    EXPECT_EQ(entry["mime"], copy.mime);
  }
  // The budget, not only the box, shrank the first photo: 4096 x 2304 at
  // quality 95 and 4:4:4 is well over 2,000,000 bytes.
  const imaging::Size first = imaging::Picture::from_bytes(prepared.payloads[0].bytes, "copy").size();
  EXPECT_LT(first.width, 4096);
  // 5312 / 2988 is 1.778. Rounding to whole pixels moves the ratio a little, hence the tolerance;
  // more than that would mean the photo was stretched.
  EXPECT_NEAR(static_cast<double>(first.width) / first.height, 5312.0 / 2988.0, 0.01);

  // Orientation applied: the stored 1200 x 1800 becomes 1800 x 1200.
  EXPECT_EQ(prepared.audit[2]["source_size"], json::Json::array({1800, 1200}));
  // A tRNS colour counts as alpha, so that copy is a PNG; the rest are JPEG.
  const std::vector<std::string> mimes{"image/jpeg", "image/jpeg", "image/jpeg", "image/png", "image/jpeg"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(prepared.payloads[i].mime, mimes[i]) << i;

  // Read in the object's own order, so the order of the audit fields is pinned as well.
  std::vector<std::string> keys;
  for (const auto& [key, _] : prepared.audit[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "source_sha256", "source_size", "source_bytes", "sha256", "size",
                                            "bytes", "mime", "transport", "preparation"}));
  EXPECT_EQ(prepared.audit[0]["transport"], "inline");
  EXPECT_EQ(prepared.audit[0]["preparation"], "sRGB compatibility copy, maximum edge 4096");
}

TEST(InlineReferences, OneLargePhotoFitsTheBoxAndKeepsTheWholeBudget) {
  // A single payload has all 10,000,000 bytes to itself, so the box decides the size: 2988 * 4096
  // / 5312 = 2303.98, rounded to 2304.
  const InlineReferences prepared = inline_references(payloads_from({"jpeg_large_photo_5312x2988_cc0.jpg"}));
  const imaging::Picture copy = imaging::Picture::from_bytes(prepared.payloads[0].bytes, "copy");
  EXPECT_EQ(copy.size(), (imaging::Size{4096, 2304}));
  EXPECT_EQ(copy.format(), imaging::Format::jpeg);
  EXPECT_LE(prepared.payloads[0].bytes.size(), 10'000'000);
}

TEST(InlineReferences, AnEmbeddedProfileIsConvertedToSrgb) {
  const records::Payloads payloads = payloads_from({"jpeg_icc_display_p3.jpg"});
  const InlineReferences prepared = inline_references(payloads);
  const QImage sent = imaging::Picture::from_bytes(prepared.payloads[0].bytes, "copy").to_qimage();
  // Reading the source with its profile applied gives the same colours.
  const QImage expected = imaging::Picture::from_bytes(payloads[0].bytes, "source").to_srgb().to_qimage();
  const QImage unconverted = imaging::Picture::from_bytes(payloads[0].bytes, "source").rgb8().to_qimage();
  // Both images are read at the same coordinates below, so their sizes have to agree first.
  ASSERT_EQ(sent.size(), expected.size());
  // Adds up the red, green and blue differences at every 16th pixel in both directions, a sample
  // spread over the whole image.
  auto distance = [&](const QImage& a, const QImage& b) {
    long long total = 0;
    for (int y = 0; y < a.height(); y += 16)
      for (int x = 0; x < a.width(); x += 16) {
        const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
        total += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
      }
    return total;
  };
  // JPEG loss rules out an exact match, so the check is relative: the copy must be more than four
  // times nearer to the converted colours than to the raw ones. Without a conversion the right
  // side would be close to zero and the check would fail.
  EXPECT_LT(distance(sent, expected), distance(sent, unconverted) / 4);
}

TEST(InlineReferences, AlphaTravelsAsPngAndTheInputIsNotChanged) {
  const records::Payloads payloads = payloads_from({"png_icc_srgb_rgba.png", "webp_lossy_alpha.webp"});
  const records::Payloads copy_of_input = payloads;
  const InlineReferences prepared = inline_references(payloads);
  for (const auto& copy : prepared.payloads) {
    // JPEG has no alpha channel, so the lossy WebP has to become a PNG too.
    EXPECT_EQ(copy.mime, "image/png");
    EXPECT_TRUE(imaging::Picture::from_bytes(copy.bytes, "copy").has_alpha());
  }
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payloads[i].bytes, copy_of_input[i].bytes);
}

}  // namespace
}  // namespace tovra::image_transport
