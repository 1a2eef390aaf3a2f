#include "notices/file_choice.h"

#include <QDesktopServices>
#include <QFileDialog>

#include <utility>

namespace tovra::app::notices {

namespace {

FileResponder& file_responder() {
  static FileResponder responder;
  return responder;
}

DesktopResponder& desktop_responder() {
  static DesktopResponder responder;
  return responder;
}

}  // namespace

QString open_file(QWidget* parent, const QString& title, const QString& filter) {
  if (file_responder()) return file_responder()(FileChoice::open_file, title);
  return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
  if (file_responder()) return file_responder()(FileChoice::save_file, title);
  return QFileDialog::getSaveFileName(parent, title, proposed, filter, nullptr, QFileDialog::DontConfirmOverwrite);
}

QString choose_folder(QWidget* parent, const QString& title, const QString& start) {
  if (file_responder()) return file_responder()(FileChoice::folder, title);
  return QFileDialog::getExistingDirectory(parent, title, start);
}

void set_file_responder(FileResponder responder) { file_responder() = std::move(responder); }

void open_on_desktop(const QUrl& url) {
  if (desktop_responder()) {
    desktop_responder()(url);
    return;
  }
  QDesktopServices::openUrl(url);
}

void set_desktop_responder(DesktopResponder responder) { desktop_responder() = std::move(responder); }

}  // namespace tovra::app::notices
