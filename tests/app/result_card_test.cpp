/*
 * Drives a result card through its states, ready, complete, failed, working and busy, and reads
 * back its labels, properties, picture and signals. Records are built as small JSON objects that
 * point at real image files written once for the suite, since the card measures and decodes what a
 * record names. The picture is decoded on another thread, so tests that need it wait for it first,
 * while text and state can be read right after a record is set.
 */
#include "widgets/result_card.h"

#include "errors.h"
#include "imaging/imaging.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"
#include "widgets/image_well.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>

using tovra::app::widgets::ResultCard;
using tovra::records::ResultRecord;
namespace imaging = tovra::imaging;
namespace records = tovra::records;
namespace test = tovra::test;

namespace {

// The images are shared by all tests of the suite and only read by them, which saves encoding
// large PNGs again for each test.
class Card : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Imaging has to be initialised before the first picture is made below.
    imaging::initialise(nullptr);
    folder = std::make_unique<test::TempFolder>();
    // The sizes differ from the ones most cards are constructed with, so a test can tell a
    // measured size from a requested one.
    result = write(*folder / "16x9_en_1_native.png", {5504, 3072});
    candidate = write(*folder / "Details" / "4x5_en_2_native.png", {928, 1152});
  }
  static void TearDownTestSuite() { folder.reset(); }

  static std::string write(const std::filesystem::path& path, imaging::Size size) {
    // The parent folder is created first because the candidate lies in a "Details" subfolder that
    // does not exist yet.
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, imaging::Picture::solid(size, 90, 140, 200).png(1).toStdString());
    return path.string();
  }

  // Reads the colour the label's own palette gives its text. QColor::name returns lower-case hex,
  // so it is raised to match the expected values.
  static QString colour_of(QLabel* label) { return label->palette().color(label->foregroundRole()).name().toUpper(); }

  static inline std::unique_ptr<test::TempFolder> folder;
  static inline std::string result, candidate;
};

// Format and language are fixed at 16:9 and en, even where a test hands the record to a 4:5 card.
// The one warning is wrapped in a list, and the same file serves as result and preview.
ResultRecord complete(const std::string& path, std::string_view workflow, std::string_view warning) {
  return {{"format", "16:9"}, {"language", "en"},     {"workflow", workflow}, {"status", "complete"},
          {"path", path},     {"preview_path", path}, {"warnings", {warning}}};
}

// The result path is empty, as a failure has no approved file; a preview path is given only when
// there is a candidate to inspect.
ResultRecord failed(std::string_view kind, const std::string& error, const std::string& preview_path = "") {
  return {{"format", "4:5"},      {"language", "en"}, {"status", "failed"},          {"error", error},
          {"failure_kind", kind}, {"path", ""},       {"preview_path", preview_path}};
}

// The preview is decoded off the GUI thread: waits for it to land and says
// whether it shows a picture.
[[nodiscard]] bool shown(const ResultCard& card) {
  // The wait comes first: until decoding ends, a null pixmap could simply mean that the picture
  // has not arrived. A timeout counts as not shown.
  return QTest::qWaitFor([&] { return !card.preview->decoding(); }) && !card.preview->pixmap.isNull();
}

QLabel* badge(const ResultCard& card) { return card.findChild<QLabel*>(QStringLiteral("badge")); }

}  // namespace

TEST_F(Card, StartsReadyToCreateWithItsRequestedSize) {
  // The format "custom" with language "en" reads "Custom" and "Original": English is the master's
  // own language here, not a translation.
  ResultCard card("custom", "en", {1080, 1350});
  EXPECT_EQ(card.objectName(), QStringLiteral("resultCard"));
  EXPECT_EQ(card.minimumWidth(), 230);
  EXPECT_EQ(badge(card)->text(), QStringLiteral("Custom"));
  EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("cardTitle"))->text(), QStringLiteral("Original"));
  // Before any record the size is the requested one, with separators for thousands.
  EXPECT_EQ(card.dimensions->text(), QStringLiteral("1,080 × 1,350 px"));
  EXPECT_EQ(card.instruction->accessibleName(), QStringLiteral("Revision direction for custom Original"));
  EXPECT_EQ(card.accessibleName(), QStringLiteral("Custom · Original"));
  EXPECT_EQ(card.instruction->placeholderText(), QStringLiteral("What would you like to change?"));
  EXPECT_EQ(card.instruction->maxLength(), 6000);
  // There is nothing to revise yet, so the instruction field stays disabled until a complete
  // record arrives.
  EXPECT_FALSE(card.instruction->isEnabled());
  EXPECT_EQ(card.state->text(), QStringLiteral("Ready to create"));
  // An unset property, not an empty string, marks a card that has had neither a record nor an
  // activity.
  EXPECT_FALSE(card.state->property("state").isValid());
  EXPECT_EQ(card.action->text(), QStringLiteral("Generate variant"));
  EXPECT_TRUE(card.details->isHidden());
  EXPECT_EQ(card.details->objectName(), QStringLiteral("detailsButton"));
  EXPECT_TRUE(card.record.is_object() && card.record.empty());
  // Dropping files is switched off on a result's picture.
  EXPECT_FALSE(card.preview->drop);

  ResultCard ratio("16:9", "zh-CN", {5504, 3072});
  EXPECT_EQ(badge(ratio)->text(), QStringLiteral("16:9"));
  EXPECT_EQ(ratio.instruction->accessibleName(), QStringLiteral("Revision direction for 16:9 Chinese · Simplified"));
  EXPECT_EQ(ratio.accessibleName(), QStringLiteral("16:9 · Chinese · Simplified"));
}

