#pragma once

#include "imaging/imaging.h"
#include "json/json_form.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra::test {

/// One scripted answer of the simulator.
struct SimulatedAnswer {
  enum class Kind {
    image,               // a final image of `size` in `format`
    thought_then_image,  // an interim image flagged as a thought, then the final one
    thought_only,        // only an interim image flagged as a thought
    no_image,            // a candidate without parts, finishReason `text`
    blocked,             // no candidates, promptFeedback.blockReason `text`
    json_text,           // `text` as the answer's text, split across two parts
    error,               // HTTP `status` with the body `text`
    dropped,             // the connection closes in the middle of the answer
    stalled,             // the answer starts, then nothing comes until the simulator stops
    compressed,          // `text` as a 200 answer, sent deflate-compressed
    not_an_image,        // an inline part whose bytes are not an image
    as_usual,            // the unscripted answer (to script a later request only)
  };
  Kind kind = Kind::image;
  imaging::Size size;           // {0, 0}: the native size of the request
  std::string format = "png";   // "png" or "jpeg"
  std::string text;
  int status = 200;
  std::chrono::milliseconds delay{0};

  static SimulatedAnswer image(imaging::Size size = {}, std::string format = "png");
  static SimulatedAnswer thought_then_image(imaging::Size size = {}, std::string format = "png");
  static SimulatedAnswer thought_only(imaging::Size size = {});
  static SimulatedAnswer no_image(std::string finish_reason = "NO_IMAGE");
  static SimulatedAnswer blocked(std::string block_reason = "PROHIBITED_CONTENT");
  static SimulatedAnswer json_text(std::string text);
  /// A Google-shaped error body: {"error": {"code", "message", "status"}}.
  static SimulatedAnswer error(int status, std::string status_word, std::string message);
  /// A quota refusal as the service words it: 429 RESOURCE_EXHAUSTED with a
  /// `google.rpc.QuotaFailure` and a `google.rpc.RetryInfo` detail whose
  /// `retryDelay` is `retry_delay` ("41s"), and "Please retry in …" in the
  /// message.
  static SimulatedAnswer quota_exhausted(std::string retry_delay);
  /// Any status with any body (served as text/plain).
  static SimulatedAnswer raw(int status, std::string body);
  static SimulatedAnswer dropped();
  /// The status line, the headers and the body's first bytes, then silence
  /// on an open connection until the simulator stops: a stalled network.
  static SimulatedAnswer stalled();
  /// `body` as a 200 JSON answer with "Content-Encoding: deflate": a small
  /// answer on the wire that inflates to all of `body`.
  static SimulatedAnswer compressed(std::string body);
  static SimulatedAnswer not_an_image();
  /// What the simulator would answer unscripted (after `delay`, if set).
  static SimulatedAnswer as_usual();
  /// The same answer, sent only after `wait`.
  SimulatedAnswer after(std::chrono::milliseconds wait) const;
};

/// Which requests a scripted answer is for.
enum class Route { generate, upload, get_file, delete_file, token, batch_create, batch_get, batch_cancel, batch_download };

/// A batch job as the simulator holds it.
struct SimulatedBatch {
  std::string name;   // "batches/…"
  std::string model;
  std::string state;  // "BATCH_STATE_PENDING", …
  std::vector<std::string> keys;  // in request order
  bool from_file = false;         // a JSON Lines input file, not inline requests
};

/// A request as the simulator received it. Header names are lower case;
/// `body` is the parsed JSON body, or null when the body was not JSON.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::map<std::string, std::string> headers;
  json::Json body;
  std::size_t body_bytes = 0;
  /// When its handler started (the body read).
  std::chrono::steady_clock::time_point received;

  std::string header(const std::string& name) const;
};

