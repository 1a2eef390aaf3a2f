// The sidebar and the project lifecycle, driven on the real window.
#include "window_fixture.h"

#include "controls/controls.h"
#include "errors.h"
#include "project/languages.h"
#include "widgets/image_well.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QAbstractScrollArea>
#include <QDir>

namespace tovra::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::string MASTER = "jpeg_exif_orientation_1_landscape.jpg";  // 1800 × 1200

// Opens the window before each test body. Tests script the dialogs: file_answers holds the path a
// file dialog returns, with an empty string for a cancel, and notice_answers the buttons pressed.
// Both are set just before the call that asks.
class Workspace : public WindowTest {
protected:
  void SetUp() override {
    WindowTest::SetUp();
    open_window();
  }

  const app::SidebarInputs& inputs() const { return window->inputs_view(); }

  // Looks a format up by its ratio key and gives nullptr for an unknown one. Tests use the result
  // directly, so pass only keys the sidebar has.
  QPushButton* tile(const std::string& key) const {
    for (const auto& [each, button] : inputs().ratios)
      if (each == key) return button;
    return nullptr;
  }

  // Finds a language box by code, including the boxes inside the closed "More languages" panel,
  // since the sidebar keeps them all in one list.
  QCheckBox* language(const std::string& code) const {
    for (const auto& [each, box] : inputs().languages)
      if (each == code) return box;
    return nullptr;
  }

  void load_master() { window->load_master(QString::fromStdString(test_image(MASTER).string())); }

  /// A project file written as a person's earlier save would have been,
  /// with `settings` as its export settings.
  fs::path project_file(const std::string& name, const Json& settings) {
    // Built through core::Project rather than the window, so a test can store settings the sidebar
    // would never write, such as a quality of "8K".
    core::Project project;
    project.source = test_image(MASTER).string();
    project.export_settings = settings;
    const fs::path path = dir / name;
    project.save(path);
    return path;
  }
};

TEST_F(Workspace, AFreshSidebarHoldsTheDefaultSelection) {
  for (const auto& [key, button] : inputs().ratios) {
    // These six formats start checked; the other four of the ten start unchecked.
    const bool main = key == "1:1" || key == "4:5" || key == "9:16" || key == "16:9" || key == "3:4" || key == "4:3";
    EXPECT_EQ(button->isChecked(), main) << key;
  }
  EXPECT_EQ(inputs().ratios.size(), 10u);
  EXPECT_EQ(tile("1:1")->text(), QStringLiteral("1:1   Square"));
  EXPECT_EQ(window->selected_languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(language("en")->text(), QStringLiteral("Original language"));
  EXPECT_EQ(language("zh-TW")->text(), QStringLiteral("Chinese · Traditional"));
  EXPECT_EQ(inputs().quality->currentText(), QStringLiteral("4K"));
  EXPECT_EQ(inputs().corrections->currentIndex(), 2);
  EXPECT_EQ(inputs().mode->currentData().toString(), QStringLiteral("size_first"));
  EXPECT_FALSE(inputs().custom->isChecked());
  EXPECT_EQ(inputs().width->value(), 1080);
  EXPECT_EQ(inputs().height->value(), 1350);
  EXPECT_FALSE(inputs().more_panel->isVisible());
  EXPECT_FALSE(inputs().assets_panel->isVisible());
  // One card for each format and language pair: six formats times the single language "en".
  EXPECT_EQ(window->gallery_view().cards.size(), 6u);
  EXPECT_EQ(inputs().copy_state->text(), QStringLiteral("Copy not yet approved"));
  EXPECT_EQ(inputs().provider_note->text(),
            QStringLiteral("Premium image generation · 4K\nOne Gemini key for generation, copy analysis and review."));

  // The request options must agree with the controls checked above: quality is the text of the
  // quality box, and two quality retries match corrections index 2.
  const records::RequestOptions options = window->options();
  EXPECT_EQ(options.model, "gemini-3-pro-image");
  EXPECT_EQ(options.quality, "4K");
  EXPECT_EQ(options.api_retries, 3);
  EXPECT_EQ(options.quality_retries, 2);
  EXPECT_EQ(options.api_key, "");
}

TEST_F(Workspace, HiddenChoicesCountAndQualityScalesOnlyThePresets) {
  tile("21:9")->setChecked(true);
  inputs().custom->setChecked(true);
  inputs().width->setValue(1000);
  inputs().height->setValue(1000);
  ASSERT_FALSE(inputs().more_panel->isVisible());
  inputs().quality->setCurrentText(QStringLiteral("1K"));

  const std::vector<generation::Target> targets = window->targets();
  // Six default formats, plus 21:9, plus the custom size make eight, although the panel asserted
  // hidden above was never opened.
  ASSERT_EQ(targets.size(), 8u);
  // At 1K the square preset becomes 1024 × 1024, while the custom size below keeps the 1000 × 1000
  // that was typed.
  EXPECT_EQ(targets.front(), (generation::Target{"1:1", {1024, 1024}}));
  EXPECT_EQ(targets[6].key, "21:9");
  EXPECT_EQ(targets.back(), (generation::Target{"custom", {1000, 1000}}));
  EXPECT_TRUE(window->is_dirty());
  EXPECT_TRUE(window->isWindowModified());

  // 1:2 is more than 2 % from every ratio the model offers.
  inputs().height->setValue(2000);
  // 1000 × 2000 is a ratio of 0.5, while 9:16 is 0.5625, about 12 % away. targets() throws for the
  // whole selection, not just the custom size, so the gallery empties, the count drops to zero and
  // generation is disabled.
  EXPECT_THROW(window->targets(), Error);
  EXPECT_TRUE(window->gallery_view().cards.empty());
  bool zero_counted = false;
  for (QLabel* label : window->findChildren<QLabel*>()) zero_counted |= label->text() == QStringLiteral("0 variants");
  EXPECT_TRUE(zero_counted);

  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Generate adaptations")) {
      EXPECT_FALSE(button->isEnabled());
    }
  }

  for (const auto& [key, button] : inputs().ratios) button->setChecked(false);
  inputs().custom->setChecked(false);
  // Choosing nothing is not an error: the list is empty and nothing is thrown, unlike an unusable
  // custom size.
  EXPECT_TRUE(window->targets().empty());
}

