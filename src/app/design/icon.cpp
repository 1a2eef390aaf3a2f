/*
 * Builds icons and pixmaps from SVG drawings, putting off the parsing and painting of icons until
 * a size is asked for. `icon` and `svg_file_icon` only store a document or a path in an
 * `SvgIconEngine`; its `paint` and `pixmap` later parse the source once, draw through `draw` and
 * keep each result. `deferred_icon` goes a step further and puts off even the making of the icon,
 * by holding a function that `DeferredIconEngine` calls on first use. `render_svg` is the direct
 * route: it reads the file and draws at once, with nothing kept.
 */
#include "design/icon.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tovra::app::design {

namespace {

// 24 × 24 line drawings; the root element supplies fill, stroke and joins.
const QHash<QString, QString>& paths() {
  // Built on the first call and kept, so iterators from separate calls belong to the same table,
  // which `icon` relies on when it compares them.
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

// Stretches the document over the whole of `pixels`, counted in device pixels. An unreadable
// document or a size with no area gives a null pixmap, which callers pass on.
QPixmap draw(QSvgRenderer& renderer, const QSize& pixels) {
  if (!renderer.isValid() || pixels.isEmpty()) return {};
  QPixmap pixmap(pixels);
  // A new pixmap's contents are undefined, and the drawing leaves most of it uncovered.
  pixmap.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is handed on.
    QPainter painter(&pixmap);
    renderer.render(&painter);
  }
  return pixmap;
}

/// Draws an SVG document the first time a size is asked for and keeps what
/// it drew: building icons costs nothing until they are shown, and an icon
/// is sharp at any size and density. Other modes than Normal (a disabled
/// button's icon) are derived by the style, as for pixmap icons.
class SvgIconEngine : public QIconEngine {
public:
  /// `source` is the document itself, or a file's path when `is_file`.
  SvgIconEngine(QByteArray source, bool is_file, QList<QSize> sizes)
      : source_(std::move(source)), is_file_(is_file), sizes_(std::move(sizes)) {}

  // A copy takes along the pixmaps drawn so far and shares the parsed document if there is one;
  // copied before the first drawing, each engine parses for itself.
  QIconEngine* clone() const override { return new SvgIconEngine(*this); }
  QString key() const override { return QStringLiteral("tovra-svg"); }
  // The sizes on offer are hints for whoever picks one; `pixmap` draws any other size too.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return sizes_; }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  // `size` is in device pixels. Null results are kept as well, so a file that could not be read is
  // not tried again for that size.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const auto key = std::make_pair(std::make_pair(size.width(), size.height()), std::make_pair(int(mode), int(state)));
    if (const auto found = drawn_.constFind(key); found != drawn_.constEnd()) return *found;
    QPixmap result = draw(renderer(), size);
    // Deriving another mode needs a widget style, which only a QApplication has; without one the
    // normal drawing is used for every mode.
    if (!result.isNull() && mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
      QStyleOption option;
      option.palette = QGuiApplication::palette();
      result = QApplication::style()->generatedIconPixmap(mode, result, &option);
    }
    drawn_.insert(key, result);
    return result;
  }

  // Draws at the target's real resolution: a 20 × 20 rectangle at ratio 1.5 asks `pixmap` for 30 ×
  // 30 pixels, which then fill the 20 × 20 logical ones.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
    QPixmap drawn = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
    // Changes this copy only; the one kept in `drawn_` stays at ratio 1, so it can serve any
    // device that needs that many pixels.
    drawn.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, drawn);
  }

private:
  QSvgRenderer& renderer() {
    if (!renderer_) {
      // The argument's type picks the meaning: QSvgRenderer takes a QString as a file name and a
      // QByteArray as the document's contents.
      renderer_ = is_file_ ? std::make_shared<QSvgRenderer>(QString::fromUtf8(source_))
                           : std::make_shared<QSvgRenderer>(source_);
    }
    return *renderer_;
  }

  QByteArray source_;
  bool is_file_;
  QList<QSize> sizes_;
  std::shared_ptr<QSvgRenderer> renderer_;  // shared by clones; GUI thread only
  // Keyed by ((width, height), (mode, state)).
  QHash<std::pair<std::pair<int, int>, std::pair<int, int>>, QPixmap> drawn_;
};

