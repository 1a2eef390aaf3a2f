// File > Export deliverables…: the dialog, the job on the window's pool and
// the folder handed to the desktop.
#include "window_fixture.h"

#include "controls/controls.h"
#include "dialogs/export_dialog.h"
#include "support/run_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace tovra::test {
namespace {

namespace fs = std::filesystem;
using app::dialogs::ExportDialog;

// Each test starts with an open window, reaches the dialog through the menu entry and answers it
// from inside the dialog's own event loop.
class ExportFromWindow : public WindowTest {
protected:
  void SetUp() override {
    WindowTest::SetUp();
    open_window();
  }

  // Looks the entry up by its visible text, so a renamed menu entry gives null here; the first
  // test asserts on that before anything is triggered.
  QAction* export_action() const {
    for (QAction* each : window->findChildren<QAction*>())
      if (each->text() == QStringLiteral("Export deliverables…")) return each;
    return nullptr;
  }

  // Triggers the menu entry and lets `answer` fill in the dialog it opens.
  void export_with(const std::function<void(ExportDialog&)>& answer) {
    bool shown = false;
    // Queued before trigger(), which does not return while the modal dialog is open: the timer
    // fires in the dialog's event loop. The answer therefore has to end by closing the dialog, as
    // reject() or a click on the export button does.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      shown = true;
      answer(*dialog);
    });
    export_action()->trigger();
    EXPECT_TRUE(shown);
  }
};