TEST_F(Workspace, CopyLineFollowsTheLanguagesAndTheApproval) {
  // Malay is added without any translation, so the line asks for a review; unchecking it must
  // bring back the earlier wording, not leave the warning standing.
  language("ms")->setChecked(true);
  EXPECT_EQ(inputs().copy_state->text(), QStringLiteral("Review needed · selected translations are incomplete"));
  language("ms")->setChecked(false);
  EXPECT_EQ(inputs().copy_state->text(), QStringLiteral("Copy not yet approved"));
  // toBool() also gives false when the property was never set, so this only rules out a true
  // value.
  EXPECT_FALSE(inputs().copy_state->property("approved").toBool());
}

// Every catalogue language after the first four has a box in the
// "More languages" panel; a project that selects one opens it, and the
// choice travels in the project file like the four.
TEST_F(Workspace, FurtherLanguagesSitInTheirPanelAndTravelWithTheProject) {
  const QString not_documented = QStringLiteral(
      "The image model is not documented to write this language well: inspect its lettering closely.");
  EXPECT_EQ(inputs().more_languages->text(), QStringLiteral("More languages"));
  EXPECT_TRUE(inputs().more_languages->isCheckable());
  EXPECT_FALSE(inputs().languages_panel->isVisible());
  const std::vector<core::LanguageEntry>& catalogue = core::language_catalogue();
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(inputs().languages.size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& [code, box] = inputs().languages[i];
    EXPECT_EQ(code, catalogue[i].code) << "catalogue order";
    // The first LANGUAGES.size() entries must sit outside the panel and the later ones inside.
    // With four entries, indexes 0 to 3 are outside and 4 onwards inside.
    EXPECT_EQ(inputs().languages_panel->isAncestorOf(box), i >= core::LANGUAGES.size()) << code;
  }
  EXPECT_EQ(language("th")->text(), QStringLiteral("Thai · ภาษาไทย"));
  EXPECT_EQ(language("th")->accessibleName(), QStringLiteral("Thai"));
  EXPECT_EQ(language("ar")->accessibleName(), QStringLiteral("Arabic"));
  EXPECT_EQ(language("th")->toolTip(), not_documented);
  EXPECT_EQ(language("ta")->toolTip(), not_documented);
  EXPECT_EQ(language("ja")->toolTip(), QString()) << "documented for the image model";
  EXPECT_EQ(language("ms")->toolTip(), QString()) << "the four boxes stay as they are";

  // The codes are stored as th, en, ar on purpose: the selection read back below is en, th, ar, so
  // it follows the catalogue and not the file.
  file_answers = {QString::fromStdString(
      project_file("thai.tovraadapt.json", Json{{"ratios", {"1:1"}}, {"languages", {"th", "en", "ar"}}}).string())};
  window->open_project();
  EXPECT_TRUE(inputs().more_languages->isChecked());
  EXPECT_TRUE(inputs().languages_panel->isVisible()) << "opened for the project's Thai";
  EXPECT_EQ(window->selected_languages(), (std::vector<std::string>{"en", "th", "ar"}));
  ASSERT_NE(card("1:1", "th"), nullptr);
  EXPECT_EQ(card("1:1", "th")->instruction->accessibleName(), QStringLiteral("Revision direction for 1:1 Thai"));
  EXPECT_EQ(inputs().copy_state->text(), QStringLiteral("Review needed · selected translations are incomplete"));

  language("ar")->setChecked(false);
  language("vi")->setChecked(true);
  const fs::path saved = dir / "vietnamese.tovraadapt.json";
  file_answers = {QString::fromStdString(saved.string())};
  ASSERT_TRUE(window->save_project());
  // Read with core::Project instead of the window, so this checks what was written to disk, apart
  // from how the window restores it.
  EXPECT_EQ(core::Project::load(saved).export_settings.at("languages"), (Json{"en", "th", "vi"}));
  // Resets the selection to "en" first; otherwise the final check could pass on boxes still ticked
  // from before the save.
  window->new_project();
  EXPECT_EQ(window->selected_languages(), std::vector<std::string>{"en"});
  file_answers = {QString::fromStdString(saved.string())};
  window->open_project();
  EXPECT_EQ(window->selected_languages(), (std::vector<std::string>{"en", "th", "vi"}));
}