TEST_F(Card, CompleteResultShowsItsOwnSizeAndOpensIt) {
  ResultCard card("16:9", "en", {1920, 1080});
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  card.set_record(complete(result, records::WORKFLOW_FULL_VISUAL, records::AI_GENERATED_WARNING));
  // The card was asked for 1920 × 1080, but the size shown is that of the file, 5504 × 3072.
  EXPECT_EQ(card.dimensions->text(), QStringLiteral("5,504 × 3,072 px"));
  EXPECT_EQ(card.state->text(), QStringLiteral("Ready · review before use"));
  EXPECT_EQ(card.state->property("state").toString(), QStringLiteral("complete"));
  EXPECT_EQ(colour_of(card.state), QStringLiteral("#A5C7A6"));
  // On a complete record the state line's tool tip carries the warning instead of an error.
  EXPECT_EQ(card.state->toolTip(), QString::fromUtf8(records::AI_GENERATED_WARNING.data()));
  EXPECT_EQ(card.action->text(), QStringLiteral("Regenerate"));
  EXPECT_EQ(card.preview->toolTip(), QStringLiteral("Click to open the full-size result"));
  ASSERT_TRUE(shown(card));
  EXPECT_TRUE(card.instruction->isEnabled());

  QSignalSpy opened(&card, &ResultCard::opened);
  QTest::mouseClick(card.preview, Qt::LeftButton);
  // The count is asserted before the first signal is read, since reading from an empty spy would
  // be invalid.
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.first().first().toString(), QString::fromStdString(result));
}

TEST_F(Card, CopiedAndReusedResultsSayNoCallWasMade) {
  const struct {
    std::string_view workflow, warning;
    const char* state;
  } cases[] = {
      {records::WORKFLOW_ORIGINAL_COPY, records::ORIGINAL_COPY_WARNING, "Original copied · no API call"},
      {records::WORKFLOW_LAYOUT_REUSED, records::AI_GENERATED_WARNING, "Approved layout reused · no image call"},
      {records::WORKFLOW_TEXT_LOCALIZATION, records::AI_GENERATED_WARNING, "Ready · review before use"},
  };
  for (const auto& each : cases) {
    ResultCard card("4:5", "en", {928, 1152});
    card.set_record(complete(candidate, each.workflow, each.warning));
    EXPECT_EQ(card.state->text(), QString::fromUtf8(each.state));
    EXPECT_EQ(card.state->toolTip().toStdString(), each.warning);
    EXPECT_TRUE(card.details->isHidden());
  }
}

TEST_F(Card, BlockedWithoutCandidateClearsThePictureAndOffersDetails) {
  ResultCard card("4:5", "ms", {928, 1152});
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  // A complete record first gives the card a picture and a measured size, so the next record has
  // something to clear and something to keep.
  card.set_record(complete(result, records::WORKFLOW_FULL_VISUAL, records::AI_GENERATED_WARNING));
  const std::string error = "No approved 4:5 layout to localize from.";
  card.set_record(failed(records::FAILURE_BLOCKED, error));
  EXPECT_TRUE(card.preview->pixmap.isNull());
  EXPECT_EQ(card.state->text(), QStringLiteral("Waiting for approved layout"));
  EXPECT_EQ(card.state->property("state").toString(), QStringLiteral("failed"));
  EXPECT_EQ(colour_of(card.state), QStringLiteral("#F1A079"));
  EXPECT_EQ(card.action->text(), QStringLiteral("Retry format"));
  EXPECT_EQ(card.preview->toolTip(), QStringLiteral("Click for failure details"));
  // Without a candidate there is nothing to measure, so the last measured size stays instead of
  // falling back to the requested 928 × 1,152.
  EXPECT_EQ(card.dimensions->text(), QStringLiteral("5,504 × 3,072 px")) << "kept without a candidate";
  EXPECT_FALSE(card.details->isHidden());

  QSignalSpy details(&card, &ResultCard::details_requested);
  // With no picture to open, a click on the preview asks for details just as the button does. Both
  // emit the same signal with the same error, so two are expected.
  QTest::mouseClick(card.preview, Qt::LeftButton);
  QTest::mouseClick(card.details, Qt::LeftButton);
  ASSERT_EQ(details.size(), 2);
  EXPECT_EQ(details.at(0).first().toString().toStdString(), error);
  EXPECT_EQ(details.at(1).first().toString().toStdString(), error);
}

