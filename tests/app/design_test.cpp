/*
 * Checks the app's shared look from the outside: labels and buttons made by factory functions,
 * icons drawn at several sizes and densities, and the style sheet with the artwork it names.
 * Widget sizes and colours are read from real widgets, some of them in a shown window, so style
 * sheet and layout take part in the result. Icons are asked for pixmaps and judged by size and
 * single pixels. Widgets added to a row belong to that row, while loose ones sit in a unique_ptr
 * because no parent will delete them.
 */
#include "design/application_style.h"
#include "design/icon.h"
#include "design/style.h"
#include "design/widgets.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace tovra::app::design;

namespace {

// Takes x and y in the widget's own units and converts them to device pixels, which the grabbed
// image is measured in: at a ratio of 2, point (4, 12) is read at (8, 24).
QColor pixel(QWidget* widget, int x, int y) {
  return widget->grab().toImage().pixelColor(qRound(x * widget->devicePixelRatioF()),
                                             qRound(y * widget->devicePixelRatioF()));
}

}  // namespace

TEST(Label, BadgeKeepsItsHeightAndMinimumWidthAndDoesNotStretch) {
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  QLabel* narrow = label(QStringLiteral("2"), QStringLiteral("badge"));
  QLabel* year = label(QStringLiteral("2026"), QStringLiteral("badge"));
  layout->addWidget(narrow);
  layout->addWidget(year);
  // Gives the layout far more room than two badges need in both directions, so a badge willing to
  // stretch would break the limits of 100 wide and 24 high.
  row.resize(600, 200);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  for (QLabel* badge : {narrow, year}) {
    EXPECT_EQ(badge->height(), 24);
    EXPECT_GE(badge->width(), 34);
    EXPECT_LT(badge->width(), 100) << "a badge is as wide as its text, not as its row";
  }
  EXPECT_EQ(narrow->width(), 34);
}

TEST(Label, ShowsMarkupLiterally) {
  std::unique_ptr<QLabel> text(label(QStringLiteral("<b>bold</b>"), QString(), true));
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text->objectName().isEmpty());
  EXPECT_TRUE(text->wordWrap());
}

TEST(Button, AmpersandShowsLiterallyAndBindsNoMnemonic) {
  std::unique_ptr<QPushButton> approve(button(QStringLiteral("Review & approve")));
  // A button binds Alt+<letter> for the first single "&" of its text and
  // draws "&&" as one "&".
  EXPECT_TRUE(QKeySequence::mnemonic(approve->text()).isEmpty());
  EXPECT_EQ(approve->text().replace(QStringLiteral("&&"), QStringLiteral("&")), QStringLiteral("Review & approve"));
  std::unique_ptr<QPushButton> both(button(QStringLiteral("A & B && C")));
  EXPECT_TRUE(QKeySequence::mnemonic(both->text()).isEmpty());
}

TEST(Button, PrimaryPropertyIsAlwaysSet) {
  for (const bool primary : {false, true}) {
    std::unique_ptr<QPushButton> made(button(QStringLiteral("Go"), QStringLiteral("spark"), primary));
    // An unset property also reads as false through toBool(), so without this check the false case
    // would pass on a button that never had it.
    ASSERT_TRUE(made->property("primary").isValid());
    EXPECT_EQ(made->property("primary").toBool(), primary);
    // Measured without a layout or a window: the height has to be set when the button is made.
    EXPECT_EQ(made->height(), 40);
    EXPECT_FALSE(made->icon().isNull());
  }
}

TEST(Icon, HoldsThreeDensitiesOfTheDrawing) {
  const QIcon stop = icon(QStringLiteral("stop"), QStringLiteral("#FF0000"));
  for (const int scale : {1, 2, 3}) {
    const QPixmap pixmap = stop.pixmap(QSize(20, 20), scale);
    EXPECT_EQ(pixmap.size(), QSize(20 * scale, 20 * scale)) << "scale " << scale;
    EXPECT_EQ(pixmap.devicePixelRatio(), scale);
    // The square's outline runs along x = 5/24 of the edge, in the colour.
    const QImage image = pixmap.toImage();
    // Integer division picks column 4, 8 and 12 for images 20, 40 and 60 wide. The line may cover
    // that pixel partly, hence the loose limit on alpha.
    const QColor edge = image.pixelColor(image.width() * 5 / 24, image.height() / 2);
    EXPECT_EQ(edge.red(), 255);
    EXPECT_GT(edge.alpha(), 100);
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 0) << "the drawing is not filled";
  }
}

