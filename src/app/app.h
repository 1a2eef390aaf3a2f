#pragma once

class QApplication;

namespace tovra::app {

/// The application's identity.
inline constexpr auto VERSION = "2026.6";
inline constexpr auto PRODUCT = "Tovra Vorid";
inline constexpr auto SUITE = "Tovra Creative Studio 2026";

/// Gives the application object its names, version, the system's general
/// font and the style sheet. Call once, right after creating it.
void configure_application(QApplication& application);

/// Sets up the Qt application and its window and runs the event loop until
/// the window closes; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tovra::app