/// Stands for the icon `make` returns, asked for on first use. Whether it
/// is null is answered without asking: the icons deferred are never null.
class DeferredIconEngine : public QIconEngine {
public:
  explicit DeferredIconEngine(std::function<QIcon()> make) : make_(std::move(make)) {}

  // A copy made before the first use calls `make_` again for itself; one made later shares the
  // finished icon.
  QIconEngine* clone() const override { return new DeferredIconEngine(*this); }
  QString key() const override { return QStringLiteral("tovra-deferred"); }
  // Asking for sizes already counts as a first use and makes the icon.
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return made().availableSizes(mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return made().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return made().pixmap(size, mode, state);
  }
  // With a `size` of 40 × 40 and a `scale` of 2, the icon is asked for 20 × 20 logical pixels at
  // ratio 2, which is 40 × 40 device pixels again.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    // `size` is in device pixels here; QIcon wants logical ones.
    return made().pixmap(size / scale, scale, mode, state);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    made().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  void virtual_hook(int id, void* data) override {
    // For this hook `data` points to the bool that takes the answer. Calling `made()` here would
    // load the icon on a mere null check and undo the deferral.
    if (id == QIconEngine::IsNullHook) {
      *static_cast<bool*>(data) = false;
      return;
    }
    QIconEngine::virtual_hook(id, data);
  }

private:
  // The optional tells "not asked yet" from "asked, and got an empty icon", so `make_` runs once
  // even when it returns an empty one. If it throws, nothing is stored and the next use tries
  // again.
  const QIcon& made() {
    if (!made_) made_ = make_();
    return *made_;
  }

  std::function<QIcon()> make_;
  std::optional<QIcon> made_;
};

}  // namespace

// `color` goes into the stroke attribute as it stands. The stroke width belongs to the 24-unit box
// and scales with the icon: at 20 pixels it is 1.65 × 20 / 24, about 1.4 pixels.
QIcon icon(const QString& name, const QString& color, int size) {
  const auto found = paths().constFind(name);
  if (found == paths().constEnd()) throw std::out_of_range("no icon named " + name.toStdString());
  const QString svg = QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                                     R"(stroke="%1" stroke-width="1.65" stroke-linecap="round" )"
                                     R"(stroke-linejoin="round">%2</svg>)")
                          .arg(color, *found);
  // QIcon takes ownership of the engine. `size` is just the size on offer, not a limit.
  return QIcon(new SvgIconEngine(svg.toUtf8(), false, {QSize(size, size)}));
}

// The path is not opened here, so a wrong one shows only when the icon is drawn.
QIcon svg_file_icon(const QString& path, const QList<QSize>& sizes) {
  return QIcon(new SvgIconEngine(path.toUtf8(), true, sizes));
}

// `make` must hold a function, and whatever it captures must still be valid at the first use,
// which may come much later.
QIcon deferred_icon(std::function<QIcon()> make) { return QIcon(new DeferredIconEngine(std::move(make))); }

QPixmap render_svg(const QString& path, int edge, qreal device_ratio) {
  QSvgRenderer renderer(path);
  // Rounded to whole pixels: an edge of 28 at ratio 1.5 gives 42. An edge of zero gives a null
  // pixmap.
  const int pixels = qRound(edge * device_ratio);
  QPixmap pixmap = draw(renderer, QSize(pixels, pixels));
  // Makes the pixmap take up `edge` logical pixels in a layout instead of its full pixel count.
  pixmap.setDevicePixelRatio(device_ratio);
  return pixmap;
}

}  // namespace tovra::app::design
