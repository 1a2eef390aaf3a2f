#include "design/icon.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <stdexcept>

namespace tovra::app::design {

namespace {

// 24 × 24 line drawings; the root element supplies fill, stroke and joins.
const QHash<QString, QString>& paths() {
  static const QHash<QString, QString> PATHS{
      {QStringLiteral("upload"),
       QStringLiteral(R"(<path d="M12 16V3m-5 5 5-5 5 5M4 15v5a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-5"/>)")},
      {QStringLiteral("spark"),
       QStringLiteral(R"(<path d="m12 3 2.5 6.5L21 12l-6.5 2.5L12 21l-2.5-6.5L3 12l6.5-2.5ZM20 2v4m-2-2h4"/>)")},
      {QStringLiteral("folder"), QStringLiteral(R"(<path d="M3 6h6l2 3h10l-2 11H3ZM3 9V4h6l2 2h8v3"/>)")},
      {QStringLiteral("save"), QStringLiteral(R"(<path d="M4 3h13l4 4v14H3V3ZM7 3v6h9V3M7 21v-8h10v8"/>)")},
      {QStringLiteral("settings"), QStringLiteral(R"(<path d="M4 6h16M4 12h16M4 18h16"/><circle cx="8" cy="6" r="2"/>)"
                                                  R"(<circle cx="16" cy="12" r="2"/><circle cx="10" cy="18" r="2"/>)")},
      {QStringLiteral("language"),
       QStringLiteral(R"(<path d="M3 5h12M9 3v2m-4 0c0 6 4 9 9 11M13 5C13 10 9 14 3 16m11 5 4-11 4 11m-6-4h4"/>)")},
      {QStringLiteral("grid"),
       QStringLiteral(
           R"(<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/>)"
           R"(<rect x="3" y="14" width="7" height="7" rx="1.5"/>)"
           R"(<rect x="14" y="14" width="7" height="7" rx="1.5"/>)")},
      {QStringLiteral("refresh"), QStringLiteral(R"(<path d="M20 8a9 9 0 1 0 1 7M20 3v6h-6"/>)")},
      {QStringLiteral("open"), QStringLiteral(R"(<path d="M14 3h7v7m0-7L10 14M10 4H4v16h16v-6"/>)")},
      {QStringLiteral("check"), QStringLiteral(R"(<path d="m5 12 4 4L19 6"/>)")},
      {QStringLiteral("stop"), QStringLiteral(R"(<rect x="5" y="5" width="14" height="14" rx="2"/>)")},
      {QStringLiteral("image"),
       QStringLiteral(R"(<rect x="3" y="3" width="18" height="18" rx="3"/><circle cx="8" cy="8" r="1.5"/>)"
                      R"(<path d="m3 17 6-6 4 4 3-3 5 5"/>)")},
  };
  return PATHS;
}

}  // namespace

QIcon icon(const QString& name, const QString& color, int size) {
  const auto found = paths().constFind(name);
  if (found == paths().constEnd()) throw std::out_of_range("no icon named " + name.toStdString());
  const QString svg = QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                                     R"(stroke="%1" stroke-width="1.65" stroke-linecap="round" )"
                                     R"(stroke-linejoin="round">%2</svg>)")
                          .arg(color, *found);
  QSvgRenderer renderer(svg.toUtf8());
  QIcon result;
  for (const int scale : {1, 2, 3}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    {
      QPainter painter(&pixmap);
      renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(scale);
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace tovra::app::design
