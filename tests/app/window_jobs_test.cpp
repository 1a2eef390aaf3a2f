// Whole batches, revisions and the copy workflow from the real window,
// against the local protocol simulator.
#include "window_fixture.h"

#include "client_decisions.h"
#include "controls/controls.h"
#include "proof.h"
#include "dialogs/translations_dialog.h"
#include "support/campaign.h"
#include "support/gemini_simulator.h"
#include "widgets/image_well.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextEdit>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>
#include <functional>

namespace tovra::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const std::string KEY = "test-key-9f2c71";

// Each test starts with a stored key and an open window whose requests go to the simulator.
// Answers queued in the simulator are used in the order the requests arrive; once the queue is
// empty it answers by itself, so a test scripts only the requests it cares about.
class Jobs : public WindowTest {
protected:
  GeminiSimulator simulator;
  // Declared after the simulator because it is initialised from the simulator's address. Members
  // are destroyed in reverse, so the override ends before the simulator does.
  ScopedBaseUrl base_url{simulator.base_url()};

  void SetUp() override {
    WindowTest::SetUp();
    // The key is stored before the window opens, so it is there whenever the window first looks
    // for it.
    store.entries["gemini"] = KEY;
    open_window();
  }

  /// Opens a project of the 3:2 test master at 1K with approved copy in
  /// Bahasa Melayu and Simplified Chinese, for `ratios` and `languages`.
  void open_campaign(const std::vector<std::string>& ratios, const std::vector<std::string>& languages) {
    core::Project project;
    project.source = test_image("jpeg_exif_orientation_1_landscape.jpg").string();
    project.regions = {approved_headline()};
    project.translations_approved = true;
    // No quality retries keeps the number of requests small and predictable, which matters to
    // tests that queue answers by position.
    project.export_settings = Json{{"ratios", ratios},
                                   {"languages", languages},
                                   {"quality", "1K"},
                                   {"quality_retries", 0},
                                   {"output", (dir / "outputs").string()}};
    // The counter gives each call its own file, campaign1 then campaign2, so a second project in
    // one test doesn't overwrite the first.
    const fs::path path = dir / ("campaign" + std::to_string(++projects) + ".tovraadapt.json");
    project.save(path);
    file_answers = {QString::fromStdString(path.string())};
    // Answers a question about unsaved changes, should opening the project raise one.
    notice_answers = {QMessageBox::Discard};
    window->open_project();
    // The question may not have been asked. A leftover Discard would then answer the next,
    // unrelated notice.
    notice_answers.clear();
    ASSERT_EQ(window->live_project().regions.size(), 1u);
  }

  // Searches the whole widget tree for an exact caption and returns null when none matches, so a
  // changed caption has to be changed in the tests too.
  QPushButton* frame_button(const QString& caption) const {
    for (QPushButton* button : window->findChildren<QPushButton*>())
      if (button->text() == caption) return button;
    return nullptr;
  }

  // Returns as soon as the job has started, not when it ends. Follow it with wait_idle, or with a
  // wait for the state the test wants to catch.
  void generate() { frame_button(QStringLiteral("Generate adaptations"))->click(); }

  QString state_of(const std::string& format, const std::string& language) const {
    return card(format, language)->state->text();
  }

  /// Every file below `folder`, read whole.
  static std::string everything_below(const fs::path& folder) {
    // Contents are joined without file names or separators. That is enough to search for a secret
    // or to compare a folder before and after, but not to tell which file differs.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) all += read_file(entry.path());
    return all;
  }

  int projects = 0;
};

TEST_F(Jobs, ABatchRunsFromTheWindowAndLeavesItsRunFolder) {
  open_campaign({"1:1", "16:9"}, {"en", "ms"});
  // Two ratios times two languages gives four cards, present before anything is generated.
  ASSERT_EQ(window->gallery_view().cards.size(), 4u);
  generate();
  // No events are processed between the click and this check, so the job must be marked as running
  // by the click itself.
  ASSERT_TRUE(window->is_busy());
  EXPECT_EQ(state_of("16:9", "ms"), QStringLiteral("Queued"));
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("sidebar"))->isEnabled());
  EXPECT_FALSE(frame_button(QStringLiteral("Generate adaptations"))->isEnabled());
  EXPECT_TRUE(frame_button(QStringLiteral("Stop after current step"))->isVisible());

  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status(), QStringLiteral("Batch finished · 4 ready · 0 rejected · 0 waiting for layout · 0 errors. Open "
                                     "Output folder for images and review details."));
  for (const auto& [identity, each] : window->gallery_view().cards) {
    EXPECT_EQ(each->state->text(), QStringLiteral("Ready · review before use")) << identity.format;
    EXPECT_EQ(each->action->text(), QStringLiteral("Regenerate"));
    EXPECT_TRUE(each->action->isEnabled());
  }
  const fs::path run = window->gallery_view().last_run.toStdString();
  // The expected folder is resolved first, because a temporary folder may be reached through a
  // symbolic link and the two spellings would then differ.
  EXPECT_EQ(run.parent_path(), fs::weakly_canonical(dir / "outputs"));
  EXPECT_TRUE(fs::exists(run / "Details" / "manifest.json"));
  EXPECT_FALSE(frame_button(QStringLiteral("Stop after current step"))->isVisible());
  EXPECT_TRUE(frame_button(QStringLiteral("Generate adaptations"))->isEnabled());

  // The key reaches the service and nothing else.
  EXPECT_EQ(simulator.generate_requests().front().header("x-goog-api-key"), KEY);
  // Reads the run folder as raw bytes, so the key would be found in any file there, whether it is
  // JSON, text or an image's metadata stored uncompressed.
  EXPECT_EQ(everything_below(run).find(KEY), std::string::npos);
  // The chosen name has no extension; the file is then read as saved.tovraadapt.json, so this also
  // covers the suffix being added.
  file_answers = {QString::fromStdString((dir / "saved").string())};
  ASSERT_TRUE(window->save_project());
  EXPECT_EQ(read_file(dir / "saved.tovraadapt.json").find(KEY), std::string::npos);
}