TEST_F(Workspace, SavesNewCopiesOnlyAndReopensThemWhole) {
  // No file answer is queued: without a master, the save must end in a status message.
  window->save_project();
  EXPECT_EQ(status(), QStringLiteral("Choose a master visual before saving the project."));

  load_master();
  EXPECT_TRUE(window->is_dirty());
  EXPECT_FALSE(window->isWindowModified()) << "a new master alone shows no marker";
  // The outer spaces are deliberate: after reopening, the direction comes back without them.
  inputs().direction->setPlainText(QStringLiteral("  Keep the waterfall on the right.  "));
  tile("5:4")->setChecked(true);
  language("zh-CN")->setChecked(true);
  inputs().quality->setCurrentText(QStringLiteral("2K"));
  inputs().corrections->setCurrentIndex(1);
  window->set_asset("logo", QString::fromStdString(test_image("png_rgba_8bit.png").string()));

  const fs::path first = dir / "campaign.tovraadapt.json";
  // The answer has no ending, so the window must turn "campaign" into "campaign.tovraadapt.json".
  file_answers = {QString::fromStdString((dir / "campaign").string())};
  ASSERT_TRUE(window->save_project());
  ASSERT_TRUE(fs::exists(first)) << "the ending is appended";
  EXPECT_FALSE(window->is_dirty());
  // Keeps the bytes of the first save, used below to show that a refused save left the file alone
  // and that a second copy is identical.
  const std::string saved = read_file(first);

  // The same name again is refused and the file stays as it was.
  inputs().direction->setPlainText(QStringLiteral("Changed"));
  file_answers = {QString::fromStdString(first.string())};
  EXPECT_FALSE(window->save_project());
  EXPECT_EQ(status(), QStringLiteral("That file already exists. Choose a new name to preserve the earlier project."));
  EXPECT_EQ(read_file(first), saved);
  EXPECT_TRUE(window->is_dirty());

  // Discard drops the text "Changed", so the direction checked after opening can only come from
  // the file.
  notice_answers = {QMessageBox::Discard};
  file_answers = {QString::fromStdString(first.string())};
  window->open_project();
  EXPECT_EQ(inputs().direction->toPlainText(), QStringLiteral("Keep the waterfall on the right."));
  EXPECT_TRUE(tile("5:4")->isChecked());
  EXPECT_EQ(window->selected_languages(), (std::vector<std::string>{"en", "zh-CN"}));
  EXPECT_EQ(inputs().quality->currentText(), QStringLiteral("2K"));
  EXPECT_EQ(inputs().corrections->currentIndex(), 1);
  // The logo is the second asset field, and it shows the file name without its folder.
  EXPECT_EQ(inputs().asset_fields[1].second->text(), QStringLiteral("png_rgba_8bit.png"));
  EXPECT_FALSE(window->is_dirty());

  // Saved again unchanged, the copy is the same to the byte.
  const fs::path second = dir / "again.tovraadapt.json";
  file_answers = {QString::fromStdString(second.string())};
  ASSERT_TRUE(window->save_project());
  // Equality to the byte means nothing in a project file may depend on its own name or on the time
  // of saving, and that loading and saving must lose or reorder nothing.
  EXPECT_EQ(read_file(second), saved);

  // A name ending in plain ".json" keeps it and gets the whole ending.
  file_answers = {QString::fromStdString((dir / "third.json").string())};
  ASSERT_TRUE(window->save_project());
  EXPECT_TRUE(fs::exists(dir / "third.json.tovraadapt.json"));
}