TEST_F(ExportFromWindow, TheDialogsJobExportsTheChosenRunAndOffersItsFolder) {
  const fs::path run = finished_run(dir / "outputs", {{"2:3", "en", "jpeg_icc_adobe_rgb.jpg"},
                                                       {"5:4", "ms", "jpeg_icc_display_p3.jpg"}});
  // The proposed folder sits beside the run, under Deliverables, and takes over the run's own
  // name.
  const fs::path exported = dir / "outputs" / "Deliverables" / run.filename();
  ASSERT_NE(export_action(), nullptr);
  // Answers the notice at the end of the job; choosing Open is what hands the folder to the
  // desktop.
  notice_answers = {QMessageBox::Open};
  export_with([&](ExportDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tovra Vorid · Export deliverables"));
    for (QWidget* control : {static_cast<QWidget*>(dialog.run), static_cast<QWidget*>(dialog.choose_run),
                             static_cast<QWidget*>(dialog.destination),
                             static_cast<QWidget*>(dialog.choose_destination), static_cast<QWidget*>(dialog.format),
                             static_cast<QWidget*>(dialog.size), static_cast<QWidget*>(dialog.long_edge),
                             static_cast<QWidget*>(dialog.width), static_cast<QWidget*>(dialog.height),
                             static_cast<QWidget*>(dialog.max_kb), static_cast<QWidget*>(dialog.export_button)})
      EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
    // No run yet in this window: nothing to export until one is chosen.
    EXPECT_FALSE(dialog.export_button->isEnabled());
    // Has to be in place before the click, which opens the file dialog that takes this answer.
    file_answers = {QString::fromStdString(run.string())};
    dialog.choose_run->click();
    EXPECT_EQ(dialog.destination->text(), QString::fromStdString(exported.string()));
    // Each size field takes part only under its own choice.
    const auto enabled = [&] {
      // The order fixes the indexes used below: 0 long edge, 1 width, 2 height, 3 all variants,
      // and the ad size boxes from 4 on.
      std::vector<bool> states{dialog.long_edge->isEnabled(), dialog.width->isEnabled(), dialog.height->isEnabled(),
                               dialog.all_variants->isEnabled()};
      for (QCheckBox* box : dialog.ad_sizes) states.push_back(box->isEnabled());
      return states;
    };
    const std::vector<bool> none(4 + app::dialogs::AD_SIZES.size(), false);
    // ads starts with just the four leading fields, so that resize() can append true for the boxes
    // alone.
    std::vector<bool> long_edge = none, custom = none, ads(4, false);
    long_edge[0] = true;
    custom[1] = custom[2] = custom[3] = true;
    ads[3] = true;
    ads.resize(none.size(), true);
    const std::pair<QString, std::vector<bool>> choices[] = {{QStringLiteral("Delivered size"), none},
                                                             {QStringLiteral("Long edge"), long_edge},
                                                             {QStringLiteral("Custom size"), custom},
                                                             {QStringLiteral("Ad sizes"), ads}};
    for (const auto& [choice, states] : choices) {
      dialog.size->setCurrentIndex(dialog.size->findText(choice));
      EXPECT_EQ(enabled(), states) << choice.toStdString();
    }
    // Placement sizes come from the run's placements: nothing else to choose.
    dialog.size->setCurrentIndex(dialog.size->findText(QStringLiteral("Placement sizes")));
    EXPECT_EQ(enabled(), none);
    EXPECT_TRUE(dialog.options().placements);
    dialog.size->setCurrentIndex(dialog.size->findText(QStringLiteral("Ad sizes")));
    EXPECT_FALSE(dialog.options().placements);
    // Ad sizes without one ticked export nothing.
    EXPECT_FALSE(dialog.export_button->isEnabled());
    dialog.ad_sizes[0]->setChecked(true);
    EXPECT_EQ(dialog.ad_sizes[0]->text(), QStringLiteral("300 × 250"));
    // Checked below as 150,000 bytes, so a kB is 1,000 bytes here, not 1,024.
    dialog.max_kb->setValue(150);
    ASSERT_TRUE(dialog.export_button->isEnabled());
    dialog.export_button->click();
  });
  EXPECT_EQ(file_titles, std::vector<QString>{QStringLiteral("Choose a run folder")});
  ASSERT_TRUE(wait_idle());

  // The message counts the two pictures and leaves out deliverables.csv, which is written beside
  // them.
  const QString line = QStringLiteral("Exported 2 files to %1.").arg(QString::fromStdString(exported.string()));
  EXPECT_EQ(status(), line);
  EXPECT_EQ(files_in(exported),
            (std::set<std::string>{"2x3_en_300x250.jpg", "5x4_ms_300x250.jpg", "deliverables.csv"}));
  for (const char* name : {"2x3_en_300x250.jpg", "5x4_ms_300x250.jpg"})
    EXPECT_LE(fs::file_size(exported / name), 150'000u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, QStringLiteral("Deliverables exported"));
  // At 300 wide a 2:3 picture is 450 high, and keeping 250 of that loses a little under half. A
  // 5:4 one needs about 313 by 250 and loses some 4 % of its width, which the notice does not
  // mention.
  EXPECT_EQ(notices[0].text, line + QStringLiteral("\n2x3_en_300x250.jpg is cropped: 45 % of the height is cut off."));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::path(opened[0].toLocalFile().toStdString()), fs::canonical(exported));
}

TEST_F(ExportFromWindow, ACancelledDialogStartsNothingAndAFailedExportNeedsAttention) {
  export_with([](ExportDialog& dialog) { dialog.reject(); });
  EXPECT_FALSE(window->is_busy());
  EXPECT_TRUE(notices.empty());

  // A folder that is not a finished run: the job fails with one sentence.
  fs::create_directories(dir / "not a run");
  export_with([&](ExportDialog& dialog) {
    dialog.set_run_folder(QString::fromStdString((dir / "not a run").string()));
    // click() does nothing on a disabled button, so the dialog has to let this folder through and
    // leave the refusal to the job.
    dialog.export_button->click();
  });
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, QStringLiteral("Needs attention"));
  EXPECT_EQ(status(), QStringLiteral("not a run has no manifest; choose the folder of a run that has ended."));
  // The proposed folder would lie beside the chosen one, directly in dir, so this shows that the
  // failed job left nothing there.
  EXPECT_FALSE(fs::exists(dir / "Deliverables"));
}

}  // namespace
}  // namespace tovra::test
