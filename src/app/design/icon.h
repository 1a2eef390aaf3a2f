#pragma once

#include <QByteArray>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

namespace tovra::app::design {

/// The twelve line icons by name, stroked in `color` (an SVG colour), at
/// `size` logical pixels, sharp at any device pixel ratio. Nothing is drawn
/// until a widget asks for a pixmap, and each size is drawn once. A name
/// outside the set is a programming error and throws std::out_of_range.
QIcon icon(const QString& name, const QString& color = QStringLiteral("#D9D5D2"), int size = 20);

/// An icon drawn from an SVG file on first use at each size asked for;
/// `sizes` are the sizes it offers (desktops pick the window icon's from
/// them). A missing or broken file gives null pixmaps.
QIcon svg_file_icon(const QString& path, const QList<QSize>& sizes);

/// An icon that calls `make` the first time it is drawn or measured and
/// then stands for what it returned.
QIcon deferred_icon(std::function<QIcon()> make);

/// An SVG file drawn into a transparent pixmap of `edge` logical pixels at
/// `device_ratio`; a null pixmap when the file is missing or broken.
QPixmap render_svg(const QString& path, int edge, qreal device_ratio);

}  // namespace tovra::app::design
