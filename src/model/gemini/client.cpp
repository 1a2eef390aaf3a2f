/*
 * Sends generate, file and batch requests to the Gemini API or Vertex AI and turns the answers
 * into typed values. A request goes out through the client's one `Http` and must pass `require_ok`
 * before its body is read as a result. Whether `vertex_` is set decides the route: generate
 * requests then go through `post_vertex`, while uploads and batch creation throw before anything
 * is sent. A heavy batch is uploaded as a file first, and its results come back through a
 * temporary file in the caller's folder.
 */
#include "gemini/client.h"

#include "gemini/api_error.h"
#include "gemini/http.h"
#include "vertex/vertex_access.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tovra::model::gemini {

namespace {

// A file that is still PROCESSING is polled this often, this many times.
constexpr auto PROCESSING_POLL = std::chrono::milliseconds(250);
// 40 polls 250 ms apart wait about 10 seconds, plus the time of the requests themselves.
constexpr int PROCESSING_POLLS = 40;

std::string encoded(const std::string& segment) {
  // Model and file names become one path segment each, whatever they hold.
  return QUrl::toPercentEncoding(QString::fromStdString(segment)).toStdString();
}

// An empty body reads as an empty object, so the readers report the missing name or record instead
// of a JSON syntax error.
json::Json parse_answer(const HttpAnswer& answer) {
  if (answer.body.empty()) return json::Json::object();
  return json::parse(answer.body, "The Gemini answer");
}

// Exactly 200 passes; another 2xx status throws just as a 404 does.
void require_ok(const HttpAnswer& answer) {
  if (answer.status != 200) throw ApiError::from_answer(static_cast<int>(answer.status), answer.reason, answer.body);
}

UploadedFile file_from(const json::Json& record) {
  if (!record.is_object()) throw Error("The Gemini Files API answered without a file record.");
  auto text = [&](const char* key) {
    auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  UploadedFile file{text("name"), text("uri"), text("mimeType"), text("state")};
  // Polling and deletion need the name, and a generate request refers to the URI, so a record
  // lacking one of them is refused. A missing type or state stays empty.
  if (file.name.empty() || file.uri.empty()) throw Error("The Gemini Files API answered without a file name and URI.");
  return file;
}

}  // namespace

std::string base_url_from_environment() {
  // Trimmed before the test, so a variable that holds only blanks counts as unset and gives the
  // default.
  QString base = qEnvironmentVariable(BASE_URL_VARIABLE.data()).trimmed();
  if (base.isEmpty()) base = QString::fromUtf8(DEFAULT_BASE_URL.data(), DEFAULT_BASE_URL.size());
  while (base.endsWith(u'/')) base.chop(1);
  return base.toStdString();
}

// Trailing slashes are cut here too, since a caller may pass a base URL of its own and each path
// brings its leading '/'. The scheme is checked on construction, before a method could send the
// key.
Client::Client(std::string api_key, std::string base_url, HttpLimits limits)
    : http_(std::make_unique<Http>(limits)), api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (is_plain_http_elsewhere(base_url_))
    throw Error("GOOGLE_GEMINI_BASE_URL may use plain http only on this computer (127.0.0.1, ::1 or localhost); "
                "use https for any other host.");
}

// `access` must not be null for a Vertex client: `vertex_` alone tells the two kinds apart, and a
// null one would send requests along the Gemini API's paths.
Client::Client(std::shared_ptr<const vertex::VertexAccess> access, std::string api_key, std::string base_url,
               HttpLimits limits)
    : http_(std::make_unique<Http>(limits)),
      vertex_(std::move(access)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (is_plain_http_elsewhere(base_url_))
    throw Error("GOOGLE_VERTEX_BASE_URL may use plain http only on this computer (127.0.0.1, ::1 or localhost); "
                "use https for any other host.");
}

Client::~Client() = default;
// A moved-from client has lost its `http_`, so it can be destroyed or assigned to but must not
// make requests.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string Client::key_header() const { return "x-goog-api-key: " + api_key_; }

void Client::require_files_api() const {
  if (vertex_) throw Error("Vertex AI has no Files API; references are sent inline.");
}