TEST_F(Jobs, OnlyTheCardsInViewDecodeTheirPreviews) {
  // A small fixed size makes sure that some of the six cards lie outside the visible part of the
  // gallery.
  window->resize(1040, 720);
  open_campaign({"1:1", "16:9", "4:5"}, {"en", "ms"});
  generate();
  ASSERT_TRUE(wait_idle());
  // Lets pending layout and paint events run first, since the visible regions below depend on
  // them.
  QCoreApplication::processEvents();
  app::widgets::ResultCard* out_of_view = nullptr;
  for (const auto& [identity, each] : window->gallery_view().cards) {
    // An empty visible region means the card is scrolled out of view. Its preview must still be
    // pending, with no pixmap yet, while the cards in view receive theirs.
    if (each->preview->visibleRegion().isEmpty()) {
      EXPECT_TRUE(each->preview->decoding()) << identity.format << " " << identity.language;
      EXPECT_TRUE(each->preview->pixmap.isNull());
      out_of_view = each;
    } else {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !each->preview->pixmap.isNull(); }))
          << identity.format << " " << identity.language;
    }
  }
  ASSERT_NE(out_of_view, nullptr) << "every card fits the window: the test shows nothing";
  // Scrolling is the only thing that changes here, so the pixmap that arrives next shows that
  // coming into view sets off the decoding.
  window->findChild<QScrollArea*>(QStringLiteral("galleryScroll"))->ensureWidgetVisible(out_of_view);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !out_of_view->preview->pixmap.isNull(); }));

  // A change of selection keeps the cards it leaves, with their previews and
  // typed directions, and places the new ones in order among them.
  app::widgets::ResultCard* square = card("1:1", "en");
  ASSERT_FALSE(square->preview->pixmap.isNull());
  // Qt's cache key identifies a pixmap's contents. The same key later on shows that the card kept
  // its pixmap and didn't decode the file again.
  const qint64 shown = square->preview->pixmap.cacheKey();
  square->instruction->setText(QStringLiteral("Warmer light"));
  // Adds a third language to the three ratios, so six cards become nine: three new ones, each
  // beside the others of its format.
  window->inputs_view().languages[2].second->setChecked(true);
  ASSERT_EQ(window->gallery_view().cards.size(), 9u);
  EXPECT_EQ(card("1:1", "en"), square);
  EXPECT_EQ(square->instruction->text(), QStringLiteral("Warmer light"));
  EXPECT_EQ(square->preview->pixmap.cacheKey(), shown);
  EXPECT_EQ(state_of("1:1", "zh-CN"), QStringLiteral("Ready to create"));
  const QLayout* layout = square->parentWidget()->layout();
  // The 1:1 format already has two cards, at 0 and 1, so its new one belongs at 2 and not at the
  // end of the gallery.
  EXPECT_EQ(layout->indexOf(card("1:1", "zh-CN")), 2);
  ASSERT_EQ(layout->count(), 9);
  // The gallery keeps its cards both in a list and in the layout. They must agree at each
  // position, or the order on screen would differ from the order the window works with.
  for (int index = 0; index < 9; ++index)
    EXPECT_EQ(layout->itemAt(index)->widget(), window->gallery_view().cards[static_cast<std::size_t>(index)].second);
}

