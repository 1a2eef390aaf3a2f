/*
 * Makes labels and buttons that the style sheet themes through their object name and `primary`
 * property, and pairs a readout's text with its accessible name.
 */
#include "design/widgets.h"

#include "design/icon.h"

#include <QLabel>
#include <QPushButton>

namespace tovra::app::design {

QLabel* label(const QString& text, const QString& kind, bool wrap) {
  auto* result = new QLabel(text);
  // Otherwise Qt guesses the format and may read text such as "<b>" as markup.
  result->setTextFormat(Qt::PlainText);
  result->setObjectName(kind);
  result->setWordWrap(wrap);
  if (kind == QLatin1String("badge")) {
    result->setAlignment(Qt::AlignCenter);
    result->setFixedHeight(24);
    result->setMinimumWidth(34);
    result->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  return result;
}

void show_readout(QLabel* readout, const QString& caption, const QString& value) {
  readout->setText(value);
  // Caption "Size" with value "Large" is announced as "Size: Large".
  readout->setAccessibleName(value.startsWith(caption) ? value : caption + QStringLiteral(": ") + value);
}

QPushButton* button(const QString& text, const QString& symbol, bool primary) {
  // Qt takes a single "&" as a shortcut mark; "&&" shows one "&".
  auto* result = new QPushButton(QString(text).replace(QLatin1Char('&'), QLatin1String("&&")));
  result->setFixedHeight(40);
  result->setCursor(Qt::PointingHandCursor);
  result->setProperty("primary", primary);
  if (!symbol.isEmpty()) {
    result->setIcon(icon(symbol, primary ? QStringLiteral("#FFFFFF") : QStringLiteral("#D9D5D2")));
    result->setIconSize(QSize(17, 17));
  }
  return result;
}

}  // namespace tovra::app::design
