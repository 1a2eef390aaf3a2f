#pragma once

#include "project/project.h"

namespace tovra::core {

/// Throws `tovra::Error` when the box is malformed or leaves the canvas.
/// Edges may overshoot 1 by a millionth (rounding in stored fractions).
void validate_box(const Box& box);

/// Throws `tovra::Error` with the message of the first rule the project
/// breaks; checks files on disk and, for layered projects, decodes the
/// product artwork.
void validate_project(const Project& project);

}  // namespace tovra::core
