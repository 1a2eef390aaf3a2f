/*
 * Checks the widget that shows one picture and, as a master, takes one by drop. Tests write a
 * small PNG or take a shared image, pass its path to set_image() and then wait, because the header
 * is read at once but the picture is decoded on a pool and delivered through the event loop. What
 * the user would see is judged by rendering the widget into an image and reading pixels, which
 * works without a window. A window is shown for the clicks and the animation timer.
 */
#include "widgets/image_well.h"

#include "errors.h"
#include "imaging/imaging.h"
#include "support/shared_data.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QRadialGradient>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QWidget>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>

using tovra::app::widgets::ImageWell;
namespace imaging = tovra::imaging;
namespace test = tovra::test;

namespace {

// The imaging library is set up once for the suite; the folder is new for each test, so file names
// may repeat between tests.
class Well : public ::testing::Test {
protected:
  static void SetUpTestSuite() { imaging::initialise(nullptr); }

  // The colour is the one the pixel checks look for. PNG is lossless and one flat colour survives
  // scaling, so they can compare it exactly.
  QString solid_png(const std::string& name, imaging::Size size) const {
    test::write_file(folder / name, imaging::Picture::solid(size, 200, 40, 30).png(1).toStdString());
    return QString::fromStdString((folder / name).string());
  }

  test::TempFolder folder;
};

// Drag and drop events as Qt hands them to the widget under the pointer.
bool deliver(QWidget& widget, QEvent& event) { return static_cast<QObject&>(widget).event(&event); }

// What the widget paints, at a device pixel ratio of `ratio`.
QImage rendered(QWidget& widget, qreal ratio = 1) {
  // Sized in device pixels, 600 x 440 for a 300 x 220 widget at ratio 2, while the ratio set next
  // lets the widget paint in its own units. The fill is needed because a new QImage holds
  // undefined pixels.
  QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::black);
  widget.render(&image);
  return image;
}

// The picture is decoded off the GUI thread; this waits until it has landed.
[[nodiscard]] bool landed(const ImageWell& well) {
  // Runs the event loop while waiting, without which the result could not arrive. False means the
  // wait timed out. A decode that failed also counts as landed, so tests check the pixmap
  // themselves.
  return QTest::qWaitFor([&] { return !well.decoding(); });
}

// Every decode has ended and whatever it sent has been delivered.
void settle() {
  // The order matters: the workers must finish first, so that their results are already queued
  // when the events are processed. Unlike landed(), this also waits for decodes that a newer image
  // has replaced.
  ImageWell::decode_pool().waitForDone();
  QCoreApplication::processEvents();
}

// The frame's colour halfway down its left edge; at ratio 2 the one-pixel
// line covers whole device pixels.
QColor frame_colour(QWidget& widget) { return rendered(widget, 2).pixelColor(2, widget.height()); }

}  // namespace

TEST_F(Well, ModesNameThemselvesAndStartEmpty) {
  ImageWell master(true, 195);
  EXPECT_EQ(master.accessibleName(), QStringLiteral("Master visual drop area"));
  EXPECT_EQ(master.toolTip(), QStringLiteral("Drop an image or click to choose a master visual"));
  EXPECT_TRUE(master.acceptDrops());
  EXPECT_EQ(master.minimumSize(), QSize(100, 195));
  ImageWell preview;
  EXPECT_EQ(preview.accessibleName(), QStringLiteral("Variant preview"));
  EXPECT_EQ(preview.toolTip(), QStringLiteral("Generate this variant to see a preview"));
  EXPECT_FALSE(preview.acceptDrops());
  EXPECT_EQ(preview.minimumHeight(), 220);
  EXPECT_TRUE(preview.pixmap.isNull());
  EXPECT_EQ(preview.timer.interval(), 40);
  EXPECT_FALSE(preview.timer.isActive());
}

