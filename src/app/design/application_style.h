#pragma once

#include <QProxyStyle>

namespace tovra::app::design {

/// The platform's style, except that the standard icons are read when first
/// drawn: Qt's own widgets ask for some as they are built (the menu bar its
/// overflow arrow), and reading one loads every image plugin Qt has, which
/// would slow down the start for an icon that is rarely shown.
class ApplicationStyle : public QProxyStyle {
public:
  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace tovra::app::design
