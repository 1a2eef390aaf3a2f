#pragma once

#include "imaging/imaging.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace tovra::app::widgets {

/// The framed picture area: one image scaled to fit, or a dotted placeholder
/// with the brand mark, optionally under an animated activity overlay. In
/// drop mode (the master well) it takes one dragged image file; in preview
/// mode (a result card) it only shows and reports clicks.
class ImageWell : public QWidget {
  Q_OBJECT

public:
  explicit ImageWell(bool drop = false, int height = 220, QWidget* parent = nullptr);

  /// Shows the image file at `path`, or the placeholder when `path` is empty.
  /// The file is decoded once at about twice the size the well can show, so
  /// a large picture costs little memory. Throws `tovra::Error` (unreadable,
  /// refused or damaged file) before anything in the well has changed.
  void set_image(const QString& path);
  /// Lays the overlay with `text` over the well and starts its animation
  /// from time zero; an empty text removes it.
  void set_activity(const QString& text = {});
  /// The shown file's own pixel size, upright, from its header; {0, 0}
  /// without an image.
  imaging::Size image_size() const { return image_size_; }

  /// Spacing of the overlay's glows inside `bounds`.
  static qreal glow_gap(const QRectF& bounds);

  /// The display copy of the shown image (not the file's full size); null
  /// when nothing is shown.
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
  /// The placeholder mark; draws nothing when its file is missing.
  QSvgRenderer mark;

Q_SIGNALS:
  /// A local file was dropped on the enabled well: its absolute path.
  void chosen(const QString& path);
  /// The left button was pressed on the enabled well.
  void clicked();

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
  const QPixmap& scaled_to(QSize logical, qreal ratio);

  imaging::Size image_size_;
  // `pixmap` scaled for the current image area, made again only when the
  // image, the area or the device's pixel ratio changes.
  QPixmap scaled_;
  qint64 scaled_from_ = 0;
};

}  // namespace tovra::app::widgets