TEST_F(Well, AcceptsExactlyOneLocalImageFileAndLightsItsFrame) {
  QDir(QString::fromStdString(folder.path().string())).mkdir(QStringLiteral("folder"));
  // None of these files is created, apart from the folder, so acceptance goes by the URL and its
  // name, not by the content.
  const auto local = [&](const char* name) {
    return QUrl::fromLocalFile(QString::fromStdString((folder / name).string()));
  };
  const struct {
    const char* what;
    QList<QUrl> urls;
    bool master;
    bool accepted;
  } cases[] = {
      {"one local PNG, capital extension", {local("MASTER.PNG")}, true, true},
      {"one local TIFF", {local("scan.tif")}, true, true},
      {"the same file on a preview", {local("MASTER.PNG")}, false, false},
      {"two image files", {local("a.png"), local("b.jpg")}, true, false},
      {"a remote URL", {QUrl(QStringLiteral("https://example.com/a.png"))}, true, false},
      {"a folder", {local("folder")}, true, false},
      {"a GIF", {local("anim.gif")}, true, false},
      {"no extension", {local("master")}, true, false},
      {"only a leading dot", {local(".png")}, true, false},
      {"no URLs", {}, true, false},
  };
  for (const auto& each : cases) {
    ImageWell well(each.master, 195);
    well.resize(300, 220);
    QMimeData data;
    if (!each.urls.isEmpty()) data.setUrls(each.urls);
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so that an accepted event can only be the well's doing.
    enter.ignore();
    deliver(well, enter);
    EXPECT_EQ(enter.isAccepted(), each.accepted) << each.what;
    EXPECT_EQ(well.hover, each.accepted) << each.what;
    // With 220 high at ratio 2 the image has 440 rows, and row 220 is the middle of the edge.
    EXPECT_EQ(frame_colour(well).name(QColor::HexRgb).toUpper(),
              each.accepted ? QStringLiteral("#E45B2F") : QStringLiteral("#514B46"))
        << each.what;
    if (each.accepted) {
      QDragLeaveEvent leave;
      deliver(well, leave);
      EXPECT_FALSE(well.hover) << each.what;
      EXPECT_EQ(frame_colour(well).name(QColor::HexRgb).toUpper(), QStringLiteral("#514B46")) << each.what;
    }
  }
}

TEST_F(Well, DropReportsThePathOnlyWhenEnabled) {
  const QString path = solid_png("master.png", {40, 30});
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(path)});
  for (const bool enabled : {true, false}) {
    ImageWell well(true, 195);
    QSignalSpy chosen(&well, &ImageWell::chosen);
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    deliver(well, enter);
    ASSERT_TRUE(well.hover);
    // Disabled between enter and drop: the highlight must still go out, but the drop is neither
    // accepted nor reported.
    well.setEnabled(enabled);
    QDropEvent dropped(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    dropped.ignore();
    deliver(well, dropped);
    EXPECT_FALSE(well.hover) << enabled;
    EXPECT_EQ(dropped.isAccepted(), enabled);
    ASSERT_EQ(chosen.size(), enabled ? 1 : 0);
    if (enabled) {
      EXPECT_EQ(chosen.first().first().toString(), path);
    }
  }
}

TEST_F(Well, OnlyAnEnabledLeftPressClicks) {
  ImageWell well(true, 195);
  well.resize(300, 220);
  well.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&well));
  QSignalSpy clicked(&well, &ImageWell::clicked);
  QTest::mousePress(&well, Qt::RightButton);
  QTest::mouseRelease(&well, Qt::RightButton);
  EXPECT_EQ(clicked.size(), 0);
  well.setEnabled(false);
  QTest::mouseClick(&well, Qt::LeftButton);
  EXPECT_EQ(clicked.size(), 0);
  // The same well reacts once enabled again, so the zero above came from its state and not from
  // clicks that missed it.
  well.setEnabled(true);
  QTest::mouseClick(&well, Qt::LeftButton);
  EXPECT_EQ(clicked.size(), 1);
}

TEST_F(Well, EmptyPathBringsBackThePlaceholder) {
  ImageWell well;
  well.resize(300, 220);
  well.set_image(solid_png("result.png", {400, 300}));
  ASSERT_TRUE(landed(well));
  EXPECT_FALSE(well.pixmap.isNull());
  EXPECT_EQ(well.toolTip(), QStringLiteral("Click to open the full-size result"));
  EXPECT_EQ(rendered(well).pixelColor(150, 110), QColor(200, 40, 30));
  well.set_image(QString());
  EXPECT_FALSE(well.decoding());
  EXPECT_TRUE(well.pixmap.isNull());
  EXPECT_EQ(well.image_size(), (imaging::Size{0, 0}));
  EXPECT_EQ(well.toolTip(), QStringLiteral("Generate this variant to see a preview"));
  EXPECT_EQ(rendered(well).pixelColor(150, 110 + 60), QColor(0x29, 0x29, 0x29));
}

