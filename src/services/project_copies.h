#pragma once

#include "project/project.h"

#include <filesystem>
#include <string_view>

// A project is saved as a new copy, never over an earlier file.
namespace tovra::services {

inline constexpr std::string_view PROJECT_ENDING = ".tovraadapt.json";

/// The path with ".tovraadapt.json" appended unless it already ends so; a
/// plain ".json" keeps its ending and gets the whole one after it.
std::filesystem::path with_project_ending(const std::filesystem::path& path);

/// Writes a new project file. A file already at the path stays untouched and
/// the save fails with "That file already exists. Choose a new name to
/// preserve the earlier project.".
void save_project_copy(const core::Project& project, const std::filesystem::path& path);

}  // namespace tovra::services