TEST_F(Card, RejectedCandidateIsShownMeasuredAndOpened) {
  ResultCard card("4:5", "en", {1080, 1350});
  // Here the failure comes with a candidate, which changes three things: the picture is shown, the
  // size is measured from it, and a click opens it instead of the error.
  card.set_record(failed(records::FAILURE_QUALITY_REJECTED, "The review rejected the candidate.", candidate));
  ASSERT_TRUE(shown(card));
  EXPECT_EQ(card.state->text(), QStringLiteral("Rejected by quality review · unapproved"));
  EXPECT_EQ(card.dimensions->text(), QStringLiteral("928 × 1,152 px"));
  EXPECT_EQ(card.preview->toolTip(), QStringLiteral("Unapproved candidate · click to inspect"));
  EXPECT_EQ(card.action->text(), QStringLiteral("Retry variant"));
  QSignalSpy opened(&card, &ResultCard::opened);
  card.open_preview();
  ASSERT_EQ(opened.size(), 1);
  // The result path is empty in this record, so the path opened must be the preview's.
  EXPECT_EQ(opened.first().first().toString().toStdString(), candidate);

  // A candidate that has gone is not shown.
  card.set_record(failed(records::FAILURE_QUALITY_REJECTED, "Rejected.", (*folder / "gone.png").string()));
  // A preview path alone is not enough. When its file is missing the earlier picture goes too, and
  // the tool tip returns to the failure details.
  EXPECT_TRUE(card.preview->pixmap.isNull());
  EXPECT_EQ(card.preview->toolTip(), QStringLiteral("Click for failure details"));
}

TEST_F(Card, EachFailureKindHasItsStateLine) {
  // The kinds are spelled out as strings instead of using the constants, so a changed stored value
  // would show up here. An empty kind reads the same as "local_error".
  const std::pair<const char*, const char*> cases[] = {
      {"quality_rejected", "Rejected by quality review · unapproved"},
      {"invalid_output", "Invalid output · unapproved"},
      {"blocked", "Waiting for approved layout"},
      {"api_error", "API error · see details"},
      {"review_error", "Review unavailable · unapproved"},
      {"cancelled", "Stopped · candidate unapproved"},
      {"local_error", "Needs attention · see details"},
      {"", "Needs attention · see details"},
  };
  for (const auto& [kind, text] : cases) {
    ResultCard card("1:1", "en", {1024, 1024});
    card.set_record(failed(kind, "It failed."));
    EXPECT_EQ(card.state->text(), QString::fromUtf8(text)) << kind;
    // Only a blocked card offers to retry the format. The kind is made a std::string because
    // comparing two C strings with == compares addresses.
    EXPECT_EQ(card.action->text(),
              std::string(kind) == "blocked" ? QStringLiteral("Retry format") : QStringLiteral("Retry variant"));
  }
  // A record that says nothing is a failure that needs attention.
  ResultCard card("1:1", "en", {1024, 1024});
  // Without status, error or paths the card counts as failed, but there is nothing to explain:
  // details stay hidden and the tool tip is empty.
  card.set_record(ResultRecord{{"format", "1:1"}, {"language", "en"}});
  EXPECT_EQ(card.state->text(), QStringLiteral("Needs attention · see details"));
  EXPECT_EQ(card.preview->toolTip(), QStringLiteral("No generated result yet"));
  EXPECT_EQ(card.state->property("state").toString(), QStringLiteral("failed"));
  EXPECT_TRUE(card.details->isHidden());
  EXPECT_TRUE(card.state->toolTip().isEmpty());
  QSignalSpy opened(&card, &ResultCard::opened);
  QSignalSpy details(&card, &ResultCard::details_requested);
  card.open_preview();
  // Both counts are added so that one check proves that neither signal was sent: there is no
  // picture to open and no error to show.
  EXPECT_EQ(opened.size() + details.size(), 0);
}

