#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

// Every file prompt and every hand-over to the desktop goes through here, so
// tests can answer for the user; production shows the real dialogs.
namespace tovra::app::notices {

enum class FileChoice { open_file, save_file, folder };

/// An existing file, or "" when cancelled.
QString open_file(QWidget* parent, const QString& title, const QString& filter);
/// A file name to create, proposed as `proposed`, with the dialog's own
/// overwrite question turned off (the caller never overwrites); "" when
/// cancelled.
QString save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter);
/// An existing folder, starting at `start`; "" when cancelled.
QString choose_folder(QWidget* parent, const QString& title, const QString& start);

/// A stand-in for the user: while set, the three prompts call it instead of
/// showing a dialog and return its answer ("" = cancelled).
using FileResponder = std::function<QString(FileChoice kind, const QString& title)>;
/// Sets (or, with an empty function, removes) the stand-in.
void set_file_responder(FileResponder responder);

/// Asks the desktop to open a file or folder with its default application.
void open_on_desktop(const QUrl& url);
/// A stand-in for the desktop, for tests: while set, receives the URL.
using DesktopResponder = std::function<void(const QUrl& url)>;
void set_desktop_responder(DesktopResponder responder);

}  // namespace tovra::app::notices
