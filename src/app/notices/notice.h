#pragma once

#include <QDialog>
#include <QMessageBox>

#include <functional>

namespace tovra::app::notices {

using Buttons = QMessageBox::StandardButtons;
using Code = QMessageBox::StandardButton;

/// The application's message box: a heading, a text and a right-aligned row
/// of buttons for the codes Discard, Cancel, Save, Open ("Open folder") and
/// Ok (in that order; other codes make no button). The button of `default_code` is orange and
/// answers Return; Escape and closing answer Cancel, shown or not. Lives for
/// one modal run.
class NoticeDialog : public QDialog {
  Q_OBJECT
public:
  NoticeDialog(QWidget* parent, const QString& title, const QString& text, Buttons buttons = QMessageBox::Ok,
               Code default_code = QMessageBox::Ok);

  void reject() override;
};

/// Shows a `NoticeDialog` modally and returns the code it ended with. Runs a
/// nested event loop, so queued signals still arrive meanwhile. GUI thread.
int notice(QWidget* parent, const QString& title, const QString& text, Buttons buttons = QMessageBox::Ok,
           Code default_code = QMessageBox::Ok);

/// A stand-in for the user's answer, for tests that cannot click a modal
/// dialog: while set, `notice` calls it instead of showing anything.
using NoticeResponder = std::function<int(const QString& title, const QString& text, Buttons, Code)>;
/// Sets (or, with an empty function, removes) the stand-in.
void set_notice_responder(NoticeResponder responder);

}  // namespace tovra::app::notices