HttpAnswer Client::post_vertex(const std::string& model, const std::string& body) {
  const std::string url = vertex_->generate_url(base_url_, model);
  vertex::AccessTokens* tokens = vertex_->tokens();
  // Without a token source (express mode) the API key authenticates the request, and a 401 is not
  // retried.
  if (!tokens) return http_->perform("POST", url, {key_header(), "Content-Type: application/json"}, body);
  std::string token = tokens->token();
  HttpAnswer answer =
      http_->perform("POST", url, {"Authorization: Bearer " + token, "Content-Type: application/json"}, body);
  if (answer.status != 401) return answer;
  // Revoked or expired early: one new token, once.
  tokens->refused(token);
  // The refused token is reported first so that this call can give another. The second answer is
  // returned whatever its status, so a repeated 401 ends as an `ApiError` in `generate`.
  token = tokens->token();
  return http_->perform("POST", url, {"Authorization: Bearer " + token, "Content-Type: application/json"}, body);
}

GenerateAnswer Client::generate(const std::string& model, const Content& content,
                                const json::Json& generation_config) {
  if (vertex_) {
    HttpAnswer answer = post_vertex(model, request_body(content, generation_config));
    // Handled before `require_ok`, which would throw the service's wording without the hint about
    // the role.
    if (answer.status == 403) {
      const ApiError refused = ApiError::from_answer(403, answer.reason, answer.body);
      throw ApiError(403, std::string(refused.what()) + " The account needs the role \u201c" +
                              std::string(vertex::NEEDED_ROLE) +
                              "\u201d (roles/aiplatform.user) in the project, and the Vertex AI API must be enabled.");
    }
    require_ok(answer);
    // Moved because the answer may keep the whole text and decode long image data out of it later,
    // without a copy.
    return read_answer(std::move(answer.body));
  }
  const std::string url =
      base_url_ + "/" + std::string(API_VERSION) + "/models/" + encoded(model) + ":generateContent";
  const std::string text = request_body(content, generation_config);
  HttpAnswer answer = http_->perform("POST", url, {key_header(), "Content-Type: application/json"}, text);
  require_ok(answer);
  return read_answer(std::move(answer.body));
}

json::Json image_generation_config(const ImageConfig& config) {
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // else as an array: {"IMAGE"} holds no pair and becomes ["IMAGE"].
  return {{"responseModalities", {"IMAGE"}},
          {"imageConfig", {{"aspectRatio", config.aspect_ratio}, {"imageSize", config.image_size}}}};
}

GenerateAnswer Client::generate_image(const std::string& model, const Content& content, const ImageConfig& config) {
  return generate(model, content, image_generation_config(config));
}

GenerateAnswer Client::generate_json(const std::string& model, const Content& content,
                                     const std::optional<json::Json>& schema) {
  json::Json config = {{"responseMimeType", "application/json"}};
  if (schema) config["responseSchema"] = *schema;
  return generate(model, content, config);
}

