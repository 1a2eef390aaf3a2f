#pragma once

#include <QComboBox>
#include <QSpinBox>

class QWheelEvent;

namespace tovra::app::controls {

/// Hands a wheel turn that `widget` received to the nearest scroll area
/// above it (a scroll area, a table, a text edit), so the page scrolls and
/// the control's value stays. Without such an ancestor the event is ignored
/// and Qt offers it to the parents as usual.
void scroll_workspace(QWidget* widget, QWheelEvent* event);

/// A combo box that the wheel never changes: the wheel scrolls the page that
/// holds it. Focus by Tab or click only; the popup is the styled list.
class ComboBox : public QComboBox {
  Q_OBJECT
public:
  explicit ComboBox(QWidget* parent = nullptr);

protected:
  void wheelEvent(QWheelEvent* event) override;
};

/// A spin box that the wheel never changes (see `ComboBox`).
class SpinBox : public QSpinBox {
  Q_OBJECT
public:
  explicit SpinBox(QWidget* parent = nullptr);

protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace tovra::app::controls