/// A local HTTP server on 127.0.0.1 speaking the Gemini REST protocol: both
/// generate forms under /v1beta/ and /v1/, the resumable Files API upload
/// (with a loopback session URL), get and delete, and Google-shaped errors.
/// It also speaks Vertex AI: the project path (bearer tokens it issued) and
/// the express path (an API key), and an OAuth token endpoint at /token that
/// checks a service account's signed assertion against the keys it made.
/// Requests answer from per-route queues of scripted answers; unscripted,
/// an image request gets an image of the native size for its ratio and size
/// made from its first reference (cover-cropped), and a JSON request a value
/// valid for its schema. Every request is recorded. Thread-safe; stops when
/// destroyed.
class GeminiSimulator {
public:
  /// Listens on `port` (0 picks a free one). Throws std::runtime_error when
  /// the port cannot be bound.
  explicit GeminiSimulator(int port = 0);
  ~GeminiSimulator();
  GeminiSimulator(const GeminiSimulator&) = delete;
  GeminiSimulator& operator=(const GeminiSimulator&) = delete;

  int port() const;
  /// "http://127.0.0.1:PORT".
  std::string base_url() const;

  void queue(SimulatedAnswer answer, Route route = Route::generate);
  /// Files uploaded from now on report PROCESSING until they have been read
  /// `reads` times, then ACTIVE; `reads` < 0 makes them FAILED instead.
  void set_processing_reads(int reads);
  /// Every image request from now on takes `delay` to answer (longer only
  /// when making its image takes longer), as the model's own time per image.
  void set_image_delay(std::chrono::milliseconds delay);
  /// The most image requests that were being answered at the same time.
  int most_images_at_once() const;
  std::vector<RecordedRequest> requests() const;
  /// The generate requests (image and JSON) among them, in order.
  std::vector<RecordedRequest> generate_requests() const;
  /// Names ("files/…") of the files currently stored.
  std::vector<std::string> stored_files() const;
  /// Names of the files deleted so far, in order.
  std::vector<std::string> deleted_files() const;
  /// The names of all files ever uploaded, in order.
  std::vector<std::string> uploaded_files() const;

  /// A fresh service-account key file (JSON text) for `project`, whose
  /// token_uri is this simulator's /token: a throw-away RSA key made now,
  /// whose assertions the token endpoint accepts from then on.
  std::string service_account_json(const std::string& project = "tovra-test-project");
  /// An authorized user's file whose refresh token the endpoint accepts.
  std::string authorized_user_json();
  /// Tokens issued from now on last this many seconds (3599 unless set).
  void set_token_lifetime(std::chrono::seconds lifetime);
  /// Every token issued so far is refused (401) from now on.
  void revoke_tokens();
  /// How many access tokens the endpoint issued.
  int tokens_issued() const;
  /// Vertex requests whose body is larger than this are refused with
  /// "413 Content Too Large" (none unless set).
  void set_vertex_body_limit(std::size_t bytes);

  /// Batch jobs answer PENDING to their first `pending` reads, RUNNING to
  /// the next `running`, and end (their requests answered as generate
  /// requests are, scripts included) at the read after; and not before
  /// `least_time` has passed since they were made.
  void set_batch_progress(int pending, int running, std::chrono::milliseconds least_time = {});
  /// The next batch job to end ends in `state` ("BATCH_STATE_EXPIRED",
  /// "BATCH_STATE_FAILED") instead of succeeding; queued, one job each.
  void end_next_batch(std::string state);
  /// Every batch job made so far, in order.
  std::vector<SimulatedBatch> batches() const;

  /// Time spent inside handlers so far, scripted delays included, from
  /// reading a request's body to having its answer ready: a benchmark
  /// subtracts it to leave the client's own cost.
  std::chrono::nanoseconds handling_time() const;

  /// Blocks until `stop` is called from another thread (the standalone tool).
  void wait() const;
  void stop();

  struct State;

private:
  std::unique_ptr<State> state_;
};

/// Points `GOOGLE_GEMINI_BASE_URL` at a simulator for as long as it lives.
class ScopedBaseUrl {
public:
  explicit ScopedBaseUrl(const std::string& base_url);
  ~ScopedBaseUrl();
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

private:
  std::optional<std::string> previous_;
};

}  // namespace tovra::test