// Works in two requests: the first announces size and type and gets a session address back in a
// header, the second sends the bytes there and finalizes. The file is then polled until it leaves
// PROCESSING or the polls run out.
UploadedFile Client::upload(const QByteArray& bytes, const std::string& mime, const std::string& display_name) {
  require_files_api();
  const std::string size = std::to_string(bytes.size());
  const json::Json start_body = {{"file", {{"displayName", display_name}}}};
  const HttpAnswer started = http_->perform("POST", base_url_ + "/upload/" + std::string(API_VERSION) + "/files",
                                            {key_header(), "Content-Type: application/json",
                                             "X-Goog-Upload-Protocol: resumable", "X-Goog-Upload-Command: start",
                                             "X-Goog-Upload-Header-Content-Length: " + size,
                                             "X-Goog-Upload-Header-Content-Type: " + mime},
                                            start_body.dump());
  require_ok(started);
  const std::string session = started.header("x-goog-upload-url");
  if (session.empty()) throw Error("The Gemini Files API did not return an upload address.");
  // The key goes with the bytes, so they go only to the base URL's own
  // scheme, host and port, whatever host the session address names.
  QUrl target(QString::fromStdString(session));
  // The session's path and query are kept, as they identify the upload. A base URL without a port
  // yields -1, which clears the session address's port as well.
  const QUrl base(QString::fromStdString(base_url_));
  target.setScheme(base.scheme());
  target.setHost(base.host());
  target.setPort(base.port());

  const HttpAnswer finished =
      http_->perform("POST", target.toString(QUrl::FullyEncoded).toStdString(),
                     {key_header(), "X-Goog-Upload-Command: upload, finalize", "X-Goog-Upload-Offset: 0",
                      "Content-Type: " + mime},
                     std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  require_ok(finished);
  // A 200 alone does not show that the session was closed; the status header has to say so.
  if (finished.header("x-goog-upload-status") != "final")
    throw Error("The Gemini Files API did not complete the upload.");
  const json::Json record = parse_answer(finished);
  // The upload's answer wraps the record in "file"; a bare record, the form `get_file` reads, is
  // accepted too.
  UploadedFile file = file_from(record.is_object() && record.contains("file") ? record["file"] : record);
  for (int poll = 0; file.state == "PROCESSING" && poll < PROCESSING_POLLS; ++poll) {
    std::this_thread::sleep_for(PROCESSING_POLL);
    file = get_file(file.name);
  }
  // An empty or unknown state counts as ready; FAILED, or PROCESSING after the last poll, leads to
  // the deletion and an error.
  if (file.state != "FAILED" && file.state != "PROCESSING") return file;
  // The caller never learns this file's name, so it is deleted here.
  try {
    delete_file(file.name);
  } catch (const std::exception&) {
    // Ignored, as for every deletion: the service drops files after 48 hours.
  }
  if (file.state == "FAILED") throw Error("The Gemini Files API could not process an uploaded reference image.");
  throw Error("The Gemini Files API is still processing an uploaded reference image.");
}

namespace {
// The prefix is cut before encoding, which would turn its '/' into %2F: "files/a b" and "a b" both
// end in /files/a%20b.
std::string file_path(const std::string& name) {
  const std::string prefix = "files/";
  const std::string id = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  return "/" + std::string(API_VERSION) + "/files/" + encoded(id);
}
}  // namespace

UploadedFile Client::get_file(const std::string& name) {
  require_files_api();
  const HttpAnswer answer = http_->perform("GET", base_url_ + file_path(name), {key_header()});
  require_ok(answer);
  return file_from(parse_answer(answer));
}

void Client::delete_file(const std::string& name) {
  require_files_api();
  const HttpAnswer answer = http_->perform("DELETE", base_url_ + file_path(name), {key_header()});
  require_ok(answer);
}

}  // namespace tovra::model::gemini

