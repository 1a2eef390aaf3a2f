#include "gemini/uploaded_files.h"

namespace tovra::model::gemini {

const UploadedFile& UploadedFiles::upload(const QByteArray& bytes, const std::string& mime) {
  files_.push_back(client_.upload(bytes, mime));
  return files_.back();
}

void UploadedFiles::delete_all() noexcept {
  for (const UploadedFile& file : files_) {
    try {
      client_.delete_file(file.name);
    } catch (...) {
      // Ignored on purpose: a file left behind expires on its own, and the
      // request's own outcome is what the user needs to see.
    }
  }
  files_.clear();
}

}  // namespace tovra::model::gemini