TEST_F(Jobs, TheCostIsForecastAsTheSelectionChangesAndReportedAfterTheBatch) {
  // Matches on the start of the accessible name because the name also carries the amount, which
  // changes during the test.
  const auto labelled = [&](const QString& name) -> QLabel* {
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->accessibleName().startsWith(name)) return label;
    return nullptr;
  };
  // What a screen reader hears: the caption and the amount.
  const auto heard = [](QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
  };
  QLabel* estimate = labelled(QStringLiteral("Estimated cost"));
  QLabel* spent = labelled(QStringLiteral("Batch cost"));
  ASSERT_TRUE(estimate && spent);
  EXPECT_FALSE(spent->isVisible());

  // Read where the batch is started, without scrolling, at the smallest
  // window size.
  window->resize(1040, 720);
  QPushButton* start = frame_button(QStringLiteral("Generate adaptations"));
  // A resize may take effect only later, and the positions compared below mean nothing until the
  // window has its new size.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(1040, 720); }));
  QCoreApplication::processEvents();
  // Both rectangles are converted to window coordinates. Their own positions are relative to their
  // parents and couldn't be compared if those differ.
  const QRect shown(estimate->mapTo(window.get(), QPoint(0, 0)), estimate->size());
  const QRect button(start->mapTo(window.get(), QPoint(0, 0)), start->size());
  EXPECT_TRUE(estimate->isVisible());
  EXPECT_TRUE(window->rect().contains(shown)) << shown.x() << "," << shown.y();
  // The estimate ends left of the button and its vertical centre lies within the button's height,
  // which puts the two on one row without requiring equal heights.
  EXPECT_LE(shown.right(), button.left());
  EXPECT_GE(shown.center().y(), button.top());
  EXPECT_LE(shown.center().y(), button.bottom());

  open_campaign({"1:1"}, {"en"});
  // Polls the label, since the new forecast need not be there when a setting's setter returns. The
  // callers test for beginnings or fragments of the text and so don't depend on exact cents.
  const auto settles = [&](const std::function<bool(const QString&)>& test) {
    return QTest::qWaitFor([&] { return test(estimate->text()); }, 60000);
  };
  // No corrections: the expected cost is all it can cost.
  ASSERT_TRUE(settles([](const QString& text) { return text.startsWith(QStringLiteral("About $0.1")); }))
      << estimate->text().toStdString();
  EXPECT_FALSE(estimate->text().contains(QStringLiteral("up to")));
  // The third entry allows corrections, so the highest possible cost parts from the expected one
  // and the label gains its second amount.
  window->inputs_view().corrections->setCurrentIndex(2);
  ASSERT_TRUE(settles([](const QString& text) { return text.contains(QStringLiteral(" · up to $0.4")); }))
      << estimate->text().toStdString();
  window->inputs_view().quality->setCurrentText(QStringLiteral("4K"));
  ASSERT_TRUE(settles([](const QString& text) { return text.startsWith(QStringLiteral("About $0.2")); }))
      << estimate->text().toStdString();
  // Checks requests of every kind, not only generation: the forecast must be worked out without
  // contacting the service.
  EXPECT_TRUE(simulator.requests().empty());
  EXPECT_EQ(heard(estimate), QStringLiteral("Estimated cost: ") + estimate->text());
  EXPECT_TRUE(heard(estimate).contains(QStringLiteral("up to $"))) << heard(estimate).toStdString();

  // Back to 1K, so that the cost reported after the batch starts with the same $0.1 as the first
  // forecast.
  window->inputs_view().quality->setCurrentText(QStringLiteral("1K"));
  // Three answers in the order the batch asks: the analysis of the source, the image, and the
  // quality review. Corrections are still allowed here, but the review finds the image faithful,
  // so none is spent.
  simulator.queue(SimulatedAnswer::json_text(
      R"({"visual_style": "Photograph", "elements": [], "composition_notes": "", "uncertainties": []})"));
  simulator.queue(SimulatedAnswer::image());
  simulator.queue(SimulatedAnswer::json_text(R"({"faithful": true, "issues": []})"));
  generate();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(spent->isVisible());
  EXPECT_TRUE(spent->text().startsWith(QStringLiteral("This batch cost $0.1"))) << spent->text().toStdString();
  EXPECT_EQ(heard(spent), QStringLiteral("Batch cost: ") + spent->text());
  // Beside the status line, which keeps its own words.
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 1 ready"))) << status().toStdString();
  // The status line is found by its current text, which differs from the cost label's own text.
  const QLabel* line = nullptr;
  for (QLabel* label : window->findChildren<QLabel*>())
    if (label->text() == status()) line = label;
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(spent->parentWidget(), line->parentWidget());
  // The tops of the two labels may differ by less than one line's height, which allows for
  // different fonts or margins but not for a second row.
  EXPECT_LT(std::abs(spent->mapTo(window.get(), QPoint(0, 0)).y() - line->mapTo(window.get(), QPoint(0, 0)).y()),
            line->height());

}

TEST_F(Jobs, TheInternalLayoutAnimatesEveryCardWaitingForIt) {
  // English isn't selected, so neither language has a finished layout to start from and one is
  // made internally for both.
  open_campaign({"9:16"}, {"ms", "zh-CN"});
  simulator.queue(SimulatedAnswer::as_usual());                 // the preservation brief
  simulator.queue(SimulatedAnswer::as_usual().after(1500ms));  // the layout both languages wait for
  generate();
  // The delay of 1.5 seconds keeps this state on screen long enough for the polling to see it on
  // both cards at the same moment.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return state_of("9:16", "ms") == QStringLiteral("Preparing layout…") &&
           state_of("9:16", "zh-CN") == QStringLiteral("Preparing layout…");
  }));
  EXPECT_FALSE(card("9:16", "ms")->preview->activity.isEmpty());
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 2 ready")));
  EXPECT_EQ(window->gallery_view().results.size(), 2u) << "the internal layout is never a card's result";
}

TEST_F(Jobs, LocalizationsRunningAtOnceEachAnimateTheirOwnCard) {
  // Set before the project is opened. The value belongs to the application and not to the project,
  // so opening the campaign leaves it at 2.
  for (QSpinBox* box : window->findChildren<QSpinBox*>())
    if (box->accessibleName() == QStringLiteral("Requests at once")) box->setValue(2);
  open_campaign({"9:16"}, {"ms", "zh-CN"});
  // Slows each image, so that two requests sent together overlap for long enough to be observed.
  simulator.set_image_delay(1500ms);
  generate();
  // Once the internal layout is accepted, both translations are drawn at once.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return state_of("9:16", "ms") == QStringLiteral("Generating…") &&
               state_of("9:16", "zh-CN") == QStringLiteral("Generating…");
      },
      120000))
      << "the two localizations never animated together";
  EXPECT_FALSE(card("9:16", "ms")->preview->activity.isEmpty());
  EXPECT_FALSE(card("9:16", "zh-CN")->preview->activity.isEmpty());
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 2 ready"))) << status().toStdString();
  // The cards could show the same state without requests overlapping. The simulator's own peak
  // confirms that two images were really in progress at once, and not more.
  EXPECT_EQ(simulator.most_images_at_once(), 2);
}