// The picture sits at the area's integer centre, which rounds towards the
// top left: its two bands may differ by up to two pixels.
TEST_F(Well, ImageIsShownWholeAndCentredInTheInsetArea) {
  // The inset of 10 leaves an area of 280 x 200. The wide picture fills its width and is about 156
  // high, with bands near 22; the tall one fills its height and is 160 wide, with bands of 60.
  const struct {
    imaging::Size size;
    bool wide;
  } cases[] = {{{5504, 3072}, true}, {{1080, 1350}, false}};
  for (const auto& [size, wide] : cases) {
    ImageWell well;
    well.resize(300, 220);
    well.set_image(solid_png("picture.png", size));
    ASSERT_TRUE(landed(well));
    const QImage image = rendered(well);
    const QColor picture(200, 40, 30);
    // The first and last picture pixel along the middle line, across the
    // bands (`across`) or along the full side.
    const auto span = [&](bool across) {
      // Bands lie above and below a wide picture, so going across them means down a column; for a
      // tall one it means along a row. Without across, the two swap.
      const bool vertical = across == wide;
      const int length = vertical ? 220 : 300;
      int first = -1, last = -1;
      for (int i = 0; i < length; ++i)
        if ((vertical ? image.pixelColor(150, i) : image.pixelColor(i, 110)) == picture) {
          if (first < 0) first = i;
          last = i;
        }
      return std::tuple{first, last, length};
    };
    const auto [first, last, length] = span(true);
    ASSERT_GE(first, 0);
    // Counted from the inset area's edges. If the picture covers rows 32 to 187, before is 32 - 10
    // = 22 and after is 210 - 188 = 22.
    const int before = first - 10, after = (length - 10) - (last + 1);
    EXPECT_GT(before, 15) << size.width;
    EXPECT_LE(std::abs(before - after), 2) << size.width << ": " << before << " / " << after;
    const auto [start, end, side] = span(false);
    EXPECT_EQ(end - start + 1, side - 20) << size.width << ": the area is filled edge to edge";
    EXPECT_EQ(well.image_size(), size);
  }
}

TEST_F(Well, KeepsOnlyADisplaySizedCopyOfALargePhoto) {
  ImageWell well;
  well.resize(300, 220);
  well.set_image(QString::fromStdString(test::test_image("jpeg_large_photo_5312x2988_cc0.jpg").string()));
  ASSERT_TRUE(landed(well));
  const qreal ratio = well.devicePixelRatioF();
  EXPECT_LE(well.pixmap.width(), 600 * ratio);
  EXPECT_LE(well.pixmap.height(), 512 * ratio);
  EXPECT_GE(well.pixmap.width(), 560 * ratio);  // still sharp at the well's size
  EXPECT_EQ(well.image_size(), (imaging::Size{5312, 2988}));
  // The file's upright size, not the stored one.
  well.set_image(QString::fromStdString(test::test_image("jpeg_exif_orientation_6_landscape.jpg").string()));
  // The size is known as soon as set_image() returns; the pixmap has to wait for the decode, and
  // its shape then shows that the decode turned the picture too.
  EXPECT_EQ(well.image_size(), (imaging::Size{1800, 1200}));
  ASSERT_TRUE(landed(well));
  EXPECT_GT(well.pixmap.width(), well.pixmap.height());
}

TEST_F(Well, NotYetLaidOutDecodesForItsMinimumSize) {
  // A card made for the gallery gets its record before any layout has sized
  // it; a new widget's default 640 x 480 must not set the decode size.
  QWidget card;
  auto* well = new ImageWell(false, 215, &card);
  well->set_image(QString::fromStdString(test::test_image("jpeg_large_photo_5312x2988_cc0.jpg").string()));
  ASSERT_TRUE(landed(*well));
  const qreal ratio = well->devicePixelRatioF();
  // A well 300 wide gets at least 560 pixels, so one 640 wide would ask for more than the 512
  // allowed here. The lower limit keeps the copy from shrinking to the 100 x 215 minimum itself.
  EXPECT_LE(well->pixmap.width(), 512 * ratio);
  EXPECT_LE(well->pixmap.height(), 512 * ratio);
  EXPECT_GE(well->pixmap.width(), 500 * ratio);
}