TEST(Icon, DisabledLooksDifferentAndIsDrawnAtTheSizeAskedFor) {
  const QIcon stop = icon(QStringLiteral("stop"), QStringLiteral("#FF0000"));
  // 32 is not among the sizes the icon lists, so drawing has to follow the request; an icon
  // holding plain pixmaps would stop at 20.
  const QImage normal = stop.pixmap(QSize(32, 32), 1.0).toImage();
  const QImage disabled = stop.pixmap(QSize(32, 32), 1.0, QIcon::Disabled).toImage();
  EXPECT_EQ(normal.size(), QSize(32, 32));
  EXPECT_EQ(disabled.size(), QSize(32, 32));
  EXPECT_NE(normal, disabled);
  EXPECT_EQ(stop.availableSizes(), QList<QSize>{QSize(20, 20)});
}

TEST(Icon, SvgFileOffersItsSizesAndDrawsNothingWhenMissing) {
  const QList<QSize> sizes{QSize(16, 16), QSize(256, 256)};
  const QIcon logo = svg_file_icon(BRAND() + QStringLiteral("/Logo_AppIcon.svg"), sizes);
  EXPECT_EQ(logo.availableSizes(), sizes);
  const QImage drawn = logo.pixmap(QSize(64, 64), 1.0).toImage();
  EXPECT_EQ(drawn.size(), QSize(64, 64));
  EXPECT_GT(drawn.pixelColor(32, 32).alpha(), 0);
  // A missing file gives a null pixmap, not an exception, unlike an unknown name passed to icon().
  EXPECT_TRUE(svg_file_icon(QStringLiteral("/nonexistent/logo.svg"), sizes).pixmap(QSize(16, 16)).isNull());
}

TEST(Icon, DeferredIconIsMadeOnFirstUseOnly) {
  int made = 0;
  const QIcon deferred = deferred_icon([&made] {
    ++made;
    return icon(QStringLiteral("check"));
  });
  EXPECT_FALSE(deferred.isNull());
  EXPECT_EQ(made, 0);
  // The first pixmap runs the maker; the second, at another density, must reuse its icon, so the
  // count ends at 1.
  EXPECT_EQ(deferred.pixmap(QSize(20, 20), 2.0).size(), QSize(40, 40));
  EXPECT_EQ(deferred.pixmap(QSize(20, 20), 1.0).size(), QSize(20, 20));
  EXPECT_EQ(made, 1);
}

TEST(Style, StandardIconsWaitUntilDrawn) {
  // The application style answers a widget's construction-time request for
  // a standard icon without reading it; drawing it gives the base style's.
  ApplicationStyle style;
  const QIcon arrow = style.standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);
  EXPECT_FALSE(arrow.isNull());
  const QIcon base = style.baseStyle()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton);
  EXPECT_EQ(arrow.pixmap(QSize(16, 16), 1.0).toImage(), base.pixmap(QSize(16, 16), 1.0).toImage());
}

TEST(Icon, UnknownNameIsAProgrammingError) { EXPECT_THROW(icon(QStringLiteral("nonexistent")), std::out_of_range); }

TEST(Style, PointsAtArtworkThatExists) {
  const QString& style = STYLE();
  EXPECT_FALSE(style.contains(QStringLiteral("@CONTROLS@")));
  // Finds double-quoted paths alone; the count below keeps the loop from passing on a sheet where
  // nothing matched.
  const QRegularExpression url(QStringLiteral(R"re(url\("([^"]+)"\))re"));
  int found = 0;
  for (const auto& match : url.globalMatch(style)) {
    ++found;
    EXPECT_TRUE(QFileInfo::exists(match.captured(1))) << match.captured(1).toStdString();
  }
  EXPECT_GT(found, 0);
  for (const char* brand : {"Logo_AppIcon.svg", "Logo_OrangeVersion.svg", "ImagePlaceholderBackground.svg"})
    EXPECT_TRUE(QFileInfo::exists(BRAND() + QLatin1Char('/') + QLatin1String(brand))) << brand;
}

TEST(Style, WidgetsWearTheThemeColours) {
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  QLabel* badge = label(QStringLiteral("2026"), QStringLiteral("badge"));
  QPushButton* primary = button(QStringLiteral("Generate adaptations"), {}, true);
  QPushButton* plain = button(QStringLiteral("Output folder"));
  layout->addWidget(badge);
  layout->addWidget(primary);
  layout->addWidget(plain);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  // Points inside the padding, clear of text and rounded corners.
  EXPECT_EQ(pixel(badge, 4, 12), QColor(QStringLiteral("#492F26")));
  // Buttons are 40 high, so y = 20 is halfway down, as 12 is on a badge of 24.
  EXPECT_EQ(pixel(primary, 6, 20), QColor(QStringLiteral("#E45B2F")));
  EXPECT_EQ(pixel(plain, 6, 20), QColor(QStringLiteral("#41403E")));
}
