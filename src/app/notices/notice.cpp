#include "notices/notice.h"

#include "design/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace tovra::app::notices {

namespace {

// Left to right; no other code gets a button.
const std::array<std::pair<Code, const char*>, 7> CAPTIONS{{
    {QMessageBox::Discard, "Don't save"},
    {QMessageBox::Cancel, "Cancel"},
    {QMessageBox::No, "Cancel the batch"},
    {QMessageBox::Yes, "Keep and close"},
    {QMessageBox::Save, "Save a copy"},
    {QMessageBox::Open, "Open folder"},
    {QMessageBox::Ok, "OK"},
}};

NoticeResponder& responder() {
  static NoticeResponder instance;
  return instance;
}

}  // namespace

NoticeDialog::NoticeDialog(QWidget* parent, const QString& title, const QString& text, Buttons buttons,
                           Code default_code)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tovra Vorid · ") + title);
  setFixedWidth(540);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);
  layout->addWidget(design::label(title, QStringLiteral("sectionTitle"), true));
  layout->addWidget(design::label(text, QStringLiteral("muted"), true));
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  row->addStretch();
  for (const auto& [code, caption] : CAPTIONS) {
    if (!buttons.testFlag(code)) continue;
    const bool is_default = code == default_code;
    QPushButton* choice = design::button(QString::fromUtf8(caption), {}, is_default);
    // Only the default answers Return: a focused "Don't save" must not
    // become the default on its own and discard work.
    choice->setAutoDefault(false);
    choice->setDefault(is_default);
    connect(choice, &QPushButton::clicked, this, [this, code] { done(code); });
    row->addWidget(choice);
    if (is_default) choice->setFocus();
  }
  layout->addLayout(row);
}

void NoticeDialog::reject() { done(QMessageBox::Cancel); }

int notice(QWidget* parent, const QString& title, const QString& text, Buttons buttons, Code default_code) {
  if (responder()) return responder()(title, text, buttons, default_code);
  NoticeDialog dialog(parent, title, text, buttons, default_code);
  return dialog.exec();
}

void set_notice_responder(NoticeResponder replacement) { responder() = std::move(replacement); }

}  // namespace tovra::app::notices