TEST_F(Jobs, StopEndsAfterTheCurrentRequestAndMarksTheRest) {
  open_campaign({"1:1", "16:9"}, {"en"});
  simulator.queue(SimulatedAnswer::as_usual());
  // The first answer goes to the preparing request; this one holds the 1:1 image back for 1.5
  // seconds, which leaves time to press Stop while it is being made.
  simulator.queue(SimulatedAnswer::as_usual().after(1500ms));
  generate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_of("1:1", "en") == QStringLiteral("Generating…"); }));
  QPushButton* stop = frame_button(QStringLiteral("Stop after current step"));
  stop->click();
  // One press is enough, and the button stays off so that the request to stop can't be repeated.
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Stopping after the current request/work item.")));

  // Closing meanwhile is refused and only asks the job to stop.
  QCloseEvent close;
  // sendEvent delivers the event before it returns, so the answer can be read at once. A close
  // event starts out accepted, so a false value here means the window refused it.
  QCoreApplication::sendEvent(window.get(), &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_EQ(status(),
            QStringLiteral("Stopping safely. Wait for the current request to finish, then close Tovra Vorid."));

  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Stopped · "))) << status().toStdString();
  // The second format had not been started when the stop came, so it is marked for a retry and not
  // as an error.
  EXPECT_EQ(state_of("16:9", "en"), QStringLiteral("Stopped · ready to retry"));
  // The outcome of the interrupted format depends on timing, so the test requires only that its
  // card no longer shows work in progress.
  EXPECT_NE(state_of("1:1", "en"), QStringLiteral("Generating…"));
}

TEST_F(Jobs, AStoppedBatchResumesWithResumeAndAnyRunFromTheFileMenu) {
  open_campaign({"1:1", "16:9"}, {"en"});
  simulator.queue(SimulatedAnswer::as_usual());
  simulator.queue(SimulatedAnswer::as_usual().after(1500ms));
  generate();
  // Waits until the 1:1 image is being made, so the stop reaches the batch after its preparation
  // but before any variant is finished.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_of("1:1", "en") == QStringLiteral("Generating…"); }));
  frame_button(QStringLiteral("Stop after current step"))->click();
  ASSERT_TRUE(wait_idle());

  // The resume is planned and priced before it is offered.
  QPushButton* resume = frame_button(QStringLiteral("Resume"));
  ASSERT_NE(resume, nullptr);
  // The button appears only some time after the batch has ended, because the plan has to be ready
  // first; hence a wait of its own after wait_idle.
  ASSERT_TRUE(QTest::qWaitFor([&] { return resume->isVisible(); }, 60000)) << status().toStdString();
  EXPECT_EQ(resume->accessibleName(), QStringLiteral("Resume"));
  EXPECT_FALSE(resume->accessibleDescription().isEmpty());
  // The stop came during the first layout's request: whether its image was
  // saved in time (and is judged again) or not, nothing was finished.
  EXPECT_TRUE(status().contains(QStringLiteral("can be resumed: 0 of 2 variants carried over, ")))
      << status().toStdString();
  // Looks for the resume's price in any label of the window, by the way its text begins.
  const auto estimate_shows_resume = [&] {
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->text().startsWith(QStringLiteral("Resume: About"))) return true;
    return false;
  };
  EXPECT_TRUE(estimate_shows_resume());
  const fs::path stopped = window->gallery_view().last_run.toStdString();
  // A copy of the stopped run's contents, compared again after the resume: carrying on must leave
  // the earlier folder as it was.
  const std::string before = everything_below(stopped);

  resume->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 2 ready"))) << status().toStdString();
  EXPECT_TRUE(status().contains(QStringLiteral("Carried over 0 of 2 variants"))) << status().toStdString();
  EXPECT_FALSE(resume->isVisible());
  EXPECT_EQ(everything_below(stopped), before);
  const fs::path resumed = window->gallery_view().last_run.toStdString();
  // A resume writes to a run folder of its own, which is why the stopped run can stay unchanged
  // and can be resumed once more below.
  EXPECT_NE(resumed, stopped);
  EXPECT_TRUE(fs::exists(resumed / "16x9_en_2_native.png"));

  // Any run folder resumes from the File menu, as a background job too.
  QAction* menu_entry = nullptr;
  // The caption ends in the single ellipsis character, not in three dots; the comparison is exact.
  for (QAction* action : window->findChildren<QAction*>())
    if (action->text() == QStringLiteral("Resume a run…")) menu_entry = action;
  ASSERT_NE(menu_entry, nullptr);
  // Picks the stopped run, not the finished one, so there is work left although another run has
  // already completed it.
  file_answers = {QString::fromStdString(stopped.string())};
  menu_entry->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return resume->isVisible(); }, 60000)) << status().toStdString();
  resume->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 2 ready"))) << status().toStdString();
  // The second resume must have its own folder again, different from the one the first resume
  // made.
  EXPECT_NE(window->gallery_view().last_run.toStdString(), resumed.string());
}

