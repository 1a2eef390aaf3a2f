#include "design/application_style.h"

#include "design/icon.h"

#include <QPointer>

namespace tovra::app::design {

QIcon ApplicationStyle::standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const {
  // The option is gone by the time the icon is drawn; without one the base
  // style gives the same icon, so only icons asked for without one wait.
  if (option != nullptr) return QProxyStyle::standardIcon(icon, option, widget);
  return deferred_icon(
      [base = QPointer<QStyle>(baseStyle()), icon] { return base.isNull() ? QIcon() : base->standardIcon(icon); });
}

}  // namespace tovra::app::design