TEST_F(Card, ActivityShowsInTheStateLineAndOptionallyOverThePicture) {
  ResultCard card("16:9", "en", {1920, 1080});
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  // False keeps the text off the picture, so the overlay stays empty and its timer idle; the next
  // call leaves the argument out and gets both.
  card.set_activity(QStringLiteral("Queued"), false);
  EXPECT_EQ(card.state->text(), QStringLiteral("Queued"));
  EXPECT_EQ(card.state->property("state").toString(), QStringLiteral("working"));
  EXPECT_EQ(colour_of(card.state), QStringLiteral("#F4BE9E"));
  EXPECT_TRUE(card.preview->activity.isEmpty());
  EXPECT_FALSE(card.preview->timer.isActive());
  card.set_activity(QStringLiteral("Generating · attempt 1 of 3"));
  EXPECT_EQ(card.preview->activity, QStringLiteral("Generating · attempt 1 of 3"));
  EXPECT_TRUE(card.preview->timer.isActive());
  // A record ends the activity: the overlay is emptied without a separate call to clear it.
  card.set_record(failed(records::FAILURE_API_ERROR, "Quota exceeded."));
  EXPECT_TRUE(card.preview->activity.isEmpty());
}

TEST_F(Card, ErrorsInToolTipsGoThroughTheRedaction) {
  const QString key = QStringLiteral("AIzaSyStoredKey123");
  ResultCard card("16:9", "en", {1920, 1080});
  // The redaction must be set before the record, because the tool tip text is produced when the
  // record is applied.
  card.set_redaction([key](const QString& text) { return QString(text).replace(key, QStringLiteral("[redacted]")); });
  const std::string error = "Request failed for key " + key.toStdString() + ".";
  card.set_record(failed(records::FAILURE_API_ERROR, error));
  EXPECT_EQ(card.state->toolTip(), QStringLiteral("Request failed for key [redacted]."));
  QSignalSpy details(&card, &ResultCard::details_requested);
  card.open_preview();
  ASSERT_EQ(details.size(), 1);
  EXPECT_EQ(details.first().first().toString().toStdString(), error) << "the window redacts the details itself";

  // A failed retry keeps the earlier result, its look and its state.
  card.set_record(complete(result, records::WORKFLOW_FULL_VISUAL, records::AI_GENERATED_WARNING));
  // Called on a complete record, this adds an error without replacing the result. The line's text
  // changes, but its state property remains "complete" and the button still says "Regenerate".
  card.keep_previous(QStringLiteral("Retry failed with ") + key);
  EXPECT_EQ(card.state->text(), QStringLiteral("Previous result kept · retry failed"));
  EXPECT_EQ(card.state->toolTip(), QStringLiteral("Retry failed with [redacted]"));
  // The error is kept unredacted on the card; only its tool tip goes through the redaction.
  EXPECT_EQ(card.error, QStringLiteral("Retry failed with ") + key);
  EXPECT_FALSE(card.details->isHidden());
  EXPECT_EQ(card.state->property("state").toString(), QStringLiteral("complete"));
  EXPECT_EQ(card.action->text(), QStringLiteral("Regenerate"));
  ASSERT_TRUE(shown(card));
  // An empty error withdraws the failure, and with it the details button.
  card.keep_previous(QString());
  EXPECT_TRUE(card.details->isHidden());
}

TEST_F(Card, UndecodableResultFailsAfterTheRecordIsStored) {
  ResultCard card("16:9", "en", {1920, 1080});
  const ResultRecord broken = complete(test::test_image("png_corrupt_signature.png").string(), records::WORKFLOW_FULL_VISUAL,
                                       records::AI_GENERATED_WARNING);
  // The throw comes straight from the call, although the picture itself is decoded on another
  // thread. A caller must therefore be ready for an error here.
  EXPECT_THROW(card.set_record(broken), tovra::Error);
  // The record is already in place when the error is thrown, whereas the size was not updated and
  // is still the requested one.
  EXPECT_EQ(card.record, broken);
  EXPECT_EQ(card.dimensions->text(), QStringLiteral("1,920 × 1,080 px"));
}

TEST_F(Card, BusyCardTakesNoRequests) {
  ResultCard card("16:9", "en", {1920, 1080});
  QSignalSpy requested(&card, &ResultCard::requested);
  card.action->click();
  ASSERT_EQ(requested.size(), 1);
  // The signal carries the card itself, so a receiver serving several cards can tell which one
  // asked.
  EXPECT_EQ(requested.first().first().value<ResultCard*>(), &card);
  card.set_busy(true);
  EXPECT_FALSE(card.action->isEnabled());
  EXPECT_FALSE(card.instruction->isEnabled());
  // This card has no result yet, but leaving the busy state enables the instruction field along
  // with the button, unlike the fresh card that starts with it disabled.
  card.set_busy(false);
  EXPECT_TRUE(card.action->isEnabled());
  EXPECT_TRUE(card.instruction->isEnabled());
}