TEST_F(Workspace, UnsavedChangesAreNeverLostToACancelledSave) {
  load_master();
  inputs().direction->setPlainText(QStringLiteral("Work in progress"));
  // Snapshot of the whole project; the new-project check compares every part of it, the later ones
  // only the source path.
  const core::Project before = window->live_project();

  // Save chosen in the question, then the save dialog cancelled.
  const auto save_then_cancel = [&] {
    // Run again before each action, because every attempt asks the question and then opens the
    // save dialog. The empty string is the cancelled dialog, which must stop the action that
    // asked.
    notice_answers = {QMessageBox::Save};
    file_answers = {QString()};
  };
  save_then_cancel();
  window->new_project();
  EXPECT_EQ(window->live_project(), before);
  save_then_cancel();
  window->open_project();
  EXPECT_EQ(window->live_project().source, before.source);
  save_then_cancel();
  window->load_master(QString::fromStdString(test_image("png_rgba_8bit.png").string()));
  EXPECT_EQ(window->live_project().source, before.source);
  save_then_cancel();
  // Sent directly so the result can be read back. A QCloseEvent starts out accepted, so a false
  // value here means that the window itself refused to close.
  QCloseEvent close;
  QCoreApplication::sendEvent(window.get(), &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_EQ(inputs().direction->toPlainText(), QStringLiteral("Work in progress"));

  // Discard, then a cancelled open dialog: everything stays, still changed.
  notice_answers = {QMessageBox::Discard};
  file_answers = {QString()};
  window->open_project();
  EXPECT_EQ(inputs().direction->toPlainText(), QStringLiteral("Work in progress"));
  EXPECT_TRUE(window->is_dirty());

  // An unchanged project replaces its master without a question.
  notice_answers = {QMessageBox::Discard};
  window->new_project();
  load_master();
  // Marks the project as changed and then empties the record, so the single notice counted below
  // belongs to the next load alone.
  window->mark_dirty();
  notices.clear();
  notice_answers = {QMessageBox::Discard};
  window->load_master(QString::fromStdString(test_image("png_rgba_8bit.png").string()));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, QStringLiteral("Save your project?"));
}

TEST_F(Workspace, OpeningReadsStoredSettingsTheWayTheyAreMeant) {
  struct Case {
    Json settings;
    QString quality;
    int corrections;
  };
  // Stored values are fitted to what the sidebar offers. Quality "8K" and the number 2 both become
  // 4K; retries of 5 come down to 2, -1 goes up to 0, and 1.9 is cut to 1.
  const std::vector<Case> cases{
      {Json{{"quality", "8K"}, {"quality_retries", 5}}, QStringLiteral("4K"), 2},
      {Json{{"quality", "1K"}, {"quality_retries", -1}}, QStringLiteral("1K"), 0},
      {Json{{"quality", 2}, {"quality_retries", 1.9}}, QStringLiteral("4K"), 1},
  };
  int index = 0;
  for (const Case& each : cases) {
    // The running index gives every case its own file: case0, case1 and case2.
    file_answers = {QString::fromStdString(project_file("case" + std::to_string(index++) + ".tovraadapt.json",
                                                        each.settings)
                                               .string())};
    window->open_project();
    EXPECT_EQ(inputs().quality->currentText(), each.quality) << each.settings.dump();
    EXPECT_EQ(inputs().corrections->currentIndex(), each.corrections) << each.settings.dump();
  }

  // The message names 1:4 before 8:1 although the file has them the other way round, so its order
  // is not the file's.
  file_answers = {QString::fromStdString(
      project_file("extreme.tovraadapt.json", Json{{"ratios", {"8:1", "1:1", "1:4"}}}).string())};
  window->open_project();
  EXPECT_EQ(status(), QStringLiteral("Unsupported Pro formats removed: 1:4, 8:1. Project loaded with Gemini Pro "
                                     "Image. Previous exports remain in their output folders."));
  // Only 1:1 is left. The removed formats are not replaced by the default six.
  EXPECT_EQ(window->targets().size(), 1u);
}