TEST_F(Jobs, RequestsAtOnceRunsFormatsSideBySideAndStaysWithTheMachine) {
  // A lambda and not a stored pointer, because the window is replaced at the end of the test and
  // the first box goes with it.
  const auto at_once_box = [&] {
    for (QSpinBox* box : window->findChildren<QSpinBox*>())
      if (box->accessibleName() == QStringLiteral("Requests at once")) return box;
    // The cast gives both return statements the same type; a bare nullptr would break the
    // deduction of the lambda's return type.
    return static_cast<QSpinBox*>(nullptr);
  };
  QSpinBox* at_once = at_once_box();
  ASSERT_NE(at_once, nullptr);
  // This is the default, which shows here because the fixture clears the settings before each
  // test.
  EXPECT_EQ(at_once->value(), 1);
  EXPECT_EQ(at_once->minimum(), 1);
  EXPECT_EQ(at_once->maximum(), 4);
  EXPECT_TRUE(at_once->toolTip().contains(QStringLiteral("quota")) && at_once->toolTip().contains(QStringLiteral("spend")));
  at_once->setValue(3);

  open_campaign({"1:1", "16:9", "4:5"}, {"en"});
  simulator.set_image_delay(1500ms);
  generate();
  EXPECT_EQ(status(), QStringLiteral("Preparing your campaign. Requests run 3 at a time; larger images may take several "
                                     "minutes."));
  // The three states are read in one poll, so the wait succeeds only if all the formats are being
  // generated at the same moment, not one after another.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return state_of("1:1", "en") == QStringLiteral("Generating…") &&
               state_of("16:9", "en") == QStringLiteral("Generating…") &&
               state_of("4:5", "en") == QStringLiteral("Generating…");
      },
      120000))
      << "the three formats never animated together";
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 3 ready"))) << status().toStdString();
  EXPECT_EQ(simulator.most_images_at_once(), 3);

  // Kept by the application, never in the project file.
  file_answers = {QString::fromStdString((dir / "kept").string())};
  ASSERT_TRUE(window->save_project());
  EXPECT_EQ(read_file(dir / "kept.tovraadapt.json").find("parallel"), std::string::npos);
  // The old window is destroyed before the new one opens, so the value found afterwards can't come
  // from the old widgets but must have been kept elsewhere.
  window.reset();
  open_window();
  EXPECT_EQ(at_once_box()->value(), 3);
}

TEST_F(Jobs, ReadBackTextChecksEveryCandidateAndStaysWithTheMachine) {
  const auto read_back_box = [&] {
    for (QCheckBox* box : window->findChildren<QCheckBox*>())
      if (box->text() == QStringLiteral("Read back text")) return box;
    return static_cast<QCheckBox*>(nullptr);
  };
  QCheckBox* read_back = read_back_box();
  ASSERT_NE(read_back, nullptr);
  EXPECT_FALSE(read_back->isChecked());
  EXPECT_TRUE(read_back->toolTip().contains(QStringLiteral("one analysis request per candidate")));
  read_back->setChecked(true);

  // Unscripted, the reader finds no text at all: the headline is missing.
  open_campaign({"1:1"}, {"en"});
  generate();
  ASSERT_TRUE(wait_idle());
  // With no quality retries in the project, the first failed check is final and the candidate is
  // rejected without another attempt.
  EXPECT_EQ(state_of("1:1", "en"), QStringLiteral("Rejected by quality review · unapproved"));
  EXPECT_EQ(card("1:1", "en")->error,
            QStringLiteral("Print ‘Fresh every day’ exactly as approved; it is missing or misspelled."));
  // isVisibleTo asks whether the details would show if the card did, so the check doesn't depend
  // on where the gallery is scrolled.
  EXPECT_TRUE(card("1:1", "en")->details->isVisibleTo(card("1:1", "en")));

  window.reset();
  open_window();
  EXPECT_TRUE(read_back_box()->isChecked());
}

TEST_F(Jobs, RetryFormatMendsAFailedLayoutAndTheTranslationWaitingForIt) {
  open_campaign({"1:1"}, {"en", "ms"});
  simulator.queue(SimulatedAnswer::as_usual());
  // The first answer serves the preparing request, so this error hits the English layout. Its
  // message repeats the key on purpose, to show that the key is removed before the text reaches
  // the card.
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Rejected for key " + KEY + "."));
  generate();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("1:1", "en"), QStringLiteral("API error · see details"));
  // The translation is built on the English layout. When that fails, the translation isn't
  // reported as an error of its own but keeps waiting.
  EXPECT_EQ(state_of("1:1", "ms"), QStringLiteral("Waiting for approved layout"));
  EXPECT_TRUE(card("1:1", "en")->state->toolTip().contains(QStringLiteral("[redacted]")));
  EXPECT_FALSE(card("1:1", "en")->state->toolTip().contains(QString::fromStdString(KEY)));
  EXPECT_EQ(card("1:1", "ms")->action->text(), QStringLiteral("Retry format"));

  // Clicked on the waiting card, yet it has to repeat the failed English layout as well, or the
  // translation would still have nothing to start from. The queue is empty by now, so the requests
  // succeed.
  card("1:1", "ms")->action->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("1:1", "en"), QStringLiteral("Ready · review before use"));
  EXPECT_EQ(state_of("1:1", "ms"), QStringLiteral("Ready · review before use"));
  EXPECT_TRUE(status().startsWith(QStringLiteral("Batch finished · 2 ready")));
}

