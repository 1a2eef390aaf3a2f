#include "controls/controls.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QListView>
#include <QWheelEvent>

namespace tovra::app::controls {

void scroll_workspace(QWidget* widget, QWheelEvent* event) {
  for (QWidget* ancestor = widget->parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(ancestor);
    if (area == nullptr) continue;
    // Re-sent rather than merely ignored: some native controls swallow wheel
    // events that they ignore, and then the page would not scroll.
    QWidget* viewport = area->viewport();
    QWheelEvent forwarded(viewport->mapFromGlobal(event->globalPosition().toPoint()), event->globalPosition(),
                          event->pixelDelta(), event->angleDelta(), event->buttons(), event->modifiers(),
                          event->phase(), event->inverted());
    QCoreApplication::sendEvent(viewport, &forwarded);
    event->accept();
    return;
  }
  event->ignore();
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(40);
  // A plain list view lets the style sheet's popup rules apply.
  setView(new QListView());
}

void ComboBox::wheelEvent(QWheelEvent* event) { scroll_workspace(this, event); }

SpinBox::SpinBox(QWidget* parent) : QSpinBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(40);
}

void SpinBox::wheelEvent(QWheelEvent* event) { scroll_workspace(this, event); }

}  // namespace tovra::app::controls