namespace tovra::model::gemini {

// Unlike `file_path`, this returns the full URL. `cancel_batch` appends ":cancel" afterwards, so
// its colon is not encoded with the id.
std::string Client::batch_path(const std::string& name) const {
  const std::string prefix = "batches/";
  const std::string id = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  return base_url_ + "/" + std::string(API_VERSION) + "/batches/" + encoded(id);
}

BatchJob Client::create_batch(const std::string& model, const std::string& display_name,
                              const std::vector<BatchRequest>& requests, std::string* input_file) {
  if (vertex_) throw Error(NO_VERTEX_BATCHES);
  // Each request's text is written once, straight into the body: the
  // base64 of its images is never parsed back.
  const auto quoted = [](const std::string& text) { return json::Json(text).dump(); };
  std::string body = R"({"batch":{"displayName":)" + quoted(display_name) +
                     R"(,"inputConfig":{"requests":{"requests":[)";
  // Answers are weighed as well as requests: two 4K images are expected to bring 140 MiB and may
  // stay inline, three bring 210 MiB, above the 160 MiB limit, and go as a file however small the
  // requests are.
  std::size_t answers = 0;
  for (const BatchRequest& request : requests) answers += expected_answer_bytes(request.body);
  // Stops once the body reaches the limit. The list may then be incomplete, but it is never sent:
  // the size test below discards it and writes all requests to a file.
  for (std::size_t i = 0; i < requests.size() && body.size() < INLINE_BATCH_BYTES; ++i) {
    if (i > 0) body += ',';
    // The request's text is pasted in unquoted and must therefore be valid JSON already, while the
    // key is escaped by `quoted`.
    body.append(R"({"request":)").append(requests[i].body).append(R"(,"metadata":{"key":)");
    body.append(quoted(requests[i].key)).append("}}");
  }
  // Closes the list, the outer "requests", "inputConfig", "batch" and the whole object, in that
  // order.
  body += "]}}}}";
  // A file's results come back as a file, fetched to disk: answers too heavy
  // for one reply to batches.get go that way too.
  if (body.size() >= INLINE_BATCH_BYTES || answers > INLINE_ANSWER_BYTES) {
    body.clear();
    std::string lines;
    // One request per line works because `request_body` dumps compactly and escapes newlines
    // inside texts; a body with a raw line break would split its entry.
    for (const BatchRequest& request : requests)
      lines.append(R"({"key":)").append(quoted(request.key)).append(R"(,"request":)").append(request.body).append("}\n");
    const UploadedFile file = upload(QByteArray::fromStdString(lines), "application/jsonl", display_name);
    // Set before the create request, which may throw, so the caller knows the uploaded file even
    // if no job comes of it. It is left untouched for an inline batch.
    if (input_file) *input_file = file.name;
    body = json::Json{{"batch", {{"displayName", display_name}, {"inputConfig", {{"fileName", file.name}}}}}}.dump();
  }
  const std::string url =
      base_url_ + "/" + std::string(API_VERSION) + "/models/" + encoded(model) + ":batchGenerateContent";
  const HttpAnswer answer = http_->perform("POST", url, {key_header(), "Content-Type: application/json"}, body);
  require_ok(answer);
  return read_batch_job(parse_answer(answer));
}

BatchJob Client::get_batch(const std::string& name) {
  if (vertex_) throw Error(NO_VERTEX_BATCHES);
  const HttpAnswer answer = http_->perform("GET", batch_path(name), {key_header()});
  require_ok(answer);
  return read_batch_job(parse_answer(answer));
}

// Checks just the status and drops the answer's body; the job's state afterwards has to be asked
// for with `get_batch`.
void Client::cancel_batch(const std::string& name) {
  if (vertex_) throw Error(NO_VERTEX_BATCHES);
  const HttpAnswer answer =
      http_->perform("POST", batch_path(name) + ":cancel", {key_header(), "Content-Type: application/json"}, "{}");
  require_ok(answer);
}

std::vector<BatchResult> Client::batch_results(const BatchJob& job, const std::filesystem::path& scratch) {
  // An empty inline list counts as results too, and is returned without a request.
  if (job.inline_results) return *job.inline_results;
  if (job.responses_file.empty()) throw Error("Google's batch ended without results.");
  const std::string prefix = "files/";
  const std::string id =
      job.responses_file.starts_with(prefix) ? job.responses_file.substr(prefix.size()) : job.responses_file;
  // A responses file may hold gigabytes of images: it goes to disk as it
  // arrives and is read back a line at a time, then removed.
  // The service's file id, kept to the characters a file name takes anywhere.
  std::string part = id.substr(0, 64);
  // An id "a/b.c" gives "a_b_c" in the file name, while the URL below uses the full id. The cast
  // matters because `isalnum` is undefined for negative values.
  for (char& c : part)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  const std::filesystem::path file = scratch / (".responses-" + part + ".jsonl.part");
  // Deletes the file however the function is left, also when the download or the reading throws.
  // `lines` is declared later and so closed earlier, which Windows needs before a file can be
  // removed. The `error_code` overload keeps the destructor from throwing.
  struct Remove {
    const std::filesystem::path& file;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  } remove{file};
  const HttpAnswer answer = http_->download(
      base_url_ + "/download/" + std::string(API_VERSION) + "/files/" + encoded(id) + ":download?alt=media",
      {key_header()}, file);
  // Checked before the file is opened, so that an error answer is not parsed as result lines.
  require_ok(answer);
  std::ifstream lines(file, std::ios::binary);
  if (!lines) throw Error("Google's batch results could not be read back from disk.");
  return read_batch_results(lines);
}

}  // namespace tovra::model::gemini
