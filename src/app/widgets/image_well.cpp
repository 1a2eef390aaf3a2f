#include "widgets/image_well.h"

#include "design/style.h"
#include "imaging/read_image.h"
#include "jobs/job.h"
#include "safe_zone_overlay.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace tovra::app::widgets {

namespace {

const QStringList DROPPABLE_EXTENSIONS{QStringLiteral(".png"),  QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                       QStringLiteral(".webp"), QStringLiteral(".tif"), QStringLiteral(".tiff")};

// The last path component's text from its last dot, lower-cased; a name
// whose only dot leads it (".png") has none.
QString extension_of(const QUrl& url) {
  const QString name = url.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > 0 ? name.mid(dot).toLower() : QString();
}

QString preview_tool_tip(bool showing) {
  return showing ? QStringLiteral("Click to open the full-size result")
                 : QStringLiteral("Generate this variant to see a preview");
}

// The glow at full strength: the radial gradient from the glow colour,
// opaque, to the rim colour, transparent. A glow whose centre alpha is `a`
// is this image at opacity a / 255 (the gradient's premultiplied colour is
// proportional to its centre alpha), scaled to its radius; that looks the
// same, to within 2 of 255 per channel, and costs a scaled blit instead of a
// gradient computed pixel by pixel, a seventh of the frame time.
const QImage& glow_sprite() {
  static const QImage sprite = [] {
    constexpr int SIDE = 64;
    QImage image(SIDE, SIDE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF centre(SIDE / 2.0, SIDE / 2.0);
    QRadialGradient glow(centre, SIDE / 2.0);
    glow.setColorAt(0, QColor(244, 113, 65, 255));
    glow.setColorAt(1, QColor(228, 91, 47, 0));
    painter.setBrush(glow);
    painter.drawEllipse(centre, SIDE / 2.0, SIDE / 2.0);
    return image;
  }();
  return sprite;
}

// Decoding at twice the widget's size leaves room for it to grow without
// blurring; a well not laid out yet has only its minimum size to go by.
constexpr int DISPLAY_OVERSIZE = 2;
constexpr int SMALLEST_DISPLAY_EDGE = 512;

}  // namespace

ImageWell::ImageWell(bool drop_mode, int height, QWidget* parent) : QWidget(parent), drop(drop_mode) {
  setMinimumHeight(height);
  setMinimumWidth(100);
  setAcceptDrops(drop);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(drop ? QStringLiteral("Master visual drop area") : QStringLiteral("Variant preview"));
  setToolTip(drop ? QStringLiteral("Drop an image or click to choose a master visual") : preview_tool_tip(false));
  timer.setInterval(40);
  connect(&timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSvgRenderer& ImageWell::mark() {
  // Owned by the application like the decode pool; a gallery of 180 cards
  // would otherwise read and parse the file 180 times.
  static QPointer<QSvgRenderer> renderer;
  if (renderer.isNull()) {
    renderer = new QSvgRenderer(QCoreApplication::instance());
    // Missing artwork leaves the mark out, quietly.
    const QString artwork = design::BRAND() + QStringLiteral("/ImagePlaceholderBackground.svg");
    if (QFileInfo::exists(artwork)) renderer->load(artwork);
  }
  return *renderer;
}

// Preview decodes run one at a time on a thread of their own: a gallery
// rebuilt with dozens of 4K results queues a decode per card, and decodes
// side by side hold their buffers at once while showing the previews no
// sooner on a machine whose cores the batch already keeps busy. Owned by
// the application, so it is gone (its queue drained) before the application
// is.
QThreadPool& ImageWell::decode_pool() {
  static QPointer<QThreadPool> pool;
  if (pool.isNull()) {
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setMaxThreadCount(1);
  }
  return *pool;
}

ImageWell::~ImageWell() {
  // A decode still queued for this well is skipped.
  ++*generation_;
}

void ImageWell::set_image(const QString& path) {
  imaging::Size size;
  const std::filesystem::path file = QFile::encodeName(path).toStdString();
  if (!path.isEmpty()) {
    // The decode may be the first image work of the process, and it runs on
    // another thread.
    imaging::initialise(nullptr);
    // The header alone, so that a refused file throws before anything here
    // has changed.
    size = core::read_upright_size(file);
  }
  ++*generation_;
  pixmap = QPixmap();
  image_size_ = size;
  scaled_ = QPixmap();
  decoding_ = !path.isEmpty();
  undecoded_ = file;
  shown_file_ = file;
  shown_stamp_ = path.isEmpty() ? std::nullopt : stamp_of(file);
  if (!drop) setToolTip(preview_tool_tip(!path.isEmpty()));
  update();
  if (decoding_ && !decode_when_painted_) start_decode();
}

std::optional<ImageWell::FileStamp> ImageWell::stamp_of(const std::filesystem::path& file) {
  std::error_code failed;
  FileStamp stamp;
  stamp.bytes = std::filesystem::file_size(file, failed);
  if (!failed) stamp.modified = std::filesystem::last_write_time(file, failed);
  return failed ? std::nullopt : std::optional(stamp);
}

bool ImageWell::file_unchanged() const { return shown_file_.empty() || stamp_of(shown_file_) == shown_stamp_; }

void ImageWell::start_decode() {
  const std::filesystem::path file = std::exchange(undecoded_, {});
  const qreal ratio = devicePixelRatioF();
  const auto edge = [ratio](int logical) {
    return static_cast<int>(std::ceil(std::max(DISPLAY_OVERSIZE * logical, SMALLEST_DISPLAY_EDGE) * ratio));
  };
  // A well that no layout has sized yet (a card just made for the gallery)
  // still has a new widget's default 640 x 480, which would decode every
  // preview at up to four times the pixels it needs.
  const QSize shown = testAttribute(Qt::WA_Resized) ? QWidget::size().expandedTo(minimumSize()) : minimumSize();
  const imaging::Size box{edge(shown.width()), edge(shown.height())};

  // A PNG cannot be shrunk while it loads, so a 4K result takes most of a
  // second to decode: far too long for the GUI thread.
  decode_pool().start(
      [file, box, generation = generation_->load(), latest = generation_, well = QPointer<ImageWell>(this)]() mutable {
        if (latest->load() != generation) return;
        jobs::run_in_background();
        QImage image;
        try {
          // Made ready for the screen here, so that the GUI thread only wraps it.
          image = core::read_display_image(file, box).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        } catch (const std::exception&) {
          // The header was sound, the body is not: the placeholder stays.
        }
        // The pointer is only read on the GUI thread, where the well lives.
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [well = std::move(well), generation, image = std::move(image)]() mutable {
              if (well) well->show_decoded(generation, std::move(image));
            },
            Qt::QueuedConnection);
      });
}

void ImageWell::show_decoded(quint64 generation, QImage image) {
  if (generation != generation_->load()) return;
  pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(std::move(image));
  scaled_ = QPixmap();
  decoding_ = false;
  update();
  Q_EMIT image_shown();
}

void ImageWell::set_activity(const QString& text) {
  activity = text;
  if (!activity.isEmpty()) {
    elapsed.start();
    if (isVisible()) timer.start();
  } else {
    timer.stop();
  }
  update();
}

qreal ImageWell::glow_gap(const QRectF& bounds) {
  return std::min({18.0, bounds.width() / 12.0, bounds.height() / 10.0});
}

void ImageWell::hideEvent(QHideEvent* event) {
  timer.stop();
  QWidget::hideEvent(event);
}

void ImageWell::showEvent(QShowEvent* event) {
  if (!activity.isEmpty()) timer.start();
  QWidget::showEvent(event);
}

void ImageWell::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && isEnabled()) {
    Q_EMIT clicked();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ImageWell::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* dragged = event->mimeData();
  const bool acceptable = drop && dragged->hasUrls() && dragged->urls().size() == 1 &&
                          dragged->urls().first().isLocalFile() &&
                          DROPPABLE_EXTENSIONS.contains(extension_of(dragged->urls().first()));
  if (!acceptable) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  hover = true;
  update();
}

void ImageWell::dragLeaveEvent(QDragLeaveEvent* event) {
  hover = false;
  update();
  QWidget::dragLeaveEvent(event);
}

void ImageWell::dropEvent(QDropEvent* event) {
  hover = false;
  update();
  if (isEnabled() && event->mimeData()->hasUrls()) {
    Q_EMIT chosen(event->mimeData()->urls().first().toLocalFile());
    event->acceptProposedAction();
  }
}

const QPixmap& ImageWell::scaled_to(QSize logical, qreal ratio) {
  const QSize device = (QSizeF(logical) * ratio).toSize();
  if (scaled_from_ != pixmap.cacheKey() || scaled_.size() != device || scaled_.devicePixelRatio() != ratio) {
    // Sharp on a high-density screen: the pixels are made for the device,
    // the geometry stays in logical pixels.
    scaled_ = pixmap.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled_.setDevicePixelRatio(ratio);
    scaled_from_ = pixmap.cacheKey();
  }
  return scaled_;
}

void ImageWell::set_safe_zone(const placements::SafeZone& zone, imaging::Size shape) {
  if (zone == safe_zone_ && shape == zone_shape_) return;
  safe_zone_ = zone;
  zone_shape_ = shape;
  setAccessibleDescription(zone.empty() ? QString()
                                        : QStringLiteral("Safe zone shaded: keep %1 clear of text, logos and calls to "
                                                         "action")
                                              .arg(QString::fromStdString(placements::zone_sides(zone))));
  update();
}

void ImageWell::paintEvent(QPaintEvent*) {
  if (!undecoded_.empty()) start_decode();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect()).adjusted(1, 1, -1, -1);

