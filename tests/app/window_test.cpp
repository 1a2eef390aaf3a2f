/*
 * Builds a real AdaptWindow for each test, shows it, and checks its size limits, start-up state,
 * painted colours and About notice. The fixture waits until the window is exposed, so test bodies
 * can rely on geometry, visibility and grabbed pixels. Widgets are found from outside by type,
 * object name or caption, so renaming one of those strings breaks the lookup. The notice responder
 * lives outside the window, so the test that sets it also clears it.
 */
#include "window/adapt_window.h"

#include "notices/notice.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

using tovra::app::AdaptWindow;

namespace {

class Window : public ::testing::Test {
protected:
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Returns the first button with exactly this caption, or nullptr, so callers assert on the
  // result before using it.
  QPushButton* button(const QString& caption) const {
    for (QPushButton* each : window.findChildren<QPushButton*>())
      if (each->text() == caption) return each;
    return nullptr;
  }

  AdaptWindow window;
};

}  // namespace

TEST_F(Window, CannotShrinkBelowItsMinimumAndKeepsTheLeftPaneInBounds) {
  EXPECT_EQ(window.size(), QSize(1480, 980));
  window.resize(400, 300);
  EXPECT_EQ(window.size(), QSize(1040, 720));

  auto* splitter = window.findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  QWidget* left = splitter->widget(0);
  // QSplitter shares its real width by the ratio of the requested sizes. 2000 against 3000 at
  // width 2400 would give the left pane roughly 960, so the 580 limit must hold it; a request of 0
  // would collapse a collapsible pane, so the 375 limit must hold there.
  for (const auto& [width, left_request] :
       {std::pair{1040, 0}, std::pair{1040, 1000}, std::pair{1480, 0}, std::pair{1480, 1400}, std::pair{2400, 2000}}) {
    window.resize(width, 900);
    splitter->setSizes({left_request, 3000});
    QCoreApplication::processEvents();
    EXPECT_GE(left->width(), 375) << width << " / " << left_request;
    EXPECT_LE(left->width(), 580) << width << " / " << left_request;
  }
}

TEST_F(Window, StartsReadyForAMasterWithNothingChangedOrCreated) {
  EXPECT_FALSE(window.isWindowModified());
  // Qt shows its modified marker only where the title has this placeholder.
  EXPECT_TRUE(window.windowTitle().contains(QStringLiteral("[*]")));
  ASSERT_NE(window.findChild<QWidget*>(QStringLiteral("sidebar")), nullptr);

  bool status_shown = false;
  for (QLabel* each : window.findChildren<QLabel*>())
    status_shown |= each->text() == QStringLiteral("Choose your master visual to begin.") && each->isVisible();
  EXPECT_TRUE(status_shown);
  ASSERT_NE(button(QStringLiteral("Stop after current step")), nullptr);
  EXPECT_FALSE(button(QStringLiteral("Stop after current step"))->isVisible());
  ASSERT_NE(button(QStringLiteral("Generate adaptations")), nullptr);
  EXPECT_GE(button(QStringLiteral("Generate adaptations"))->height(), 45);

  const QString outputs = QDir::home().filePath(QStringLiteral("Pictures/Tovra Vorid Outputs"));
  EXPECT_EQ(window.saved_output_folder(), outputs);
  EXPECT_FALSE(QDir(outputs).exists()) << "the output folder is made by a batch, not at start-up";
}

TEST_F(Window, HeaderAndCanvasWearTheTheme) {
  QWidget* header = window.findChild<QWidget*>(QStringLiteral("header"));
  ASSERT_NE(header, nullptr);
  const QImage shot = window.grab().toImage();
  const qreal ratio = window.devicePixelRatioF();
  // The grab is in device pixels while widget positions are logical: at ratio 2, logical point
  // (740, 6) is read at (1480, 12).
  const auto at = [&](QWidget* widget, int x, int y) {
    const QPoint point = widget->mapTo(&window, QPoint(x, y));
    return shot.pixelColor(qRound(point.x() * ratio), qRound(point.y() * ratio));
  };
  // Between the badge and the header buttons, and along the bottom border.
  EXPECT_EQ(at(header, header->width() / 2, 6), QColor(QStringLiteral("#202020")));
  EXPECT_EQ(at(header, header->width() / 2, header->height() - 1), QColor(QStringLiteral("#414141")));
  QWidget* canvas = window.findChild<QWidget*>(QStringLiteral("canvas"));
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(at(canvas, 4, 4), QColor(QStringLiteral("#292929")));
  EXPECT_EQ(at(window.findChild<QWidget*>(QStringLiteral("sidebar")), 4, 4), QColor(QStringLiteral("#343434")));
}

TEST_F(Window, AboutShowsTheVersionAndSuite) {
  QString title;
  QString text;
  // The lambda holds references to this test's locals, so it must be cleared before they go out of
  // scope. Returning Ok answers the notice without a user.
  tovra::app::notices::set_notice_responder([&](const QString& t, const QString& x, auto, auto) {
    title = t;
    text = x;
    return int(QMessageBox::Ok);
  });
  QAction* about = nullptr;
  for (QAction* each : window.findChildren<QAction*>())
    if (each->text() == QStringLiteral("About Tovra Vorid")) about = each;
  ASSERT_NE(about, nullptr);
  about->trigger();
  tovra::app::notices::set_notice_responder({});
  EXPECT_EQ(title, QStringLiteral("About Tovra Vorid"));
  EXPECT_EQ(text, QStringLiteral("Tovra Vorid 2026.6\nTovra Creative Studio 2026\n\n"
                                 "Campaign adaptation, localization and individual revisions."));
}