// A gallery's wells decode only what comes into view.
TEST_F(Well, DecodesOnFirstPaintWhenAskedTo) {
  ImageWell well;
  well.resize(300, 220);
  // Set before the image, since set_image() would otherwise start the decode right away.
  well.set_decode_when_painted(true);
  well.set_image(solid_png("later.png", {400, 300}));
  // Would land any decode already started. decoding() still being true afterwards means that it
  // also covers one waiting for a paint.
  settle();
  EXPECT_TRUE(well.decoding());
  EXPECT_TRUE(well.pixmap.isNull());
  EXPECT_EQ(well.image_size(), (imaging::Size{400, 300}));
  rendered(well);
  ASSERT_TRUE(landed(well));
  EXPECT_EQ(rendered(well).pixelColor(150, 110), QColor(200, 40, 30));
}

TEST_F(Well, UnreadableFileKeepsThePreviousPicture) {
  ImageWell well;
  well.set_image(solid_png("kept.png", {64, 48}));
  ASSERT_TRUE(landed(well));
  const qint64 shown = well.pixmap.cacheKey();
  for (const char* name : {"gif_must_refuse.gif", "png_corrupt_signature.png", "png_corrupt_ihdr_crc.png",
                           "no_such_file.png"})
    EXPECT_THROW(well.set_image(QString::fromStdString(test::test_image(name).string())), tovra::Error) << name;
  // The refusal comes out of set_image() itself, before anything shown has changed: picture, size
  // and tool tip still belong to kept.png.
  EXPECT_EQ(well.pixmap.cacheKey(), shown);
  EXPECT_EQ(well.image_size(), (imaging::Size{64, 48}));
  EXPECT_EQ(well.toolTip(), QStringLiteral("Click to open the full-size result"));
}

// A sound header with a damaged body is only found out by the decode.
TEST_F(Well, DamagedBodyLeavesThePlaceholder) {
  ImageWell well;
  well.resize(300, 220);
  QSignalSpy shown(&well, &ImageWell::image_shown);
  well.set_image(QString::fromStdString(test::test_image("png_truncated.png").string()));
  EXPECT_TRUE(well.decoding());
  EXPECT_NE(well.image_size(), (imaging::Size{0, 0}));
  ASSERT_TRUE(landed(well));
  // The signal also comes once for a failed decode: it tells that the decode is over, not that
  // there is a picture.
  EXPECT_EQ(shown.size(), 1);
  EXPECT_TRUE(well.pixmap.isNull());
  EXPECT_EQ(rendered(well).pixelColor(150, 110 + 60), QColor(0x29, 0x29, 0x29));
}

TEST_F(Well, LatestImageWinsOverEarlierDecodes) {
  const QString large = QString::fromStdString(test::test_image("jpeg_large_photo_5312x2988_cc0.jpg").string());
  ImageWell well;
  well.resize(300, 220);
  QSignalSpy shown(&well, &ImageWell::image_shown);
  well.set_image(large);
  well.set_image(solid_png("latest.png", {400, 300}));
  ASSERT_TRUE(landed(well));
  // Lets the replaced large decode finish as well; the count staying at 1 means that nothing of it
  // was shown.
  settle();
  EXPECT_EQ(shown.size(), 1);
  EXPECT_EQ(well.image_size(), (imaging::Size{400, 300}));
  EXPECT_EQ(rendered(well).pixelColor(150, 110), QColor(200, 40, 30));

  // Cleared before its decode lands: the placeholder stays.
  well.set_image(large);
  well.set_image(QString());
  settle();
  EXPECT_EQ(shown.size(), 1);
  EXPECT_TRUE(well.pixmap.isNull());

  // A well gone before its decode lands is left alone.
  auto* gone = new ImageWell;
  gone->set_image(large);
  // Deleted while its decode may still be running; settle() then lets a late result arrive, which
  // must not reach the dead widget.
  delete gone;
  settle();
}