TEST_F(Workspace, AFailedOpenKeepsTheLiveProject) {
  load_master();
  const core::Project before = window->live_project();
  const fs::path broken = dir / "broken.tovraadapt.json";
  // The source is a number where a path is expected, so the file is valid JSON but not a valid
  // project.
  write_file(broken, "{\"source\": 5}");
  file_answers = {QString::fromStdString(broken.string())};
  notice_answers = {QMessageBox::Discard, QMessageBox::Ok};
  window->open_project();
  // The whole project is compared, so the window must not touch the live one until the new file
  // has loaded completely.
  EXPECT_EQ(window->live_project(), before);
  ASSERT_FALSE(notices.empty());
  // Looks at the last notice, since a question about unsaved work may come before the error.
  EXPECT_EQ(notices.back().title, QStringLiteral("Needs attention"));
}

TEST_F(Workspace, MasterArrivesByDropAndBadFilesAreRefusedWithASentence) {
  // Emits the image well's signal directly, which takes the place of a real drop or file choice.
  Q_EMIT inputs().master->chosen(QString::fromStdString(test_image(MASTER).string()));
  // The project stores the resolved path, so the expected one goes through fs::canonical too; a
  // test folder reached through a link would not match otherwise.
  EXPECT_EQ(window->live_project().source, fs::canonical(test_image(MASTER)).string());
  EXPECT_EQ(inputs().source_name->text(), QString::fromStdString(MASTER));
  EXPECT_EQ(status(), QStringLiteral("Master visual loaded. Set your direction, formats and languages."));

  notices.clear();
  Q_EMIT inputs().master->chosen(QString::fromStdString(test_image("gif_must_refuse.gif").string()));
  // Exactly one notice, the refusal. The master loaded before it must stay in place.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, QStringLiteral("Needs attention"));
  EXPECT_EQ(window->live_project().source, fs::canonical(test_image(MASTER)).string());
}

TEST_F(Workspace, OutputFolderOpensOnlyWhenItExists) {
  const fs::path later = dir / "not yet";
  inputs().output->setText(QString::fromStdString(later.string()));
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Output folder")) button->click();
  }
  // Nothing may be opened, and the check on disk below shows that the click does not create the
  // folder either.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(status(), QStringLiteral("Your output folder will be created when the first batch starts."));
  EXPECT_FALSE(fs::exists(later));

  inputs().output->setText(QStringLiteral("  ~/  "));
  // Outer spaces are trimmed and "~" stands for the home folder. Both sides are in canonical form,
  // so a linked home folder or a trailing slash makes no difference.
  EXPECT_EQ(window->output_path(), fs::weakly_canonical(QDir::homePath().toStdString()));
  inputs().output->setText(QStringLiteral("   "));
  // Spaces alone count as no folder at all, and throw instead of resolving to some path.
  EXPECT_THROW(window->output_path(), Error);
}

// What a screen reader announces: every control has a name, from its text
// when it shows one.
TEST_F(Workspace, EveryControlHasANameAScreenReaderCanSay) {
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // Skips widgets that cannot take focus and those in closed panels. isVisibleTo() asks whether
    // a widget would show along with the window, so a hidden parent in between rules it out.
    if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(window.get())) continue;
    QString name = widget->accessibleName();
    // The text is a fallback only: an accessible name that has been set is the one judged, even if
    // it is just spaces, which the trimmed check below rejects.
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && name.isEmpty()) name = button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget); combo && name.isEmpty()) name = combo->currentText();
    // Scroll areas, and the editor inside a spin box, speak through their owner.
    if (qobject_cast<QAbstractScrollArea*>(widget) && !qobject_cast<QTextEdit*>(widget)) continue;
    // A spin box holds its line edit as a child, so the name is required of the box. Text edits
    // are scroll areas too, but the check above lets them through because people type in them.
    if (qobject_cast<QAbstractSpinBox*>(widget->parentWidget())) continue;
    EXPECT_FALSE(name.trimmed().isEmpty()) << widget->metaObject()->className() << " "
                                           << widget->toolTip().toStdString();
  }
}

}  // namespace
}  // namespace tovra::test
