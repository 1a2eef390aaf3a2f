#include "controls/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <functional>

using namespace tovra::app::controls;

namespace {

/// Turns the wheel one notch down over the middle of `widget`; returns
/// whether the widget accepted the event.
bool wheel_down(QWidget* widget) {
  const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
  return event.isAccepted();
}

ComboBox* combo() {
  auto* box = new ComboBox();
  box->addItems({QStringLiteral("4K"), QStringLiteral("2K"), QStringLiteral("1K")});
  return box;
}

SpinBox* spin() {
  auto* box = new SpinBox();
  box->setRange(1, 8192);
  box->setValue(1024);
  return box;
}

int value_of(QWidget* control) {
  if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentIndex();
  return qobject_cast<QSpinBox*>(control)->value();
}

struct Case {
  const char* name;
  std::function<QWidget*()> make;
};

const Case CASES[] = {{"ComboBox", [] { return combo(); }}, {"SpinBox", [] { return spin(); }}};

}  // namespace

TEST(WheelSafeControls, WheelScrollsThePageAndKeepsTheValue) {
  for (const Case& control_case : CASES) {
    SCOPED_TRACE(control_case.name);
    QScrollArea area;
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    QWidget* control = control_case.make();
    column->addWidget(control);
    column->addSpacing(3000);
    area.setWidgetResizable(true);
    area.setWidget(page);
    area.resize(300, 300);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    const int before = value_of(control);

    EXPECT_TRUE(wheel_down(control));
    EXPECT_GT(area.verticalScrollBar()->value(), 0);
    EXPECT_EQ(value_of(control), before);
  }
}

TEST(WheelSafeControls, WheelOverAControlInATableScrollsTheTable) {
  QTableWidget table(60, 1);
  ComboBox* role = combo();
  table.setCellWidget(0, 0, role);
  table.resize(300, 200);
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

  EXPECT_TRUE(wheel_down(role));
  EXPECT_GT(table.verticalScrollBar()->value(), 0);
  EXPECT_EQ(role->currentIndex(), 0);
}

TEST(WheelSafeControls, WithoutAScrollAreaTheWheelIsIgnored) {
  for (const Case& control_case : CASES) {
    SCOPED_TRACE(control_case.name);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    QWidget* control = control_case.make();
    column->addWidget(control);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int before = value_of(control);

    EXPECT_FALSE(wheel_down(control));
    EXPECT_EQ(value_of(control), before);
  }
}