// The client's answer from the window: imported, then "Revise from
// comments" revises the one variant that asks for changes, as one job whose
// request carries the comment and the pin; the revised card shows no
// decision any more, the other still does.
TEST_F(Jobs, RevisesFromTheClientsCommentsAsOneJob) {
  open_campaign({"1:1", "16:9"}, {"en"});
  generate();
  ASSERT_TRUE(wait_idle());
  const fs::path run = window->gallery_view().last_run.toStdString();
  // Builds the answer from the run's own result records, one entry for each, so the record names
  // match whatever the batch has written.
  Json variants = Json::array();
  for (const auto& entry : fs::directory_iterator(run / "Details")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("result_")) continue;
    // The 1:1 result asks for changes, with a comment and one pin; the 16:9 result is approved
    // with neither. Only the first may be revised.
    const bool square = read_json(entry.path()).value("format", "") == "1:1";
    variants.push_back({{"record", name},
                        {"decision", square ? "changes_required" : "approved"},
                        {"comment", square ? "Warmer light." : ""},
                        {"pins", square ? Json{{{"x", 0.18}, {"y", 0.83}, {"comment", "make the logo larger"}}}
                                        : Json::array()}});
  }
  ASSERT_EQ(variants.size(), 2u);
  const fs::path answer = dir / "answer.json";
  // The folder name and the proof identity tie the answer to this run; the identity is computed
  // from the run folder itself.
  write_file(answer, json::dump_indented({{"run", run.filename().string()},
                                          {"proof", services::proof_identity(run)},
                                          {"reviewer", "Dana"},
                                          {"saved", "2026-12-17T22:00:00Z"},
                                          {"variants", variants}}));
  QAction* import = nullptr;
  QAction* revise = nullptr;
  for (QAction* each : window->findChildren<QAction*>()) {
    if (each->text() == QStringLiteral("Import client decisions…")) import = each;
    if (each->text() == QStringLiteral("Revise from comments")) revise = each;
  }
  ASSERT_NE(import, nullptr);
  ASSERT_NE(revise, nullptr);
  // Importing asks two questions, answered in this order: the client's file, then the run folder
  // it belongs to.
  file_answers = {QString::fromStdString(answer.string()), QString::fromStdString(run.string())};
  import->trigger();
  ASSERT_TRUE(revise->isEnabled()) << status().toStdString();
  EXPECT_EQ(card("1:1", "en")->client_decision->text(), QStringLiteral("Client: Changes required"));

  // Remembers how many requests the batch made, so the search below sees only those of the
  // revision.
  const std::size_t before = simulator.generate_requests().size();
  revise->trigger();
  ASSERT_TRUE(window->is_busy());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status(), QStringLiteral("Revised 1 of 1 variants from the client's comments."));
  const auto requests = simulator.generate_requests();
  bool carried = false;
  // Pins are given as fractions and reach the request as percentages and a place in words: x 0.18
  // and y 0.83 become 18 %, 83 % and the lower left. One request containing the sentence is
  // enough.
  for (std::size_t i = before; i < requests.size(); ++i)
    carried |= requests[i].body.dump().find("Near the lower left (x 18 %, y 83 %): make the logo larger.") !=
               std::string::npos;
  EXPECT_TRUE(carried);
  // The card now points to a record in a revision folder, no longer to the result the client
  // commented on.
  EXPECT_TRUE(card("1:1", "en")->record.value("run", "").find("Tovra_Adapt_Revision_") != std::string::npos);
  // isHidden looks at the label's own flag, so a card scrolled out of view or a hidden parent
  // can't make this pass by accident.
  EXPECT_TRUE(card("1:1", "en")->client_decision->isHidden());
  EXPECT_EQ(card("16:9", "en")->client_decision->text(), QStringLiteral("Client: Approved"));
}

