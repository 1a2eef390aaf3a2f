#pragma once

#include "gemini/client.h"

#include <vector>

namespace tovra::model::gemini {

/// The files one operation uploaded. Deletes every one of them when it goes
/// out of scope, whether the request that used them succeeded or failed, and
/// also when a later upload of the same operation failed. Deletion errors are
/// ignored: the service drops files after 48 hours anyway. Holds a reference
/// to the operation's client, which must outlive it.
class UploadedFiles {
public:
  explicit UploadedFiles(Client& client) : client_(client) {}
  ~UploadedFiles() { delete_all(); }
  UploadedFiles(const UploadedFiles&) = delete;
  UploadedFiles& operator=(const UploadedFiles&) = delete;

  /// False where the client has no Files API (Vertex AI).
  bool can_upload() const { return client_.has_files_api(); }
  /// Uploads the bytes and remembers the file for deletion.
  const UploadedFile& upload(const QByteArray& bytes, const std::string& mime);
  /// Deletes every remembered file now, ignoring failures.
  void delete_all() noexcept;
  /// Forgets the files without deleting them: a batch job still at Google
  /// reads them later (the service drops them after 48 hours).
  void release() noexcept { files_.clear(); }

  const std::vector<UploadedFile>& files() const { return files_; }

private:
  Client& client_;
  std::vector<UploadedFile> files_;
};

}  // namespace tovra::model::gemini
