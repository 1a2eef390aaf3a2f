#pragma once

#include <QIcon>
#include <QString>

namespace tovra::app::design {

/// The twelve line icons by name, stroked in `color` (an SVG colour), with
/// pixmaps of `size`, 2 × `size` and 3 × `size` pixels at device pixel ratios
/// 1, 2 and 3. Rendered at every call. A name outside the set is a
/// programming error and throws std::out_of_range.
QIcon icon(const QString& name, const QString& color = QStringLiteral("#D9D5D2"), int size = 20);

}  // namespace tovra::app::design
