/*
 * Turns a safe zone, given as fractions of each side, into four shaded margins and a dashed inner
 * edge. `paint_safe_zone` does the drawing on whatever painter it is given, and
 * `safe_zone_overlay` runs it on a transparent image, so both show the same geometry.
 */
#include "safe_zone_overlay.h"

#include <QBuffer>
#include <QImage>
#include <QPen>

namespace tovra::services {

namespace {

// A warm red that reads over photographs, half seen through.
const QColor SHADE(214, 48, 49, 96);
const QColor EDGE(214, 48, 49);

}  // namespace

void paint_safe_zone(QPainter& painter, const QRectF& picture, const placements::SafeZone& zone) {
  if (zone.empty() || picture.isEmpty()) return;
  // Scales the fractions to the picture: a top of 0.1 on a height of 1000 shades 100 units.
  const double top = picture.height() * zone.top;
  const double bottom = picture.height() * zone.bottom;
  const double left = picture.width() * zone.left;
  const double right = picture.width() * zone.right;
  const QRectF safe = picture.adjusted(left, top, -right, -bottom);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(SHADE);
  // Four bands, none painted twice: top and bottom full width, the sides between.
  painter.drawRect(QRectF(picture.left(), picture.top(), picture.width(), top));
  painter.drawRect(QRectF(picture.left(), safe.bottom(), picture.width(), bottom));
  painter.drawRect(QRectF(picture.left(), safe.top(), left, safe.height()));
  painter.drawRect(QRectF(safe.right(), safe.top(), right, safe.height()));
  QPen pen(EDGE);
  // The edge grows with the picture: 3.6 wide at 1200 × 0.9 = 1080, and never thinner than 1.
  pen.setWidthF(std::max(1.0, picture.width() / 300));
  pen.setStyle(Qt::DashLine);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(safe);
  painter.restore();
}

QByteArray safe_zone_overlay(imaging::Size size, const placements::SafeZone& zone) {
  QImage overlay(size.width, size.height, QImage::Format_ARGB32_Premultiplied);
  overlay.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is saved below.
    QPainter painter(&overlay);
    paint_safe_zone(painter, QRectF(0, 0, size.width, size.height), zone);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  overlay.save(&buffer, "PNG");
  return png;
}

}  // namespace tovra::services
