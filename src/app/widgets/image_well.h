#pragma once

#include "imaging/imaging.h"
#include "placements/placements.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

class QPainter;
class QThreadPool;

namespace tovra::app::widgets {

/// The framed picture area: one image scaled to fit, or a dotted placeholder
/// with the brand mark, optionally under an animated activity overlay. In
/// drop mode (the master well) it takes one dragged image file; in preview
/// mode (a result card) it only shows and reports clicks.
class ImageWell : public QWidget {
  Q_OBJECT

public:
  explicit ImageWell(bool drop = false, int height = 220, QWidget* parent = nullptr);
  ~ImageWell() override;

  /// Shows the image file at `path`, or the placeholder when `path` is empty.
  /// Only the header is read here: an unreadable, refused or oversized file
  /// throws `tovra::Error` before anything in the well has changed. The
  /// picture itself is decoded off the GUI thread at about twice the size
  /// the well can show (a large picture costs little memory and no pause);
  /// the placeholder stands until it lands, and stays when the file's body
  /// turns out to be damaged. A later call wins over an earlier decode.
  void set_image(const QString& path);
  /// A picture given to `set_image` is still being decoded (or, with
  /// `set_decode_when_painted`, waits to be).
  bool decoding() const { return decoding_; }
  /// With `later` set, a picture given to `set_image` is decoded only once
  /// the well is first painted, that is once it is in view: a gallery of a
  /// hundred and more results decodes the few on screen, not all of them.
  void set_decode_when_painted(bool later) { decode_when_painted_ = later; }
  /// The one thread every well decodes on, one picture at a time (tests and
  /// benchmarks wait on it).
  static QThreadPool& decode_pool();
  /// Lays the overlay with `text` over the well and starts its animation
  /// from time zero; an empty text removes it.
  void set_activity(const QString& text = {});
  /// The file given to `set_image` is still there with the size and time it
  /// had then (true without one): the picture shown is still the file's.
  bool file_unchanged() const;
  /// The shown file's own pixel size, upright, from its header; {0, 0}
  /// without an image.
  imaging::Size image_size() const { return image_size_; }

  /// Shades `zone` over the shown picture and draws its edge (nothing for an
  /// empty zone), and says so in the well's accessible description. Without
  /// a picture the zone is drawn over an outline of `shape`'s proportions,
  /// when one is given.
  void set_safe_zone(const placements::SafeZone& zone, imaging::Size shape = {});
  const placements::SafeZone& safe_zone() const { return safe_zone_; }

  /// Spacing of the overlay's glows inside `bounds`.
  static qreal glow_gap(const QRectF& bounds);

  /// The display copy of the shown image (not the file's full size); null
  /// when nothing is shown, or while it is being decoded.
  QPixmap pixmap;
  /// Drop mode (true) or preview mode (false).
  const bool drop;
  /// An acceptable file is being dragged over the well.
  bool hover = false;
  /// The overlay's text; empty means no overlay.
  QString activity;
  /// Time base of the animation.
  QElapsedTimer elapsed;
  /// Repaints the well while the overlay animates; runs only while visible.
  QTimer timer;

Q_SIGNALS:
  /// A local file was dropped on the enabled well: its absolute path.
  void chosen(const QString& path);
  /// The left button was pressed on the enabled well.
  void clicked();
  /// The decode started by the latest `set_image` has ended: `pixmap` holds
  /// the picture, or stays null when the file's body was damaged.
  void image_shown();

protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

  void paint_activity(QPainter& painter, const QRectF& bounds);

private:
  /// The placeholder mark every well draws, read once; draws nothing when
  /// its file is missing.
  static QSvgRenderer& mark();
  const QPixmap& scaled_to(QSize logical, qreal ratio);
  void start_decode();
  void show_decoded(quint64 generation, QImage image);

  imaging::Size image_size_;
  placements::SafeZone safe_zone_;
  imaging::Size zone_shape_;
  // `pixmap` scaled for the current image area, made again only when the
  // image, the area or the device's pixel ratio changes.
  QPixmap scaled_;
  qint64 scaled_from_ = 0;
  // Each set_image and the well's end count up; a decode whose number is no
  // longer the latest is skipped if it has not started and dropped if it has.
  std::shared_ptr<std::atomic<quint64>> generation_ = std::make_shared<std::atomic<quint64>>(0);
  bool decoding_ = false;
  bool decode_when_painted_ = false;
  // The file whose decode has not been queued yet; empty once it has.
  std::filesystem::path undecoded_;
  struct FileStamp {
    std::uintmax_t bytes = 0;
    std::filesystem::file_time_type modified;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
  std::filesystem::path shown_file_;
  std::optional<FileStamp> shown_stamp_;
};

}  // namespace tovra::app::widgets