TEST_F(Well, AnimatesOnlyWhileVisibleWithActivity) {
  ImageWell well;
  well.resize(300, 220);
  well.set_activity(QStringLiteral("Generating…"));
  EXPECT_EQ(well.activity, QStringLiteral("Generating…"));
  // Activity alone is not enough: the timer needs the well to be visible as well. Hiding it stops
  // the timer but keeps the text, so that showing it again resumes.
  EXPECT_FALSE(well.timer.isActive());
  well.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&well));
  EXPECT_TRUE(well.timer.isActive());
  // The veil darkens the empty well.
  const QColor veiled = rendered(well).pixelColor(20, 100);
  EXPECT_LT(veiled.red(), 0x29);
  well.hide();
  EXPECT_FALSE(well.timer.isActive());
  well.show();
  EXPECT_TRUE(well.timer.isActive());
  well.set_activity();
  EXPECT_FALSE(well.timer.isActive());
  EXPECT_TRUE(well.activity.isEmpty());
  EXPECT_EQ(rendered(well).pixelColor(20, 100), QColor(0x29, 0x29, 0x29));
}

// The glows are drawn from one prepared image; they must look like the
// radial gradients they stand for.
TEST_F(Well, OverlayGlowsLookLikeTheirGradients) {
  ImageWell well(false, 215);
  well.resize(300, 215);
  well.set_activity(QStringLiteral("Generating…"));
  well.elapsed.invalidate();  // time zero, so the frame is known
  const QImage drawn = rendered(well, 2);

  well.set_activity();
  QImage expected = rendered(well, 2);
  {
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bounds(1, 1, 298, 213);
    painter.setBrush(QColor(30, 27, 25, 224));
    painter.drawRoundedRect(bounds, 9, 9);
    const QPointF center = bounds.center() - QPointF(0, 13);
    for (int x = -4; x <= 4; ++x)
      for (int y = -2; y <= 2; ++y) {
        const double distance = std::hypot(0.8 * x, y);
        // At time zero the middle dot has distance 0 and pulse 0.5 squared = 0.25, so its strength
        // is 0.22 + 0.78 * 0.25 = 0.415, the glow's radius 7.49 and its alpha 62.
        const double pulse = std::pow(0.5 + 0.5 * std::sin(1.1 * distance), 2);
        const double strength = (0.22 + 0.78 * pulse) * std::max(0.15, 1 - distance / 6);
        const QPointF point = center + QPointF(x * 18, y * 18);
        const double radius = 5 + 6 * strength;
        QRadialGradient glow(point, radius);
        glow.setColorAt(0, QColor(244, 113, 65, int(150 * strength)));
        glow.setColorAt(1, QColor(228, 91, 47, 0));
        painter.setBrush(glow);
        painter.drawEllipse(point, radius, radius);
        painter.setBrush(QColor(255, 157, 101, int(80 + 175 * strength)));
        painter.drawEllipse(point, 1.3 + 1.4 * strength, 1.3 + 1.4 * strength);
      }
  }
  // Above the text band, channel by channel.
  int worst = 0;
  // Stops at y = 160 in widget units. The lowest dots sit at 94.5 + 36 = 130.5 and their glows
  // reach at most 11 further, so the whole grid is compared.
  for (int y = 0; y < 2 * 160; ++y)
    for (int x = 0; x < drawn.width(); ++x) {
      const QRgb a = drawn.pixel(x, y), b = expected.pixel(x, y);
      worst = std::max(
          {worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
    }
  EXPECT_LE(worst, 3);
}

TEST_F(Well, GlowSpacingFollowsTheSmallerSide) {
  const auto gap = [](int width, int height) {
    return ImageWell::glow_gap(QRectF(QRect(0, 0, width, height)).adjusted(1, 1, -1, -1));
  };
  // The results fit the smallest of 18, a twelfth of the width and a tenth of the height, after
  // one pixel is taken off each side. Here 98 / 12 is below 218 / 10; at 400 x 120 it is 118 / 10
  // = 11.8 that wins, and 600 x 400 stops at 18.
  EXPECT_DOUBLE_EQ(gap(100, 220), 98.0 / 12);
  EXPECT_DOUBLE_EQ(gap(218, 182), 18.0);
  EXPECT_DOUBLE_EQ(gap(600, 400), 18.0);
  EXPECT_DOUBLE_EQ(gap(400, 120), 11.8);
}
