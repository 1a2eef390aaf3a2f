#pragma once

namespace tovra::app {

/// Sets up the Qt application and its window and runs the event loop until
/// the window closes; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tovra::app