TEST_F(Jobs, RevisionsLandInTheirOwnFolderAndFailuresKeepTheEarlierResult) {
  open_campaign({"1:1"}, {"en"});
  generate();
  ASSERT_TRUE(wait_idle());
  // The pointer is used across both revisions, which relies on a revision updating the card in
  // place and not replacing it.
  app::widgets::ResultCard* square = card("1:1", "en");
  const std::string first = square->record.value("path", "");
  ASSERT_FALSE(first.empty());

  // Regenerate without an instruction starts nothing.
  square->action->click();
  // Without an instruction there is nothing to ask for, so the click ends in a hint on the status
  // line and no job.
  EXPECT_FALSE(window->is_busy());
  EXPECT_EQ(status(),
            QStringLiteral("Describe what you would like to change in this variant, then click Regenerate."));

  square->instruction->setText(QStringLiteral("Make the headline larger"));
  square->action->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status(), QStringLiteral("Revision ready. The previous result is preserved in its original folder."));
  EXPECT_TRUE(window->gallery_view().last_run.contains(QStringLiteral("Tovra_Adapt_Revision_")));
  EXPECT_TRUE(square->instruction->text().isEmpty());
  // The revised image goes to a new folder, so the file of the first result must still be where it
  // was.
  EXPECT_TRUE(fs::exists(first));
  const std::string revised = square->record.value("path", "");
  EXPECT_NE(revised, first);

  // A failed revision: the error is shown redacted and the card keeps its image.
  simulator.queue(SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Bad request with " + KEY));
  square->instruction->setText(QStringLiteral("Warmer light"));
  // Drops earlier notices, so that the last one below can only come from the failed revision.
  notices.clear();
  square->action->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(square->state->text(), QStringLiteral("Previous result kept"));
  // The record still names the first revision's file: a failure replaces neither the image nor the
  // path the card refers to.
  EXPECT_EQ(square->record.value("path", ""), revised);
  EXPECT_FALSE(status().contains(QString::fromStdString(KEY)));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().title, QStringLiteral("Needs attention"));
  EXPECT_TRUE(notices.back().text.contains(QStringLiteral("[redacted]")));
  EXPECT_FALSE(notices.back().text.contains(QString::fromStdString(KEY)));

  // A result whose file is gone says so once the gallery is rebuilt.
  fs::remove(revised);
  // Selecting a language and clearing it again rebuilds the gallery while ending with the
  // selection it began with. That rebuild is when the missing file is noticed.
  window->inputs_view().languages[1].second->setChecked(true);
  window->inputs_view().languages[1].second->setChecked(false);
  EXPECT_EQ(card("1:1", "en")->error,
            QStringLiteral("The saved result is no longer readable. Generate this variant again."));
}

TEST_F(Jobs, TheStoredKeyIsUsedAndDirectionDetectionAppends) {
  EXPECT_EQ(window->options().api_key, KEY);
  open_campaign({"1:1"}, {"en"});
  // Text is already present, so the check below can tell appending from replacing: it must come
  // first, followed by a blank line and the heading.
  window->inputs_view().direction->setPlainText(QStringLiteral("Existing text"));
  window->inputs_view().detect_button->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(window->inputs_view().direction->toPlainText().startsWith(
      QStringLiteral("Existing text\n\nDetected visual guidance:\n")))
      << window->inputs_view().direction->toPlainText().toStdString();
  EXPECT_EQ(status(), QStringLiteral("Draft direction detected. Review and refine it before generating."));
  // Detection fills the project's preservation data as well as the visible text field.
  EXPECT_FALSE(window->live_project().preservation.empty());
}

TEST_F(Jobs, ANewCopyDetectionClearsTheApproval) {
  open_campaign({"1:1"}, {"en", "th"});
  // Starts from an approved project; without this the check for a cleared approval would prove
  // nothing.
  ASSERT_TRUE(window->live_project().translations_approved);
  // The detection answer brings Malay and both Chinese versions but no Thai, which is selected.
  // That gap is what makes the second request necessary.
  simulator.queue(SimulatedAnswer::json_text(
      R"({"regions": [{"text": "Fresh every day", "box": [0.1, 0.05, 0.8, 0.2], "role": "headline", )"
      R"("malay": "Segar setiap hari", "simplified_chinese": "每天新鲜", "traditional_chinese": "每天新鮮"}]})"));
  simulator.queue(SimulatedAnswer::json_text(R"({"suggestions": [{"source": "Fresh every day", "th": "สดใหม่ทุกวัน"}]})"));
  window->inputs_view().detect_copy->click();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(simulator.generate_requests().size(), 2u) << "detection, then suggestions for the selected Thai";
  EXPECT_EQ(window->live_project().regions.at(0).translations.at("th"), "สดใหม่ทุกวัน");
  EXPECT_FALSE(window->live_project().translations_approved);
  EXPECT_TRUE(status().startsWith(QStringLiteral("Detected "))) << status().toStdString();
  // The copy state begins with a check mark only when approved, so its first character must be
  // something else now.
  EXPECT_NE(window->inputs_view().copy_state->text().left(1), QStringLiteral("✓"));
}

