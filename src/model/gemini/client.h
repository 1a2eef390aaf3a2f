#pragma once

#include "gemini/batches.h"
#include "gemini/content.h"
#include "gemini/http.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::model::vertex {
class VertexAccess;
}

namespace tovra::model::gemini {

/// The public endpoint; `GOOGLE_GEMINI_BASE_URL` overrides it, as in Google's
/// own SDKs (tests point it at the local simulator, users at a gateway).
inline constexpr std::string_view DEFAULT_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view BASE_URL_VARIABLE = "GOOGLE_GEMINI_BASE_URL";
/// The API version of every path this client builds.
inline constexpr std::string_view API_VERSION = "v1beta";

/// The generation config of an image request: response modalities
/// ["IMAGE"] and the image configuration.
json::Json image_generation_config(const ImageConfig& config);

/// The base URL for a new client, read from the environment each time,
/// without a trailing slash.
std::string base_url_from_environment();

/// A Gemini REST client for one operation (see `_client`): its requests
/// share one connection. The key travels only in the `x-goog-api-key`
/// header. Every method throws `ApiError` for an answer other than 200,
/// `ConnectionError` when no answer arrives in time (`limits`), and
/// `tovra::Error` for an answer that cannot be read. Not thread-safe; never
/// shared.
class Client {
public:
  /// `api_key` must already be trimmed and non-empty (see `_client`). Plain
  /// http is accepted only for a loopback base URL (127.0.0.0/8, ::1 or
  /// localhost): the key would otherwise cross the network readable; any
  /// other is refused with `tovra::Error` before anything is sent.
  explicit Client(std::string api_key, std::string base_url = base_url_from_environment(), HttpLimits limits = {});
  /// A client of Google Cloud Vertex AI: generate requests go to the
  /// access's project path with a bearer token (renewed once when refused),
  /// or in express mode to the publisher path with `api_key`. There is no
  /// Files API there. A 403 names the role the account needs.
  Client(std::shared_ptr<const vertex::VertexAccess> access, std::string api_key, std::string base_url,
         HttpLimits limits = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Generate with image output: response modalities ["IMAGE"] and the
  /// image configuration.
  GenerateAnswer generate_image(const std::string& model, const Content& content, const ImageConfig& config);
  /// Generate with JSON output; `schema` (an OpenAPI-subset Schema) is sent
  /// as `responseSchema` when given, else only the MIME type is.
  GenerateAnswer generate_json(const std::string& model, const Content& content,
                               const std::optional<json::Json>& schema);

  /// Uploads bytes through the resumable Files API and returns the file;
  /// waits briefly while the service reports it PROCESSING.
  UploadedFile upload(const QByteArray& bytes, const std::string& mime, const std::string& display_name = "reference");
  /// The file's current record.
  UploadedFile get_file(const std::string& name);
  /// Deletes a file by its `name` ("files/…").
  void delete_file(const std::string& name);

  /// Creates a batch job of `model`'s generate requests: inline while the
  /// create body stays under `INLINE_BATCH_BYTES`, else as a JSON Lines file
  /// uploaded through the Files API (`input_file` then names it). Gemini API
  /// only.
  BatchJob create_batch(const std::string& model, const std::string& display_name,
                        const std::vector<BatchRequest>& requests, std::string* input_file = nullptr);
  /// The job's current state, and its inline results once it is done.
  BatchJob get_batch(const std::string& name);
  /// Asks the service to cancel a job that has not ended.
  void cancel_batch(const std::string& name);
  /// A done job's results: its inline ones, or its responses file
  /// downloaded and read; the file is written to `scratch` (a folder) while
  /// it is read.
  std::vector<BatchResult> batch_results(const BatchJob& job, const std::filesystem::path& scratch);

  const std::string& base_url() const { return base_url_; }
  /// False on Vertex AI: references always go inline there.
  bool has_files_api() const { return vertex_ == nullptr; }

  /// The Vertex access, or null for the Gemini API.
  const vertex::VertexAccess* vertex() const { return vertex_.get(); }

private:
  GenerateAnswer generate(const std::string& model, const Content& content, const json::Json& generation_config);
  std::string key_header() const;
  void require_files_api() const;
  std::string batch_path(const std::string& name) const;
  HttpAnswer post_vertex(const std::string& model, const std::string& body);

  std::unique_ptr<Http> http_;
  std::shared_ptr<const vertex::VertexAccess> vertex_;
  std::string api_key_;
  std::string base_url_;
};

}  // namespace tovra::model::gemini
