#pragma once

#include "identity.h"

#include <QString>

#include <memory>

class QApplication;

namespace tovra::app {

/// The application's identity; the version is the one every layer records.
using core::VERSION;
inline constexpr auto PRODUCT = "Tovra Vorid";
inline constexpr auto SUITE = "Tovra Creative Studio 2026";

/// Gives the application object its names, version, the system's general
/// font and the style sheet. Call once, right after creating it.
void configure_application(QApplication& application);

class AdaptWindow;

/// Builds and shows the main window; libvips starts right after the first
/// frame (`program` is argv[0] for it), and then `project`, when given, opens
/// as File > Open project… opens it, with the same checks and notices.
/// Needs the configured application.
std::unique_ptr<AdaptWindow> open_main_window(const char* program, const QString& project = {});

/// Sets up the Qt application and its window and runs the event loop until
/// the window closes; returns the process exit code. The one argument is an
/// optional project file to open.
int run(int argc, char** argv);

}  // namespace tovra::app