  painter.setPen(QPen(QColor(hover ? design::ORANGE : "#514B46"), 1));
  painter.setBrush(QColor("#292929"));
  painter.drawRoundedRect(bounds, 9, 9);

  if (!pixmap.isNull()) {
    const QRect area = rect().adjusted(10, 10, -10, -10);
    const QSize shown = pixmap.size().scaled(area.size(), Qt::KeepAspectRatio);
    if (!shown.isEmpty()) {
      const QPoint centre = area.center();
      // The painter's own scale: when the well is rendered into a denser
      // image than its screen, the device reports the screen's ratio.
      const qreal ratio = std::max(painter.device()->devicePixelRatioF(), painter.deviceTransform().m11());
      const QPoint corner(centre.x() - shown.width() / 2, centre.y() - shown.height() / 2);
      painter.drawPixmap(corner, scaled_to(shown, ratio));
      services::paint_safe_zone(painter, QRectF(corner, shown), safe_zone_);
    }
  } else {
    painter.setPen(QPen(QColor("#383634"), 1.2));
    std::vector<QPointF> dots;
    for (int x = 15; x < width() - 8; x += 15)
      for (int y = 15; y < height() - 8; y += 15) dots.emplace_back(x, y);
    painter.drawPoints(dots.data(), static_cast<int>(dots.size()));

    const qreal side = std::min(65.0, 0.31 * height());
    if (!safe_zone_.empty() && zone_shape_.width > 0 && zone_shape_.height > 0) {
      // The picture to come, outlined, with its zone.
      const QRect area = rect().adjusted(10, 10, -10, -10);
      const QSize shape = QSize(zone_shape_.width, zone_shape_.height).scaled(area.size(), Qt::KeepAspectRatio);
      const QRectF outline(area.center().x() - shape.width() / 2.0, area.center().y() - shape.height() / 2.0,
                           shape.width(), shape.height());
      painter.setPen(QPen(QColor("#514B46"), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(outline);
      services::paint_safe_zone(painter, outline, safe_zone_);
    }
    if (QSvgRenderer& placeholder = mark(); placeholder.isValid())
      placeholder.render(&painter, QRectF((width() - side) / 2, (height() - side) / 2 - (drop ? 16 : 0), side, side));
    if (drop) {
      painter.setPen(QColor("#B6AEA7"));
      painter.drawText(QRect(8, height() - 51, width() - 16, 39), Qt::AlignCenter,
                       QStringLiteral("Drop your master visual here"));
    }
  }

  if (!activity.isEmpty()) paint_activity(painter, bounds);
}

void ImageWell::paint_activity(QPainter& painter, const QRectF& bounds) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(30, 27, 25, 224));
  painter.drawRoundedRect(bounds, 9, 9);

  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const double time = elapsed.isValid() ? static_cast<double>(elapsed.elapsed()) / 1000.0 : 0.0;
  const QPointF center = bounds.center() - QPointF(0, 13);
  const qreal gap = glow_gap(bounds);
  for (int x = -4; x <= 4; ++x)
    for (int y = -2; y <= 2; ++y) {
      const double distance = std::sqrt((0.8 * x) * (0.8 * x) + double(y) * y);
      const double pulse = std::pow(0.5 + 0.5 * std::sin(1.1 * distance - 3 * time), 2);
      const double strength = (0.22 + 0.78 * pulse) * std::max(0.15, 1 - distance / 6);
      const QPointF point = center + QPointF(x * gap, y * gap);
      const qreal radius = 5 + 6 * strength;
      painter.setOpacity(static_cast<int>(150 * strength) / 255.0);
      painter.drawImage(QRectF(point - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius)), glow_sprite());
      painter.setOpacity(1);
      painter.setBrush(QColor(255, 157, 101, static_cast<int>(80 + 175 * strength)));
      const qreal core = 1.3 + 1.4 * strength;
      painter.drawEllipse(point, core, core);
    }

  painter.setPen(QColor("#F4BE9E"));
  painter.drawText(QRectF(bounds.left() + 8, bounds.bottom() - 43, bounds.width() - 16, 33), Qt::AlignCenter, activity);
}

}  // namespace tovra::app::widgets
