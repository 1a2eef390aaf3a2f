/*
 * Names a new project file and saves the project there, turning the refusal to overwrite into a
 * sentence for the user.
 */
#include "project_copies.h"

#include "errors.h"

namespace tovra::services {

std::filesystem::path with_project_ending(const std::filesystem::path& path) {
  const std::string text = path.string();
  // The comparison minds case, so an ending in capitals gets the lowercase one appended.
  return text.ends_with(PROJECT_ENDING) ? path : std::filesystem::path(text + std::string(PROJECT_ENDING));
}

void save_project_copy(const core::Project& project, const std::filesystem::path& path) {
  try {
    project.save(path);
  } catch (const FileExistsError&) {
    throw Error("That file already exists. Choose a new name to preserve the earlier project.");
  }
}

}  // namespace tovra::services
