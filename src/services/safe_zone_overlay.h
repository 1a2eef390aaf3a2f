#pragma once

#include "imaging/imaging.h"
#include "placements/placements.h"

#include <QByteArray>
#include <QPainter>
#include <QRectF>

// How a format's safe zone is shown over its picture, on screen and on the
// contact sheet alike: the zone shaded, its inner edge drawn.
namespace tovra::services {

/// Shades `zone` over the picture drawn in `picture`, and draws its edge.
/// Paints nothing for an empty zone.
void paint_safe_zone(QPainter& painter, const QRectF& picture, const placements::SafeZone& zone);

/// The same as a transparent PNG of `size`, to lay over a picture of that size.
QByteArray safe_zone_overlay(imaging::Size size, const placements::SafeZone& zone);

}  // namespace tovra::services