// The review table asks for the languages its translated rows lack as a
// job while it stays open, and a suggestion only ever fills a cell that is
// empty when it arrives: words typed before or during the request stay.
TEST_F(Jobs, SuggestedTranslationsFillOnlyTheEmptyCellsOfTheReviewTable) {
  open_campaign({"1:1"}, {"en", "th", "ar"});
  window->inputs_view().review_copy->click();
  // The dialog is modal but the click returns while it is open, so the test can find it and drive
  // it directly.
  auto* dialog = window->findChild<app::dialogs::TranslationsDialog*>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->isModal());
  // Three fixed columns come before the translations, so the first code is in column 3, the second
  // in column 4. An unknown code gives a column past the last one, where the table has no item.
  const auto column = [&](const std::string& code) {
    const auto& codes = dialog->translation_codes;
    return 3 + static_cast<int>(std::find(codes.begin(), codes.end(), code) - codes.begin());
  };
  const auto cell = [&](const std::string& code) { return dialog->table->item(0, column(code)); };
  // Typed before the request, so Thai is no longer empty and must be left out of what is asked.
  cell("th")->setText(QStringLiteral("สดทุกวัน"));

  // Offers Traditional Chinese and Arabic after 300 ms. The delay leaves time to type into the
  // Arabic cell while the request is under way.
  simulator.queue(SimulatedAnswer::json_text(R"({"suggestions": [{"source": "Fresh every day",
      "zh-TW": "每天新鮮", "ar": "طازج كل يوم"}]})").after(300ms));
  dialog->suggest->click();
  EXPECT_TRUE(window->is_busy());
  EXPECT_FALSE(dialog->suggest->isEnabled());
  cell("ar")->setText(QStringLiteral("طازج يوميا"));
  ASSERT_TRUE(wait_idle());
  // The button is waited for separately, since the window may be idle slightly before the dialog
  // has taken in the answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->suggest->isEnabled(); }));

  // Searches the request for the quoted language codes: a code in quotes is a language asked for,
  // while the bare letters could occur inside ordinary words.
  const json::Json asked = simulator.generate_requests().back().body;
  const std::string schema = asked.dump();
  EXPECT_NE(schema.find("\"zh-TW\""), std::string::npos);
  EXPECT_NE(schema.find("\"ar\""), std::string::npos);
  EXPECT_EQ(schema.find("\"th\""), std::string::npos) << "Thai had the reviewer's words already";
  EXPECT_EQ(cell("th")->text(), QStringLiteral("สดทุกวัน"));
  EXPECT_EQ(cell("ar")->text(), QStringLiteral("طازج يوميا")) << "typed while the request ran";
  // The only cell still empty when the answer arrived, and so the only one to take its suggestion.
  EXPECT_EQ(cell("zh-TW")->text(), QStringLiteral("每天新鮮"));
  EXPECT_EQ(cell("ms")->text(), QStringLiteral("Segar setiap hari"));

  // Approving copies the table into the project, and the reviewer's Arabic, not the suggested one,
  // is what gets stored.
  dialog->approve();
  EXPECT_EQ(window->live_project().regions.at(0).translations.at("ar"), "طازج يوميا");
  EXPECT_TRUE(window->live_project().translations_approved);
}

TEST_F(Jobs, WithoutAKeyDetectionAsksForOneAndACancelStartsNothing) {
  // SetUp has already opened a window with a key in the store. It is closed and the key removed
  // before another opens, so the new one starts without any.
  window.reset();
  store.entries.clear();
  open_window();
  open_campaign({"1:1"}, {"en"});
  bool asked = false;
  // The click further down doesn't return until the dialog closes, so the cancel has to be
  // scheduled beforehand. The zero timer fires in the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    // If no dialog is open the cast gives null and asked stays false, so the test fails on its
    // check and doesn't crash.
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      asked = true;
      dialog->reject();
    }
  });
  notices.clear();
  window->inputs_view().detect_copy->click();
  EXPECT_TRUE(asked);
  EXPECT_FALSE(window->is_busy());
  // Cancelling is a choice and not a failure, so no notice may follow it.
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(simulator.generate_requests().empty());
}

TEST_F(Jobs, AKeyFileImportedInApiSettingsRunsTheBatchOnVertex) {
  // Sends the Vertex requests to the simulator too; the fixture's own override is for the Gemini
  // address.
  setenv("GOOGLE_VERTEX_BASE_URL", simulator.base_url().c_str(), 1);
  // The key file has a folder of its own, apart from the one that holds the project and its
  // output.
  TempFolder secrets;
  const std::string key_text = simulator.service_account_json("acme-ads");
  write_file(secrets / "key.json", key_text);
  open_campaign({"1:1", "16:9"}, {"en"});

  // Scheduled before the click that opens the settings, because that click waits for the dialog to
  // close. The steps keep the user's order: choose Vertex, import the key file, then save.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QRadioButton*>(QStringLiteral("useVertex"))->click();
    file_answers = {QString::fromStdString((secrets / "key.json").string())};
    dialog->findChild<QPushButton*>(QStringLiteral("importKeyFile"))->click();
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  });
  frame_button(QStringLiteral("API settings"))->click();
  // The whole text of the key file is kept in the key store, under its own entry beside the Gemini
  // key.
  EXPECT_EQ(store.entries.at("vertex"), key_text);
  // The project name in the note comes from the imported file; it was not typed anywhere.
  EXPECT_TRUE(window->inputs_view().provider_note->text().endsWith(QStringLiteral("Vertex AI · acme-ads · global")))
      << window->inputs_view().provider_note->text().toStdString();

  generate();
  ASSERT_TRUE(wait_idle());
  unsetenv("GOOGLE_VERTEX_BASE_URL");
  // One access token serves every request of the batch, so the token is reused and not fetched
  // again for each image.
  EXPECT_EQ(simulator.tokens_issued(), 1);
  const auto requests = simulator.generate_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_TRUE(request.path.starts_with("/v1/projects/acme-ads/locations/global/")) << request.path;
    EXPECT_EQ(request.header("x-goog-api-key"), "");  // the Gemini key stays home
  }
  const fs::path run = window->gallery_view().last_run.toStdString();
  EXPECT_EQ(read_json(run / "Details" / "usage.json")["provider"], "vertex");
  const std::string written = everything_below(run);
  // Skips the seven characters of "Bearer " at the start of the header, so the search is for the
  // token itself, with or without its prefix.
  EXPECT_EQ(written.find(requests.front().header("authorization").substr(7)), std::string::npos);
  // These words stand in the header line of a PEM key, so finding them would mean that the service
  // account's key was written to the run.
  EXPECT_EQ(written.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace tovra::test
