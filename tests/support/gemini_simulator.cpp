#include "support/gemini_simulator.h"

#include "generation/formats.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace tovra::test {

// ---------------------------------------------------------------- answers

SimulatedAnswer SimulatedAnswer::image(imaging::Size size, std::string format) {
  // The kind stays at its member default here. The two thought variants build on this function and
  // replace only the kind.
  SimulatedAnswer answer;
  answer.size = size;
  answer.format = std::move(format);
  return answer;
}

// The format applies to the final picture only; generate sends the thought ahead of it as a PNG of
// a quarter of the width and height.
SimulatedAnswer SimulatedAnswer::thought_then_image(imaging::Size size, std::string format) {
  SimulatedAnswer answer = image(size, std::move(format));
  answer.kind = Kind::thought_then_image;
  return answer;
}

// Gives a client a picture that it must not take for the result: the single part sent is flagged
// as a thought.
SimulatedAnswer SimulatedAnswer::thought_only(imaging::Size size) {
  SimulatedAnswer answer = image(size);
  answer.kind = Kind::thought_only;
  return answer;
}

// The text field carries the finish reason. generate copies it into finishReason and sends a
// candidate whose content is an empty object.
SimulatedAnswer SimulatedAnswer::no_image(std::string finish_reason) {
  SimulatedAnswer answer;
  answer.kind = Kind::no_image;
  answer.text = std::move(finish_reason);
  return answer;
}

// Here text is the block reason. The reply then has promptFeedback and no candidates, which is a
// different shape from no_image.
SimulatedAnswer SimulatedAnswer::blocked(std::string block_reason) {
  SimulatedAnswer answer;
  answer.kind = Kind::blocked;
  answer.text = std::move(block_reason);
  return answer;
}

// The text goes out unchanged except that generate cuts it into two parts and adds a newline, so a
// client has to join the parts before parsing.
SimulatedAnswer SimulatedAnswer::json_text(std::string text) {
  SimulatedAnswer answer;
  answer.kind = Kind::json_text;
  answer.text = std::move(text);
  return answer;
}

// Wraps the three values in the service's error object and leaves delivery to raw. For example
// (503, "UNAVAILABLE", "Busy") gives HTTP status 503 and a body whose code is 503 as well.
SimulatedAnswer SimulatedAnswer::error(int status, std::string status_word, std::string message) {
  json::Json body = {{"error", {{"code", status}, {"message", std::move(message)}, {"status", std::move(status_word)}}}};
  SimulatedAnswer answer = raw(status, body.dump(2));
  return answer;
}

// The delay is used word for word in two places, the message and RetryInfo, so it must carry its
// unit: "7s" gives "Please retry in 7s." and a retryDelay of "7s".
SimulatedAnswer SimulatedAnswer::quota_exhausted(std::string retry_delay) {
  json::Json violation = {{"quotaMetric", "generativelanguage.googleapis.com/generate_requests_per_model"},
                          {"quotaId", "GenerateRequestsPerMinutePerProjectPerModel"},
                          {"quotaValue", "20"}};
  json::Json details = json::Json::array(
      {{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"}, {"violations", json::Json::array({violation})}},
       {{"@type", "type.googleapis.com/google.rpc.Help"},
        {"links", json::Json::array({{{"description", "Learn more about Gemini API quotas"},
                                      {"url", "https://ai.google.dev/gemini-api/docs/rate-limits"}}})}},
       {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", retry_delay}}});
  json::Json body = {{"error",
                      {{"code", 429},
                       {"message", "You exceeded your current quota, please check your plan and billing details. "
                                   "Please retry in " + retry_delay + "."},
                       {"status", "RESOURCE_EXHAUSTED"},
                       {"details", std::move(details)}}}};
  // Goes through raw rather than error because error has no room for the details list.
  return raw(429, body.dump(2));
}

// The kind is error whatever the status, which means only "send this status and body and stop".
// raw(200, "{") is therefore a way to send a successful status with a body that does not parse.
SimulatedAnswer SimulatedAnswer::raw(int status, std::string body) {
  SimulatedAnswer answer;
  answer.kind = Kind::error;
  answer.status = status;
  answer.text = std::move(body);
  return answer;
}

// The client sees a 200 and its headers, then loses the connection. It needs no text, as no byte
// of the body is sent.
SimulatedAnswer SimulatedAnswer::dropped() {
  SimulatedAnswer answer;
  answer.kind = Kind::dropped;
  return answer;
}

// Sends the start of a JSON body and then nothing until the server stops or an hour passes, which
// lets a test exercise the client's timeout or cancellation.
SimulatedAnswer SimulatedAnswer::stalled() {
  SimulatedAnswer answer;
  answer.kind = Kind::stalled;
  return answer;
}

// Takes the body uncompressed; answer_generic deflates it and sets the matching Content-Encoding
// header.
SimulatedAnswer SimulatedAnswer::compressed(std::string body) {
  SimulatedAnswer answer;
  answer.kind = Kind::compressed;
  answer.text = std::move(body);
  return answer;
}

// Acted on by generate alone: the part claims to be image/png and its base64 is valid, but the
// decoded bytes are plain text. The failure thus appears when the client decodes the picture, not
// earlier.
SimulatedAnswer SimulatedAnswer::not_an_image() {
  SimulatedAnswer answer;
  answer.kind = Kind::not_an_image;
  return answer;
}

// A placeholder in the queue. It uses up one request's turn without changing the answer, so
// queueing as_usual and then an error makes the second request of that route fail, not the first.
SimulatedAnswer SimulatedAnswer::as_usual() {
  SimulatedAnswer answer;
  answer.kind = Kind::as_usual;
  return answer;
}

// Returns a delayed copy and leaves the original as it was, so one answer can be queued both with
// and without a wait. The wait is served by answer_generic, or by State::next for an as_usual
// entry.
SimulatedAnswer SimulatedAnswer::after(std::chrono::milliseconds wait) const {
  SimulatedAnswer answer = *this;
  answer.delay = wait;
  return answer;
}

// Ask for the name in lower case, the form in which record_of stores it. An absent header and an
// empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  return found != headers.end() ? found->second : std::string();
}

// ---------------------------------------------------------------- state

namespace {

// Made when an upload is finalized and when a file-based batch writes its responses. The record is
// the JSON a client reads, so a change of processing state has to be written into it.
struct StoredFile {
  json::Json record;
  QByteArray bytes;
  int processing_reads = 0;  // reads left before PROCESSING turns ACTIVE
};

// A job is created pending and advances only when a client reads it. The batch member is the part
// handed to tests; the rest is needed to run the job and to describe it to clients.
struct SimulatedJob {
  SimulatedBatch batch;
  std::string display_name;
  std::vector<json::Json> requests;  // each {"key", "request"}
  // Counts the reads made before the job reached a final state and is compared with the pending
  // and running limits in State.
  int reads = 0;
  // Start of the minimum running time that batch_least_time asks for.
  std::chrono::steady_clock::time_point made;
  // Otherwise holds the state name given to end_next_batch, taken when the job is created and used
  // as the final state without answering the requests.
  std::string ending;     // empty: succeeds
  json::Json output;      // once done
  // Null until finish_job fills it in; operation_of reads null as "every request is still
  // pending".
  json::Json stats;
};

// Collects the chunks of one resumable upload. The length of bytes is also the offset the next
// chunk must name. finish_job fills one in by hand so that file_record can describe a responses
// file too.
struct UploadSession {
  std::string api_version;
  std::string display_name;
  std::string mime;
  std::size_t declared = 0;
  QByteArray bytes;
};

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower has undefined behaviour for a negative char,
  // which a byte of non-ASCII text can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The ratios accepted for a model whose name does not contain "flash"; for the others
// invalid_generate asks generation::is_native_key.
const std::array<std::string_view, 10> PRO_RATIOS{"1:1", "2:3", "3:2", "3:4", "4:3",
                                                  "4:5", "5:4", "9:16", "16:9", "21:9"};

}  // namespace

// Lives on the heap behind the simulator's pointer, so the reference held by the route handlers
// and the server thread stays valid until the destructor has joined that thread.
struct GeminiSimulator::State {
  httplib::Server server;
  std::thread thread;
  // Set in the constructor before the server thread starts and not changed afterwards, which is
  // why base_url and port read it without the lock.
  int port = 0;

  // Mutable so that assertion_fault can lock it through a const State.
  mutable std::mutex mutex;
  // Notified once, by stop. Scripted pauses and wait() both sleep on it.
  std::condition_variable stopping;
  bool stopped = false;
  // One first-in, first-out script for each route, so answers queued for uploads are not used up
  // by generate requests.
  std::map<Route, std::deque<SimulatedAnswer>> queues;
  std::vector<RecordedRequest> requests;
  // Ids are the bare part of the name: the file "files/abc" is stored under "abc".
  std::map<std::string, StoredFile> files;  // by id
  std::map<std::string, UploadSession> sessions;
  std::vector<std::string> uploaded;
  // Together with uploaded this is a log of names, while files holds only what exists now.
  std::vector<std::string> deleted;
  // Sets how new uploads begin: 0 is ACTIVE at once, a positive number is PROCESSING for that many
  // reads, and a negative one is FAILED. With 2, the upload reply and the first read say
  // PROCESSING and the second read says ACTIVE.
  int processing_reads = 0;
  std::chrono::milliseconds image_delay{0};
  // Image requests being answered now; most_images keeps the highest value this has reached.
  // ImageInFlight changes both.
  int images_now = 0;
  int most_images = 0;
  // Adds up the time of the individual handlers, scripted pauses included, so with parallel
  // requests it can exceed the time that passed on the clock.
  std::chrono::nanoseconds handling{0};  // guarded by mutex
  // The generator is not thread-safe; new_id draws from it under the mutex.
  std::mt19937_64 random{std::random_device{}()};
  // Vertex AI: the public keys of the service accounts made, the refresh
  // tokens given out, and the access tokens still accepted.
  std::vector<std::string> public_keys;
  std::set<std::string> refresh_tokens;
  // A token stays accepted until revoke_tokens clears the set. token_lifetime is only what the
  // client is told in expires_in.
  std::set<std::string> access_tokens;
  std::chrono::seconds token_lifetime{3599};
  int tokens_issued = 0;
  // In bytes; 0 means no limit.
  std::size_t vertex_body_limit = 0;
  // Batch jobs by id, in the order made, and how they progress.
  std::map<std::string, SimulatedJob> jobs;
  // Needed because the map sorts by random id. A deleted job keeps its entry here, and batches()
  // skips ids it no longer finds.
  std::vector<std::string> job_order;
  // With 1 pending and 2 running reads, read 1 reports PENDING, reads 2 and 3 RUNNING, and read 4
  // finishes the job. With 0 and 0 the first read finishes it.
  int batch_pending_reads = 0;
  int batch_running_reads = 0;
  // A second condition beside the read counts: the job finishes on the first read that satisfies
  // both.
  std::chrono::milliseconds batch_least_time{0};
  std::deque<std::string> batch_endings;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Locks the mutex, so calling it with the lock held would deadlock. Letters and digits only,
  // which keeps the ids within the [a-z0-9-]+ of the route patterns.
  std::string new_id() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::lock_guard lock(mutex);
    std::string id;
    // sizeof counts the terminating null, hence the minus one: 37 - 1 leaves the 36 letters and
    // digits to choose from.
    for (int i = 0; i < 12; ++i) id += ALPHABET[random() % (sizeof(ALPHABET) - 1)];
    return id;
  }

  // The next scripted answer of a route; nothing when the request is to be
  // answered as usual (after the scripted delay of an `as_usual` entry).
  std::optional<SimulatedAnswer> next(Route route) {
    std::optional<SimulatedAnswer> answer;
    {
      // The lock ends with this block because pause, called below for an as_usual entry, takes the
      // same mutex.
      std::lock_guard lock(mutex);
      auto& queue = queues[route];
      // An empty queue is the normal case and means that the handler works out the answer itself.
      if (queue.empty()) return std::nullopt;
      answer = std::move(queue.front());
      queue.pop_front();
    }
    if (answer->kind != SimulatedAnswer::Kind::as_usual) return answer;
    pause(answer->delay);
    return std::nullopt;
  }

  // Sleeps for a scripted delay; a stopping server ends it at once.
  void pause(std::chrono::milliseconds delay) {
    // Also reached with a negative delay, when making an image took longer than the image delay.
    if (delay.count() <= 0) return;
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so other requests go on meanwhile. The predicate ignores
    // spurious wake-ups and returns at once if the server had already stopped.
    stopping.wait_for(lock, delay, [this] { return stopped; });
  }
};

namespace {

using State = GeminiSimulator::State;

void send_json(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(body.dump(2), "application/json; charset=UTF-8");
}

// The status appears twice, as the HTTP status and as the code in the body, because clients may
// read either.
void send_error(httplib::Response& res, int status, const std::string& word, const std::string& message) {
  send_json(res, status, {{"error", {{"code", status}, {"message", message}, {"status", word}}}});
}

bool check_key(const httplib::Request& req, httplib::Response& res) {
  // Any non-empty key will do. On false the 403 has already been written and the handler only has
  // to return.
  if (!req.get_header_value("x-goog-api-key").empty()) return true;
  send_error(res, 403, "PERMISSION_DENIED",
             "Method doesn't allow unregistered callers (callers without established identity). Please use API Key "
             "or other form of API consumer identity to call this API.");
  return false;
}

// Answers a scripted error, drop or delay that applies to any route; true
// when the answer is complete.
bool answer_generic(State& state, const SimulatedAnswer& answer, httplib::Response& res) {
  // The pause comes before the kind is looked at, so after() also delays pictures and JSON text,
  // for which this function then returns false.
  state.pause(answer.delay);
  if (answer.kind == SimulatedAnswer::Kind::error) {
    res.status = answer.status;
    // The content type follows the first character: '{' or '[' means JSON, while anything else, an
    // empty body included, is sent as plain text.
    const bool is_json = !answer.text.empty() && (answer.text.front() == '{' || answer.text.front() == '[');
    res.set_content(answer.text, is_json ? "application/json; charset=UTF-8" : "text/plain; charset=UTF-8");
    return true;
  }
  if (answer.kind == SimulatedAnswer::Kind::dropped) {
    // The status line and headers go out, then the connection closes
    // before the promised body.
    res.status = 200;
    // Promising 4096 bytes and then returning false makes httplib give up on the response after
    // the headers.
    res.set_content_provider(
        4096, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (answer.kind == SimulatedAnswer::Kind::stalled) {
    res.status = 200;
    // This callback runs after the handler has returned, so it may capture the state, which
    // outlives the server thread, but not the answer or other locals of the caller.
    res.set_content_provider(4096, "application/json", [&state](size_t offset, size_t, httplib::DataSink& sink) {
      // The 15 is the length of the fragment {"candidates": with its trailing space; the two must
      // change together.
      if (offset == 0) return sink.write("{\"candidates\": ", 15);
      // Ends early when the simulator stops, so a stalled response does not hold up the
      // destructor's join for an hour.
      state.pause(std::chrono::hours(1));
      return false;
    });
    return true;
  }
  if (answer.kind == SimulatedAnswer::Kind::compressed) {
    // qCompress gives a zlib stream behind a four-byte length: "deflate" as
    // HTTP means exactly that stream. The charset keeps httplib from
    // compressing it again.
    res.status = 200;
    res.set_header("Content-Encoding", "deflate");
    res.set_content(qCompress(QByteArray::fromStdString(answer.text), 9).mid(4).toStdString(),
                    "application/json; charset=UTF-8");
    return true;
  }
  // The answer needs a body that only the route's own handler can build.
  return false;
}

// ---------------------------------------------------------------- images

imaging::Size requested_size(const json::Json& image_config, const std::string& model) {
  // The defaults 1:1 and 1K are the ones invalid_generate checks with, and usage_metadata uses 1K
  // too. Keep the three alike, or a request without these fields would be validated, drawn and
  // counted differently.
  std::string ratio = image_config.value("aspectRatio", std::string("1:1"));
  std::string quality = image_config.value("imageSize", std::string("1K"));
  (void)model;
  return generation::native_size(ratio, quality);
}

// Takes the first inline or stored picture in the order of the contents; text parts are passed
// over. A file id that is not stored does not end the search.
std::optional<QByteArray> first_reference(State& state, const json::Json& contents) {
  for (const auto& content : contents) {
    if (!content.is_object() || !content.contains("parts")) continue;
    for (const auto& part : content["parts"]) {
      if (part.contains("inlineData")) {
        const auto& data = part["inlineData"];
        return QByteArray::fromBase64(QByteArray::fromStdString(data.value("data", std::string())));
      }
      if (part.contains("fileData")) {
        const std::string uri = part["fileData"].value("fileUri", std::string());
        // Keeps what follows the last slash, so ".../v1beta/files/abc" gives "abc". Without a
        // slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
        const std::string id = uri.substr(uri.rfind('/') + 1);
        std::lock_guard lock(state.mutex);
        auto found = state.files.find(id);
        if (found != state.files.end()) return found->second.bytes;
      }
    }
  }
  return std::nullopt;
}

QByteArray encode(const imaging::Picture& picture, const std::string& format) {
  // Only the exact word "jpeg" selects JPEG; any other format gives a PNG. inline_part uses the
  // same test, so the bytes and the declared type agree.
  return format == "jpeg" ? picture.jpeg(90, false) : picture.png(1);
}

// The unscripted image: the first reference recomposed for the requested
// size, or a plain colour field when there is none that decodes.
QByteArray made_image(State& state, const json::Json& contents, imaging::Size size, const std::string& format) {
  // Using the client's own picture makes an unscripted run show something related to its input,
  // already at the size that was asked for.
  if (auto reference = first_reference(state, contents)) {
    try {
      return encode(imaging::Picture::from_bytes(*reference, "reference").upright().rgb8().covered(size), format);
    } catch (const std::exception&) {
      // Fall through to the colour field.
    }
  }
  return encode(imaging::Picture::solid(size, 32, 96, 160), format);
}

json::Json inline_part(const QByteArray& bytes, const std::string& format, bool thought) {
  json::Json part = {{"inlineData",
                      {{"mimeType", format == "jpeg" ? "image/jpeg" : "image/png"},
                       {"data", bytes.toBase64().toStdString()}}}};
  // The flag is how a client, and usage_metadata here, tells a thought from the result; a final
  // picture carries a signature instead.
  if (thought) part["thought"] = true;
  else part["thoughtSignature"] = "c2ltdWxhdGVk";
  return part;
}

// ---------------------------------------------------------------- usage

// Counted as the service counts: about four bytes of text a token, 560
// tokens an input image, 1,120 an output image at 1K or 2K and 2,000 at 4K,
// and thinking reported apart, a typical amount for the kind of request.
constexpr long long INPUT_IMAGE_TOKENS = 560;
constexpr long long IMAGE_THOUGHT_TOKENS = 300;
constexpr long long JSON_THOUGHT_TOKENS = 600;

// Adding 3 before dividing rounds up: 4 bytes are 1 token, 5 bytes are 2, and empty text is 0.
// Bytes are counted, so a Chinese character of three UTF-8 bytes weighs more than a Latin letter.
long long text_tokens(const std::string& text) { return static_cast<long long>((text.size() + 3) / 4); }

// A prompt of 10 bytes of text and one picture counts 3 + 560 = 563 tokens. A blocked answer
// reports this alone, as nothing was generated.
json::Json prompt_usage(const json::Json& contents) {
  long long text = 0;
  long long images = 0;
  if (contents.is_array())
    for (const auto& content : contents) {
      if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
      for (const auto& part : content["parts"]) {
        if (!part.is_object()) continue;
        if (part.contains("text") && part["text"].is_string()) text += text_tokens(part["text"].get<std::string>());
        if (part.contains("inlineData") || part.contains("fileData")) images += INPUT_IMAGE_TOKENS;
      }
    }
  return {{"promptTokenCount", text + images},
          {"promptTokensDetails",
           json::Json::array({{{"modality", "TEXT"}, {"tokenCount", text}}, {{"modality", "IMAGE"}, {"tokenCount", images}}})}};
}

// Extends the prompt count with the answer's. For that 563-token prompt and one 1K picture the
// candidates are 1120 and the thoughts 300, a total of 1983.
json::Json usage_metadata(const json::Json& contents, const json::Json& parts, const json::Json& image_config,
                          bool wants_image) {
  json::Json usage = prompt_usage(contents);
  const long long per_image = image_config.value("imageSize", std::string("1K")) == "4K" ? 2000 : 1120;
  long long text = 0;
  long long images = 0;
  for (const auto& part : parts) {
    // Thought parts are left out because thinking is reported as a fixed amount in
    // thoughtsTokenCount; adding their text or picture here would count it twice.
    if (part.value("thought", false)) continue;
    if (part.contains("text")) text += text_tokens(part["text"].get<std::string>());
    if (part.contains("inlineData")) images += per_image;
  }
  // Chosen by what was asked for, not by what was sent, so an image request answered without a
  // picture still reports thinking.
  const long long thoughts = wants_image ? IMAGE_THOUGHT_TOKENS : JSON_THOUGHT_TOKENS;
  json::Json details = json::Json::array();
  // A modality with no tokens is left out of the list, and an answer without output has an empty
  // list.
  if (text > 0) details.push_back({{"modality", "TEXT"}, {"tokenCount", text}});
  if (images > 0) details.push_back({{"modality", "IMAGE"}, {"tokenCount", images}});
  const long long prompt = usage["promptTokenCount"].get<long long>();
  usage["candidatesTokenCount"] = text + images;
  usage["thoughtsTokenCount"] = thoughts;
  usage["totalTokenCount"] = prompt + text + images + thoughts;
  usage["candidatesTokensDetails"] = std::move(details);
  usage["serviceTier"] = "standard";
  return usage;
}

json::Json answer_body(const std::string& model, json::Json parts, const std::string& finish_reason,
                       json::Json usage) {
  // An answer without parts gets an empty content object rather than an empty parts list, the
  // shape a client must cope with when no picture comes back.
  json::Json candidate = {{"content", parts.empty() ? json::Json::object()
                                                    : json::Json{{"role", "model"}, {"parts", std::move(parts)}}},
                          {"finishReason", finish_reason},
                          {"index", 0}};
  return {{"candidates", json::Json::array({candidate})},
          {"usageMetadata", std::move(usage)},
          {"modelVersion", model},
          {"responseId", "simulated"}};
}

// ---------------------------------------------------------------- JSON answers

double bound(const json::Json& schema, const char* key, double fallback) {
  // Limits may be numbers or numeric strings, so "minItems": "3" counts as 3. A missing limit, or
  // one of another type, gives the fallback.
  auto found = schema.find(key);
  if (found == schema.end()) return fallback;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) return std::atof(found->get<std::string>().c_str());
  return fallback;
}

// Builds a small value of the schema's shape by recursion. An object with one integer property
// "score" from 0 to 5 gives {"score": 2}: the midpoint is 2.5 and the integer cuts it to 2.
json::Json sample(const json::Json& schema) {
  if (!schema.is_object()) return nullptr;
  // Lower-casing lets one set of comparisons serve both "OBJECT" and "object". A schema without a
  // type is treated as an object.
  const std::string type = lower(schema.value("type", std::string("object")));
  // Comes before the type checks, as a plain "simulated" would not be one of the permitted
  // strings.
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) return schema["enum"][0];
  if (type == "object") {
    json::Json value = json::Json::object();
    const json::Json properties = schema.value("properties", json::Json::object());
    // Names in propertyOrdering come first and the remaining properties follow. A name that is
    // ordered but not defined is skipped when the values are filled in.
    std::vector<std::string> order;
    if (schema.contains("propertyOrdering"))
      for (const auto& name : schema["propertyOrdering"]) order.push_back(name.get<std::string>());
    for (const auto& [name, _] : properties.items())
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    for (const auto& name : order)
      if (properties.contains(name)) value[name] = sample(properties[name]);
    return value;
  }
  if (type == "array") {
    json::Json value = json::Json::array();
    // Lists are empty unless the schema asks for items: an unscripted review
    // then passes (no issues) and an unscripted brief lists no elements, so a
    // person trying the application sees a run that completes.
    const int count = std::max(0, static_cast<int>(bound(schema, "minItems", 0)));
    for (int i = 0; i < count; ++i) value.push_back(sample(schema.value("items", json::Json::object())));
    return value;
  }
  if (type == "string") return "simulated";
  if (type == "boolean") return true;
  const bool has_min = schema.contains("minimum"), has_max = schema.contains("maximum");
  // With both limits the midpoint, with one limit that limit itself, and otherwise 1.
  double number = has_min && has_max ? (bound(schema, "minimum", 0) + bound(schema, "maximum", 0)) / 2
                  : has_min          ? bound(schema, "minimum", 0)
                  : has_max          ? bound(schema, "maximum", 0)
                                     : 1.0;
  if (type == "integer") return static_cast<long long>(number);
  return number;
}

// ---------------------------------------------------------------- generate

// The service's own checks of a generate request; an empty text is valid.
std::pair<int, std::string> invalid_generate(State& state, const json::Json& body, const std::string& model) {
  // A body that failed to parse arrives here as a discarded value, which is not an object, so
  // broken JSON gets this 400 instead of an exception.
  if (!body.is_object()) return {400, "Invalid JSON payload received."};
  if (!body.contains("contents") || !body["contents"].is_array() || body["contents"].empty())
    return {400, "* GenerateContentRequest.contents: contents is not specified"};
  for (const auto& content : body["contents"]) {
    for (const auto& part : content.value("parts", json::Json::array())) {
      if (part.contains("inlineData")) {
        const std::string data = part["inlineData"].value("data", std::string());
        // Strict decoding is asked for because Qt otherwise skips illegal characters and would let
        // damaged data pass. first_reference can then decode leniently.
        if (!QByteArray::fromBase64Encoding(QByteArray::fromStdString(data), QByteArray::AbortOnBase64DecodingErrors))
          return {400, "Invalid value at 'contents[0].parts.inline_data.data' (TYPE_BYTES), Base64 decoding failed"};
      }
      if (part.contains("fileData")) {
        const std::string uri = part["fileData"].value("fileUri", std::string());
        const std::string id = uri.substr(uri.rfind('/') + 1);
        // Held for one lookup at a time, so other requests are not kept waiting while large inline
        // pictures are checked.
        std::lock_guard lock(state.mutex);
        if (!state.files.contains(id))
          return {403, "You do not have permission to access the File " + id + " or it may not exist."};
      }
    }
  }
  const json::Json config = body.value("generationConfig", json::Json::object());
  // These names are refused directly under generationConfig, so a client that puts aspectRatio or
  // imageSize there instead of in imageConfig finds out.
  for (const char* misplaced : {"aspectRatio", "imageSize", "outputMimeType", "outputCompressionQuality", "personGeneration"})
    if (config.contains(misplaced))
      return {400, std::string("Invalid JSON payload received. Unknown name \"") + misplaced +
                       "\" at 'generation_config': Cannot find field."};
  if (config.contains("responseSchema") && config.contains("responseJsonSchema"))
    return {400, "responseSchema and responseJsonSchema cannot both be set."};
  if (config.contains("imageConfig")) {
    const json::Json& image = config["imageConfig"];
    for (const char* refused : {"outputMimeType", "outputCompressionQuality", "personGeneration"})
      if (image.contains(refused))
        return {400, std::string("Invalid JSON payload received. Unknown name \"") + refused +
                         "\" at 'generation_config.image_config': Cannot find field."};
    const std::string ratio = image.value("aspectRatio", std::string("1:1"));
    const bool flash = model.find("flash") != std::string::npos;
    const bool known = flash ? generation::is_native_key(ratio)
                             : std::find(PRO_RATIOS.begin(), PRO_RATIOS.end(), ratio) != PRO_RATIOS.end();
    if (!known) return {400, "aspect_ratio must be one of 1:1, 2:3, 3:2, 3:4, 4:3, 4:5, 5:4, 9:16, 16:9, 21:9."};
    const std::string size = image.value("imageSize", std::string("1K"));
    if (size != "1K" && size != "2K" && size != "4K") return {400, "image_size must be one of 1K, 2K, 4K."};
  }
  // Callers compare the status with 200; the message is then empty.
  return {200, {}};
}

// Counts an image request while it is answered. The image delay stands for
// the model's whole time per image: the simulator's own making of the image
// runs inside it, and the answer leaves once it has passed, so the time per
// image stays fixed however busy the machine is.
class ImageInFlight {
public:
  explicit ImageInFlight(State& state) : state_(state) {
    std::lock_guard lock(state.mutex);
    // The increment is inside the comparison so that the request counts itself: the first one
    // alone makes the maximum 1.
    state.most_images = std::max(state.most_images, ++state.images_now);
    // The deadline is fixed at the start. With a delay of 200 ms and 50 ms spent on the picture,
    // the destructor waits about 150 ms more; after 250 ms of work it does not wait.
    answer_at_ = std::chrono::steady_clock::now() + state.image_delay;
  }
  ~ImageInFlight() {
    // Rounded up to whole milliseconds so the wait never falls short of the deadline. It has to
    // come before the lock below, because pause locks the same mutex.
    state_.pause(std::chrono::ceil<std::chrono::milliseconds>(answer_at_ - std::chrono::steady_clock::now()));
    std::lock_guard lock(state_.mutex);
    // Lowered only after the wait, so the request counts as in flight for the whole simulated
    // time.
    --state_.images_now;
  }
  // A copy would lower the count a second time when destroyed.
  ImageInFlight(const ImageInFlight&) = delete;
  ImageInFlight& operator=(const ImageInFlight&) = delete;

private:
  State& state_;
  std::chrono::steady_clock::time_point answer_at_;
};

// Reads only the body of the request and writes only the response. Checking credentials and
// finding the model name is left to the callers, which is what lets batch_result call it with a
// request that never came over the network.
void generate(State& state, const httplib::Request& req, httplib::Response& res, const std::string& model) {
  const json::Json body = json::Json::parse(req.body, nullptr, false);
  // Validation comes before the script, so a malformed request gets its 400 or 403 and leaves the
  // queued answer for the next valid one.
  if (auto [status, message] = invalid_generate(state, body, model); status != 200) {
    send_error(res, status, status == 403 ? "PERMISSION_DENIED" : "INVALID_ARGUMENT", message);
    return;
  }
  const json::Json config = body.value("generationConfig", json::Json::object());
  const json::Json modalities = config.value("responseModalities", json::Json::array());
  const bool wants_image = std::find(modalities.begin(), modalities.end(), "IMAGE") != modalities.end();
  const json::Json image_config = config.value("imageConfig", json::Json::object());
  // Declared at function level so that its destructor, and with it the rest of the image delay,
  // runs on whichever return is taken. It starts before the script is read, so scripted errors to
  // image requests are counted and timed too.
  std::optional<ImageInFlight> in_flight;
  if (wants_image) in_flight.emplace(state);

  std::optional<SimulatedAnswer> scripted = state.next(Route::generate);
  if (scripted && answer_generic(state, *scripted, res)) return;
  using Kind = SimulatedAnswer::Kind;
  // Without a script the request decides between a picture and JSON text. The empty text is only a
  // placeholder, replaced below by a sample of the schema.
  const SimulatedAnswer answer = scripted.value_or(wants_image ? SimulatedAnswer::image() : SimulatedAnswer::json_text(""));

  // A size given in the script wins; a width of 0 means the size the request asked for.
  const imaging::Size size =
      answer.size.width > 0 ? answer.size : requested_size(image_config, model);
  // A lambda, so nothing is drawn for kinds without a picture. The scripted field has another
  // colour than the unscripted fallback in made_image.
  auto image_bytes = [&] {
    return scripted ? encode(imaging::Picture::solid(size, 200, 90, 40), answer.format)
                    : made_image(state, body["contents"], size, answer.format);
  };
  auto thought_bytes = [&] {
    // Integer division could reach 0 for a very narrow picture, so both sides are kept at 1 or
    // more: 1024 gives 256, and 3 gives 1.
    const imaging::Size small{std::max(1, size.width / 4), std::max(1, size.height / 4)};
    return encode(imaging::Picture::solid(small, 120, 120, 120), "png");
  };

  json::Json parts = json::Json::array();
  std::string finish = "STOP";
  switch (answer.kind) {
    case Kind::image:
      parts.push_back({{"text", "Composing the adapted layout."}, {"thought", true}});
      parts.push_back(inline_part(image_bytes(), answer.format, false));
      break;
    case Kind::thought_then_image:
      parts.push_back(inline_part(thought_bytes(), "png", true));
      parts.push_back(inline_part(image_bytes(), answer.format, false));
      break;
    case Kind::thought_only: parts.push_back(inline_part(thought_bytes(), "png", true)); break;
    // parts stays empty, which makes answer_body send an empty content object.
    case Kind::no_image: finish = answer.text; break;
    case Kind::blocked:
      send_json(res, 200,
                {{"promptFeedback", {{"blockReason", answer.text}}},
                 {"usageMetadata", prompt_usage(body["contents"])},
                 {"modelVersion", model}});
      // Returns here because the code after the switch would add a candidate.
      return;
    case Kind::json_text: {
      std::string text = answer.text;
      // A scripted text is sent as given, even when it does not fit the schema, so tests can feed
      // a client wrong or broken JSON.
      if (!scripted) {
        const bool has_schema = config.contains("responseSchema") || config.contains("responseJsonSchema");
        // responseSchema and responseJsonSchema are not both present, as validation refuses that.
        // With neither, the schema is an object without properties and the text is "{}".
        const json::Json schema = config.contains("responseSchema") ? config["responseSchema"]
                                  : has_schema                      ? config["responseJsonSchema"]
                                                                    : json::Json{{"type", "OBJECT"}};
        text = sample(schema).dump(2);
      }
      // Split across two parts with trailing white space, as the service
      // sometimes does; never inside a UTF-8 character, as each part is
      // text of its own.
      std::size_t half = text.size() / 2;
      while (half > 0 && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) --half;
      parts.push_back({{"text", "Checking the request."}, {"thought", true}});
      parts.push_back({{"text", text.substr(0, half)}});
      // For the text "{}" the split is at 1, so the two parts are "{" and "}" followed by a
      // newline.
      parts.push_back({{"text", text.substr(half) + "\n"}});
      break;
    }
    case Kind::not_an_image:
      parts.push_back(inline_part(QByteArray("this is not an image"), "png", false));
      break;
    // answer_generic or State::next has dealt with these kinds before the switch; they are listed
    // so that every kind has a case.
    case Kind::error:
    case Kind::dropped:
    case Kind::stalled:
    case Kind::compressed:
    case Kind::as_usual: break;
  }
  // Must be worked out before the next line, which moves the parts away.
  json::Json usage = usage_metadata(body["contents"], parts, image_config, wants_image);
  send_json(res, 200, answer_body(model, std::move(parts), finish, std::move(usage)));
}

void handle_generate(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  // Group 1 of the route pattern is the API version, group 2 the model.
  generate(state, req, res, req.matches[2]);
}

// ---------------------------------------------------------------- vertex ai

std::optional<QByteArray> from_base64url(const std::string& text) {
  // JWT segments come without padding, so it is put back: a segment of 6 characters gets two '='
  // to reach 8. The decoding is strict and gives nothing for illegal characters.
  QByteArray padded = QByteArray::fromStdString(text);
  while (padded.size() % 4 != 0) padded.append('=');
  auto decoded = QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding |
                                                            QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

bool signature_matches(const std::string& signed_text, const QByteArray& signature, const std::string& public_pem) {
  // The BIO reads the caller's string in place, without a copy, so public_pem has to stay alive
  // until the function returns.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                                EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The null checks come first, so a key that does not parse counts as no match rather than
  // reaching OpenSSL. An RSA key with SHA-256 and the default padding is what RS256 means.
  return key && context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
}

// Empty when the assertion is a service account's valid, signed request for
// a cloud-platform token at this endpoint; else the service's complaint.
std::string assertion_fault(const State& state, const std::string& assertion) {
  // A JWT has exactly two dots. When the first is missing, second becomes npos as well and the one
  // test below covers both cases.
  const auto first = assertion.find('.');
  const auto second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos)
    return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe.";
  const auto header_bytes = from_base64url(assertion.substr(0, first));
  // In "aa.bbb.cc" the dots are at 2 and 6, so the claims start at 3 and are 6 - 2 - 1 = 3
  // characters long.
  const auto claims_bytes = from_base64url(assertion.substr(first + 1, second - first - 1));
  const auto signature = from_base64url(assertion.substr(second + 1));
  if (!header_bytes || !claims_bytes || !signature) return "Invalid JWT: not base64url.";
  const json::Json header = json::Json::parse(header_bytes->toStdString(), nullptr, false);
  const json::Json claims = json::Json::parse(claims_bytes->toStdString(), nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "RS256" || header.value("typ", "") != "JWT")
    return "Invalid JWT header.";
  std::vector<std::string> keys;
  {
    // The keys are copied so that the slow RSA checks run without holding up other requests.
    std::lock_guard lock(state.mutex);
    keys = state.public_keys;
  }
  // The signature covers the encoded header and claims with the dot between them, exactly as sent,
  // so the text is cut from the assertion and not rebuilt from the parsed JSON.
  const std::string signed_text = assertion.substr(0, second);
  // A match with any account made so far is enough; the key id is not consulted. With no account
  // made the list is empty, none_of is true and the assertion is refused.
  if (std::none_of(keys.begin(), keys.end(),
                   [&](const std::string& key) { return signature_matches(signed_text, *signature, key); }))
    return "Invalid JWT Signature.";
  if (!claims.is_object() || !claims.contains("iss") || !claims["iss"].is_string())
    return "Invalid JWT: no issuer.";
  if (claims.value("scope", "").find("https://www.googleapis.com/auth/cloud-platform") == std::string::npos)
    return "Invalid JWT: the scope does not include cloud-platform.";
  // This is the token_uri that service_account_json writes, so a client must use that field as the
  // audience.
  if (claims.value("aud", "") != state.base_url() + "/token") return "Invalid JWT: the audience is not this endpoint.";
  if (!claims.contains("iat") || !claims.contains("exp") || !claims["iat"].is_number_integer() ||
      !claims["exp"].is_number_integer())
    return "Invalid JWT: iat and exp are required.";
  // The two times are compared with each other and not with the clock. A lifetime of 3600 seconds
  // passes and one of 3601 does not.
  const long long lifetime = claims["exp"].get<long long>() - claims["iat"].get<long long>();
  if (lifetime <= 0 || lifetime > 3600)
    return "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.";
  return {};
}

void handle_token(State& state, const httplib::Request& req, httplib::Response& res) {
  // A scripted answer comes before the credentials are looked at, so a test can make the token
  // endpoint fail for a valid account.
  if (auto scripted = state.next(Route::token); scripted && answer_generic(state, *scripted, res)) return;
  const std::string grant = req.get_param_value("grant_type");
  std::string fault;
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    // Called without the lock, because assertion_fault takes it to copy the keys.
    fault = assertion_fault(state, req.get_param_value("assertion"));
  } else if (grant == "refresh_token") {
    std::lock_guard lock(state.mutex);
    // The client id and secret only have to be present; what is matched is the refresh token given
    // out by authorized_user_json.
    if (req.get_param_value("client_id").empty() || req.get_param_value("client_secret").empty() ||
        !state.refresh_tokens.contains(req.get_param_value("refresh_token")))
      fault = "Token has been expired or revoked.";
  } else {
    // Errors of this endpoint have OAuth's flat form, a code and a description, and not the nested
    // error object that send_error writes.
    send_json(res, 400, {{"error", "unsupported_grant_type"}, {"error_description", "Invalid grant_type: " + grant}});
    return;
  }
  if (!fault.empty()) {
    send_json(res, 400, {{"error", "invalid_grant"}, {"error_description", fault}});
    return;
  }
  // Made before the lock below, since new_id takes it twice.
  const std::string token = "ya29.sim-" + state.new_id() + state.new_id();
  std::lock_guard lock(state.mutex);
  state.access_tokens.insert(token);
  ++state.tokens_issued;
  send_json(res, 200, {{"access_token", token}, {"expires_in", state.token_lifetime.count()}, {"token_type", "Bearer"}});
}

// Adds what differs on Vertex AI, namely credentials, body limit, roles and file URIs, and then
// hands over to generate. These checks come first, so a request refused here does not use up a
// scripted answer.
void handle_vertex(State& state, const httplib::Request& req, httplib::Response& res, bool express) {
  if (express) {
    if (!check_key(req, res)) return;
  } else {
    const std::string authorization = req.get_header_value("authorization");
    const std::string prefix = "Bearer ";
    bool valid = false;
    {
      std::lock_guard lock(state.mutex);
      // starts_with is tested first, so substr is never asked to begin past the end of a shorter
      // header.
      valid = authorization.starts_with(prefix) && state.access_tokens.contains(authorization.substr(prefix.size()));
    }
    if (!valid) {
      send_error(res, 401, "UNAUTHENTICATED",
                 "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                 "other valid authentication credential.");
      return;
    }
  }
  std::size_t limit = 0;
  {
    std::lock_guard lock(state.mutex);
    limit = state.vertex_body_limit;
  }
  // A body of exactly the limit passes. The refusal is not JSON, so a client cannot count on an
  // error object with a 413.
  if (limit > 0 && req.body.size() > limit) {
    res.status = 413;
    res.set_content("Content Too Large", "text/html; charset=UTF-8");
    return;
  }
  const json::Json body = json::Json::parse(req.body, nullptr, false);
  // A body of the wrong shape is let through here on purpose of order: invalid_generate gives the
  // matching 400 further on.
  if (body.is_object() && body.contains("contents") && body["contents"].is_array())
    for (const auto& content : body["contents"]) {
      // A missing role counts as wrong here, whereas the developer API route does not check roles.
      const std::string role = content.is_object() ? content.value("role", "") : "";
      if (role != "user" && role != "model") {
        send_error(res, 400, "INVALID_ARGUMENT", "Please use a valid role: user, model.");
        return;
      }
      for (const auto& part : content.value("parts", json::Json::array()))
        if (part.is_object() && part.contains("fileData") &&
            !part["fileData"].value("fileUri", "").starts_with("gs://")) {
          send_error(res, 400, "INVALID_ARGUMENT", "Only GCS URIs are supported in file_data.");
          return;
        }
    }
  // The express pattern captures only the model; the other captures project, location and model,
  // so the model is group 3.
  generate(state, req, res, req.matches[express ? 1 : 3]);
}

// ---------------------------------------------------------------- files

json::Json file_record(State& state, const std::string& version, const std::string& id, const UploadSession& session) {
  // The hash field is the base64 of the hexadecimal text, not of the 32 raw bytes, so a test that
  // compares it must encode in the same two steps.
  const QByteArray digest = QCryptographicHash::hash(session.bytes, QCryptographicHash::Sha256).toHex();
  // Takes no lock, so it can be called between two locked sections. The times are constants, which
  // keeps records repeatable, and the size is sent as a string.
  return {{"name", "files/" + id},
          {"displayName", session.display_name},
          {"mimeType", session.mime},
          {"sizeBytes", std::to_string(session.bytes.size())},
          {"createTime", "2026-12-15T10:00:00.000000Z"},
          {"updateTime", "2026-12-15T10:00:00.000000Z"},
          {"expirationTime", "2026-12-17T10:00:00.000000Z"},
          {"sha256Hash", QByteArray(digest).toBase64().toStdString()},
          {"uri", state.base_url() + "/" + version + "/files/" + id},
          {"state", "ACTIVE"},
          {"source", "UPLOADED"}};
}

// Serves both halves of a resumable upload. A request without upload_id opens a session and
// returns its URL; one with it adds bytes, and the finalize command turns the session into a
// stored file.
void handle_upload(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  const std::string version = req.matches[1];
  const std::string command = lower(req.get_header_value("x-goog-upload-command"));
  const std::string session_id = req.get_param_value("upload_id");

  if (session_id.empty()) {
    if (lower(req.get_header_value("x-goog-upload-protocol")) != "resumable" || command != "start") {
      send_error(res, 400, "INVALID_ARGUMENT", "Only the resumable upload protocol is supported.");
      return;
    }
    // Only the opening request reads the upload script, so one queued answer stands for one upload
    // however many chunks it has.
    if (auto scripted = state.next(Route::upload); scripted && answer_generic(state, *scripted, res)) return;
    UploadSession session;
    session.api_version = version;
    // The type comes from this header, else from mimeType in the JSON body, else it is
    // application/octet-stream.
    session.mime = req.get_header_value("x-goog-upload-header-content-type");
    session.declared = std::strtoull(req.get_header_value("x-goog-upload-header-content-length").c_str(), nullptr, 10);
    const json::Json body = json::Json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("file") && body["file"].is_object()) {
      session.display_name = body["file"].value("displayName", body["file"].value("display_name", std::string()));
      if (session.mime.empty()) session.mime = body["file"].value("mimeType", std::string());
    }
    if (session.mime.empty()) session.mime = "application/octet-stream";
    const std::string id = state.new_id();
    {
      std::lock_guard lock(state.mutex);
      state.sessions[id] = std::move(session);
    }
    // The client sends its bytes to this address; the upload_id in it is what leads the next
    // request into the second half of this function.
    res.set_header("x-goog-upload-url",
                   state.base_url() + "/upload/" + version + "/files?upload_id=" + id + "&upload_protocol=resumable");
    res.set_header("x-goog-upload-status", "active");
    res.status = 200;
    return;
  }

  // A unique_lock, because it has to be released before new_id is called for the finished file.
  std::unique_lock lock(state.mutex);
  auto found = state.sessions.find(session_id);
  if (found == state.sessions.end()) {
    lock.unlock();
    res.set_header("x-goog-upload-status", "cancelled");
    send_error(res, 404, "NOT_FOUND", "The upload session was not found.");
    return;
  }
  UploadSession& session = found->second;
  // A missing header reads as 0, which fits a session that has no bytes yet.
  const std::size_t offset = std::strtoull(req.get_header_value("x-goog-upload-offset").c_str(), nullptr, 10);
  // After a first chunk of 100 bytes the next must name offset 100. A chunk that is refused leaves
  // the session unchanged, so the client can send it again with the right offset.
  if (command.find("upload") == std::string::npos || offset != static_cast<std::size_t>(session.bytes.size())) {
    lock.unlock();
    res.set_header("x-goog-upload-status", "active");
    send_error(res, 400, "INVALID_ARGUMENT", "The upload offset does not match the bytes received.");
    return;
  }
  session.bytes.append(req.body.data(), static_cast<qsizetype>(req.body.size()));
  // The command may combine words, as in "upload, finalize", hence the search instead of a
  // comparison. Without finalize the session stays open for more chunks.
  if (command.find("finalize") == std::string::npos) {
    res.set_header("x-goog-upload-status", "active");
    res.status = 200;
    return;
  }
  // Moved out before the erase, which destroys the object that session refers to.
  const UploadSession finished = std::move(session);
  state.sessions.erase(found);
  lock.unlock();
  const std::string id = state.new_id();
  json::Json record = file_record(state, version, id, finished);
  {
    std::lock_guard guard(state.mutex);
    if (state.processing_reads != 0) record["state"] = state.processing_reads > 0 ? "PROCESSING" : "FAILED";
    // The count is kept at 0 or more: a file that starts as FAILED has no reads left to run down,
    // so it is never turned ACTIVE.
    state.files[id] = StoredFile{record, finished.bytes, std::max(0, state.processing_reads)};
    state.uploaded.push_back("files/" + id);
  }
  res.set_header("x-goog-upload-status", "final");
  send_json(res, 200, {{"file", record}});
}

// Reading and deleting share the key check, the lookup and the answer for an unknown id, but each
// has its own script route.
void handle_file(State& state, const httplib::Request& req, httplib::Response& res, bool remove) {
  if (!check_key(req, res)) return;
  if (auto scripted = state.next(remove ? Route::delete_file : Route::get_file);
      scripted && answer_generic(state, *scripted, res))
    return;
  const std::string id = req.matches[2];
  std::unique_lock lock(state.mutex);
  auto found = state.files.find(id);
  if (found == state.files.end()) {
    lock.unlock();
    // An unknown file gets 403 and not 404, the same answer invalid_generate gives for a request
    // that names it.
    send_error(res, 403, "PERMISSION_DENIED",
               "You do not have permission to access the File " + id + " or it may not exist.");
    return;
  }
  if (!remove) {
    StoredFile& file = found->second;
    // The count is lowered before the record is copied, so the read that brings it to 0 already
    // reports ACTIVE.
    if (file.processing_reads > 0 && --file.processing_reads == 0) file.record["state"] = "ACTIVE";
    const json::Json record = file.record;
    lock.unlock();
    send_json(res, 200, record);
    return;
  }
  // From here on a generate request that names the file is refused; the name stays in the uploaded
  // log.
  state.files.erase(found);
  state.deleted.push_back("files/" + id);
  lock.unlock();
  send_json(res, 200, json::Json::object());
}

// ---------------------------------------------------------------- batches

constexpr const char* BATCH_TYPE = "type.googleapis.com/google.ai.generativelanguage.v1beta.GenerateContentBatch";
constexpr const char* BATCH_OUTPUT_TYPE =
    "type.googleapis.com/google.ai.generativelanguage.v1beta.GenerateContentBatchOutput";
// The service takes inline batch requests up to this many bytes of body.
constexpr std::size_t INLINE_BATCH_LIMIT = std::size_t{20} << 20;

// A final state does not change again: reads stop advancing the job and a cancel leaves it alone.
bool is_final(const std::string& state) {
  return state == "BATCH_STATE_SUCCEEDED" || state == "BATCH_STATE_FAILED" || state == "BATCH_STATE_CANCELLED" ||
         state == "BATCH_STATE_EXPIRED";
}

// One request of a job answered as a generate request would be, scripted
// answers included: {"response"} or {"error"}.
json::Json batch_result(State& state, const std::string& model, const json::Json& request) {
  // The inner request does not pass through the server, so it needs no key and does not show up in
  // requests(). It does use the generate script and the image delay.
  httplib::Request inner;
  inner.method = "POST";
  inner.body = request.dump();
  httplib::Response answer;
  generate(state, inner, answer, model);
  // Dropped and stalled answers leave the body empty and a compressed one is not JSON as it
  // stands, so the three end as the internal error below.
  const json::Json body = json::Json::parse(answer.body, nullptr, false);
  if (answer.status == 200 && body.is_object()) return {{"response", body}};
  if (body.is_object() && body.contains("error")) return {{"error", body["error"]}};
  return {{"error", {{"code", 500}, {"message", "Internal error encountered."}, {"status", "INTERNAL"}}}};
}

// Answers every request of a job and keeps the output: inline for inline
// requests, a responses file for an input file. Called without the lock.
void finish_job(State& state, SimulatedJob& job, const std::string& version) {
  long long succeeded = 0;
  long long failed = 0;
  json::Json inlined = json::Json::array();
  std::string lines;
  // Requests are answered one after another and the results keep their order. Three pictures with
  // a delay of 200 ms thus take at least 600 ms.
  for (const json::Json& item : job.requests) {
    json::Json result = batch_result(state, job.batch.model, item.value("request", json::Json::object()));
    result.contains("response") ? ++succeeded : ++failed;
    if (job.batch.from_file) {
      // In a responses file the key stands beside the response or error, one JSON object a line;
      // inline results carry it under metadata instead.
      json::Json line = {{"key", item.value("key", "")}};
      line.update(result);
      lines += line.dump() + "\n";
    } else {
      result["metadata"] = {{"key", item.value("key", "")}};
      inlined.push_back(std::move(result));
    }
  }
  job.stats = {{"requestCount", std::to_string(job.requests.size())},
               {"successfulRequestCount", std::to_string(succeeded)},
               {"failedRequestCount", std::to_string(failed)},
               {"pendingRequestCount", "0"}};
  if (!job.batch.from_file) {
    job.output = {{"@type", BATCH_OUTPUT_TYPE}, {"inlinedResponses", {{"inlinedResponses", std::move(inlined)}}}};
    return;
  }
  UploadSession written;
  // substr(8) drops "batches/", so the job "batches/abc" gives "batch-abc-responses".
  written.display_name = "batch-" + job.batch.name.substr(8) + "-responses";
  written.mime = "application/jsonl";
  written.bytes = QByteArray::fromStdString(lines);
  const std::string id = state.new_id();
  const json::Json record = file_record(state, version, id, written);
  std::lock_guard lock(state.mutex);
  // With 0 reads left the responses file is ACTIVE at once, whatever set_processing_reads says. It
  // appears among the stored files but not among the uploaded ones.
  state.files[id] = StoredFile{record, written.bytes, 0};
  job.output = {{"@type", BATCH_OUTPUT_TYPE}, {"responsesFile", "files/" + id}};
}

// Describes a job as the long-running operation that clients poll. For a job in the map the caller
// must hold the lock, as this function does not take it.
json::Json operation_of(const SimulatedJob& job) {
  json::Json metadata = {{"@type", BATCH_TYPE},
                         {"name", job.batch.name},
                         {"model", "models/" + job.batch.model},
                         {"displayName", job.display_name},
                         {"createTime", "2026-12-17T21:04:00.000000Z"},
                         {"updateTime", "2026-12-17T21:05:00.000000Z"},
                         {"state", job.batch.state}};
  json::Json stats = job.stats;
  if (stats.is_null())
    stats = {{"requestCount", std::to_string(job.requests.size())},
             {"pendingRequestCount", std::to_string(job.requests.size())}};
  metadata["batchStats"] = stats;
  json::Json operation = {{"name", job.batch.name}, {"metadata", metadata}};
  if (is_final(job.batch.state)) {
    // The field is present only in a final state. A job that succeeded also has its output, a
    // failed or expired one an error, and a cancelled one neither.
    operation["done"] = true;
    if (!job.output.is_null()) {
      // Google's JavaScript client reads the output from the metadata.
      operation["metadata"]["output"] = job.output;
      operation["response"] = job.output;
    } else if (job.batch.state != "BATCH_STATE_CANCELLED") {
      operation["error"] = {{"code", 4}, {"message", "The batch did not complete."}, {"status", "DEADLINE_EXCEEDED"}};
    }
  }
  return operation;
}

void handle_batch_create(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  if (auto scripted = state.next(Route::batch_create); scripted && answer_generic(state, *scripted, res)) return;
  const json::Json body = json::Json::parse(req.body, nullptr, false);
  // A body or batch that is not an object becomes null, so the single test on input below rejects
  // every such case.
  const json::Json batch = body.is_object() ? body.value("batch", json::Json::object()) : json::Json();
  const json::Json input = batch.is_object() ? batch.value("inputConfig", json::Json::object()) : json::Json();
  if (!input.is_object()) {
    send_error(res, 400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    return;
  }
  SimulatedJob job;
  job.batch.model = req.matches[2];
  job.display_name = batch.value("displayName", "");
  if (input.contains("requests")) {
    // Applies to inline requests only. The comparison includes the limit itself, so a body of
    // exactly 20971520 bytes is refused.
    if (req.body.size() >= INLINE_BATCH_LIMIT) {
      send_error(res, 400, "INVALID_ARGUMENT", "Request payload size exceeds the limit: 20971520 bytes.");
      return;
    }
    for (const json::Json& item : input["requests"].value("requests", json::Json::array()))
      job.requests.push_back({{"key", item.value("metadata", json::Json::object()).value("key", "")},
                              {"request", item.value("request", json::Json::object())}});
  } else if (input.contains("fileName")) {
    const std::string name = input.value("fileName", "");
    // The name is accepted with or without its "files/" prefix.
    const std::string id = name.starts_with("files/") ? name.substr(6) : name;
    QByteArray bytes;
    {
      std::lock_guard lock(state.mutex);
      auto found = state.files.find(id);
      if (found == state.files.end()) {
        send_error(res, 404, "NOT_FOUND", "The input file " + name + " was not found.");
        return;
      }
      // Copied so that the lines can be parsed after the lock is released.
      bytes = found->second.bytes;
    }
    for (const QByteArray& line : bytes.split('\n')) {
      // A file that ends in a newline splits into a last, empty piece, which must not count as a
      // bad line. A real bad line refuses the whole batch.
      if (line.trimmed().isEmpty()) continue;
      const json::Json item = json::Json::parse(line.toStdString(), nullptr, false);
      if (!item.is_object() || !item.contains("request")) {
        send_error(res, 400, "INVALID_ARGUMENT", "Every line of the input file must hold a key and a request.");
        return;
      }
      job.requests.push_back({{"key", item.value("key", "")}, {"request", item["request"]}});
    }
    job.batch.from_file = true;
  } else {
    send_error(res, 400, "INVALID_ARGUMENT", "The batch needs inline requests or an input file.");
    return;
  }
  if (job.requests.empty()) {
    send_error(res, 400, "INVALID_ARGUMENT", "The batch holds no requests.");
    return;
  }
  // The keys are kept in request order for tests to inspect; an item without a key adds an empty
  // one.
  for (const json::Json& item : job.requests) job.batch.keys.push_back(item["key"].get<std::string>());
  const std::string id = state.new_id();
  job.batch.name = "batches/" + id;
  job.batch.state = "BATCH_STATE_PENDING";
  job.made = std::chrono::steady_clock::now();
  json::Json operation;
  {
    std::lock_guard lock(state.mutex);
    if (!state.batch_endings.empty()) {
      // The ending is taken at creation, so endings go to batches in the order they are made, not
      // the order they finish.
      job.ending = state.batch_endings.front();
      state.batch_endings.pop_front();
    }
    // Must come before the next line, which moves the job into the map.
    operation = operation_of(job);
    state.jobs[id] = std::move(job);
    state.job_order.push_back(id);
  }
  send_json(res, 200, operation);
}

// Time does not advance a job by itself; a read does. The read that reaches the limit also answers
// the requests, so it can take as long as they do.
void handle_batch_get(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  if (auto scripted = state.next(Route::batch_get); scripted && answer_generic(state, *scripted, res)) return;
  const std::string id = req.matches[2];
  std::unique_lock lock(state.mutex);
  auto found = state.jobs.find(id);
  if (found == state.jobs.end()) {
    lock.unlock();
    send_error(res, 404, "NOT_FOUND", "Batch batches/" + id + " not found.");
    return;
  }
  SimulatedJob& job = found->second;
  if (!is_final(job.batch.state)) {
    // Counted before the comparisons, so the first read is number 1.
    const int read = ++job.reads;
    const bool time_over = std::chrono::steady_clock::now() - job.made >= state.batch_least_time;
    if (read > state.batch_pending_reads) job.batch.state = "BATCH_STATE_RUNNING";
    if (read > state.batch_pending_reads + state.batch_running_reads && time_over) {
      // A scripted ending replaces the work: the requests are not answered and no generate script
      // is used up.
      if (!job.ending.empty()) {
        job.batch.state = job.ending;
      } else {
        // Answered outside the lock: the generate path takes it itself.
        SimulatedJob working = job;
        lock.unlock();
        finish_job(state, working, req.matches[1]);
        lock.lock();
        // A cancel or a delete that came meanwhile stands.
        found = state.jobs.find(id);
        if (found == state.jobs.end()) {
          lock.unlock();
          send_error(res, 404, "NOT_FOUND", "Batch batches/" + id + " not found.");
          return;
        }
        // Also covers two reads that both did the work: the first to store its result wins and the
        // second reports that one.
        if (!is_final(found->second.batch.state)) {
          working.batch.state = "BATCH_STATE_SUCCEEDED";
          found->second = std::move(working);
        }
      }
    }
  }
  const json::Json operation = operation_of(found->second);
  lock.unlock();
  send_json(res, 200, operation);
}

// Serves both the cancel and the delete request, and both read the batch_cancel script. Cancelling
// a job in a final state changes nothing and is still answered with success.
void handle_batch_cancel(State& state, const httplib::Request& req, httplib::Response& res, bool remove) {
  if (!check_key(req, res)) return;
  if (auto scripted = state.next(Route::batch_cancel); scripted && answer_generic(state, *scripted, res)) return;
  const std::string id = req.matches[2];
  std::unique_lock lock(state.mutex);
  auto found = state.jobs.find(id);
  if (found == state.jobs.end()) {
    lock.unlock();
    send_error(res, 404, "NOT_FOUND", "Batch batches/" + id + " not found.");
    return;
  }
  if (remove) {
    state.jobs.erase(found);
  } else if (!is_final(found->second.batch.state)) {
    found->second.batch.state = "BATCH_STATE_CANCELLED";
  }
  lock.unlock();
  send_json(res, 200, json::Json::object());
}

void handle_download(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_key(req, res)) return;
  if (auto scripted = state.next(Route::batch_download); scripted && answer_generic(state, *scripted, res)) return;
  const std::string id = req.matches[2];
  std::unique_lock lock(state.mutex);
  auto found = state.files.find(id);
  if (found == state.files.end()) {
    lock.unlock();
    send_error(res, 404, "NOT_FOUND", "File files/" + id + " not found.");
    return;
  }
  // Copied under the lock and sent after it, so a large file does not block other requests and a
  // delete in between does no harm.
  const QByteArray bytes = found->second.bytes;
  lock.unlock();
  res.status = 200;
  res.set_content(bytes.toStdString(), "application/octet-stream");
}

RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  // The query is cut from the raw target, so it is still percent-encoded.
  const auto question = req.target.find('?');
  if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
  // Lower-case names let a test look a header up without knowing how the client spelled it. When a
  // header is repeated, the last one stays.
  for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
  recorded.body_bytes = req.body.size();
  recorded.received = std::chrono::steady_clock::now();
  // Only text that looks like JSON is parsed. An upload of JSON lines also begins with '{' but
  // does not parse as one value, so the line below turns its body into null; body_bytes still
  // gives its size.
  if (!req.body.empty() && (req.body.front() == '{' || req.body.front() == '['))
    recorded.body = json::Json::parse(req.body, nullptr, false);
  if (recorded.body.is_discarded()) recorded.body = nullptr;
  return recorded;
}

}  // namespace

// ---------------------------------------------------------------- server

GeminiSimulator::GeminiSimulator(int port) : state_(std::make_unique<State>()) {
  State& state = *state_;
  httplib::Server& server = state.server;
  // Every request is recorded as its handler starts (the body has been read
  // by then), so a test sees it as soon as its client has an answer.
  auto recorded = [&state](httplib::Server::Handler handler) {
    return [&state, handler](const httplib::Request& req, httplib::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      RecordedRequest request = record_of(req);
      {
        // Held only to store the record and, later, to add the time. The handler between them must
        // run unlocked, as it takes the mutex itself.
        std::lock_guard lock(state.mutex);
        state.requests.push_back(std::move(request));
      }
      handler(req, res);
      // A handler that throws skips this, so its time is not added; the request is recorded all
      // the same.
      const auto spent = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(state.mutex);
      state.handling += std::chrono::duration_cast<std::chrono::nanoseconds>(spent);
    };
  };
  // Handlers rely on the numbering of the groups in these patterns, so adding or removing a pair
  // of parentheses means changing the matches index they read.
  server.Post(R"(/(v1beta|v1)/models/([^/:]+):generateContent)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_generate(state, req, res); }));
  server.Post(R"(/v1/projects/([^/]+)/locations/([^/]+)/publishers/google/models/([^/:]+):generateContent)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) {
                handle_vertex(state, req, res, false);
              }));
  server.Post(R"(/v1/publishers/google/models/([^/:]+):generateContent)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) {
                handle_vertex(state, req, res, true);
              }));
  server.Post("/token",
              recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_token(state, req, res); }));
  server.Post(R"(/upload/(v1beta|v1)/files/?)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_upload(state, req, res); }));
  // The id cannot contain a colon, so this pattern does not catch "/files/abc:download", which has
  // its own route below.
  server.Get(R"(/(v1beta|v1)/files/([a-z0-9-]+))", recorded([&state](const httplib::Request& req, httplib::Response& res) {
               handle_file(state, req, res, false);
             }));
  server.Delete(R"(/(v1beta|v1)/files/([a-z0-9-]+))", recorded([&state](const httplib::Request& req, httplib::Response& res) {
                  handle_file(state, req, res, true);
                }));
  server.Post(R"(/(v1beta|v1)/models/([^/:]+):batchGenerateContent)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_batch_create(state, req, res); }));
  server.Get(R"(/(v1beta|v1)/batches/([a-z0-9-]+))",
             recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_batch_get(state, req, res); }));
  server.Post(R"(/(v1beta|v1)/batches/([a-z0-9-]+):cancel)",
              recorded([&state](const httplib::Request& req, httplib::Response& res) {
                handle_batch_cancel(state, req, res, false);
              }));
  server.Delete(R"(/(v1beta|v1)/batches/([a-z0-9-]+))",
                recorded([&state](const httplib::Request& req, httplib::Response& res) {
                  handle_batch_cancel(state, req, res, true);
                }));
  // The REST reference's download path, and the one Google's JavaScript client asks.
  server.Get(R"(/download/(v1beta|v1)/files/([a-z0-9-]+):download)",
             recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_download(state, req, res); }));
  server.Get(R"(/(v1beta|v1)/files/([a-z0-9-]+):download)",
             recorded([&state](const httplib::Request& req, httplib::Response& res) { handle_download(state, req, res); }));
  // Wrapped like the others, so a request to a wrong address shows up in requests() too.
  const auto not_found = recorded([](const httplib::Request& req, httplib::Response& res) {
    send_error(res, 404, "NOT_FOUND", "The requested URL " + req.path + " was not found on this server.");
  });
  // httplib tries handlers in the order they were added, so these catch-all routes must stay last.
  server.Get(".*", not_found);
  server.Post(".*", not_found);
  server.Delete(".*", not_found);
  server.Put(".*", not_found);
  server.Patch(".*", not_found);
  // Turns an exception from a handler, such as a JSON field of an unexpected type, into a 500 that
  // carries the exception's text.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string message = "Internal error encountered.";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      message += std::string(" ") + caught.what();
    } catch (...) {
    }
    send_error(res, 500, "INTERNAL", message);
  });
  // Large inline requests take a while to arrive under the sanitizers.
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);

  // Port 0 lets the system choose a free one. A failure is -1 in either case, so the one check
  // below covers both.
  state.port = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (state.port <= 0) throw std::runtime_error("The simulator could not listen on 127.0.0.1:" + std::to_string(port) + ".");
  // Started after binding, so the port is known and connections can queue before the loop runs.
  state.thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the loop runs would be missed, so wait for it to run.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

GeminiSimulator::~GeminiSimulator() {
  // Stopping first makes listening end, so the join returns. The join must come before state_ is
  // freed, as handlers use it.
  stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int GeminiSimulator::port() const { return state_->port; }

std::string GeminiSimulator::base_url() const { return state_->base_url(); }

std::chrono::nanoseconds GeminiSimulator::handling_time() const {
  std::lock_guard lock(state_->mutex);
  return state_->handling;
}

// May be called while requests are running; the answer goes behind those already queued for the
// same route.
void GeminiSimulator::queue(SimulatedAnswer answer, Route route) {
  std::lock_guard lock(state_->mutex);
  state_->queues[route].push_back(std::move(answer));
}

// Each call makes a new account with its own key pair. The public half is kept for assertion_fault
// and the private half exists afterwards only in the returned text.
std::string GeminiSimulator::service_account_json(const std::string& project) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("The simulator could not make an RSA key.");
  const auto pem = [&](bool private_part) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase are given, so the private key is written unencrypted and a
    // client can load it straight from the JSON.
    const int written = private_part ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                                     : PEM_write_bio_PUBKEY(bio.get(), key.get());
    if (written != 1) throw std::runtime_error("The simulator could not write an RSA key.");
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied into a string before
    // the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  // Drawn before the lock below, which new_id would otherwise wait for without end.
  const std::string key_id = state_->new_id();
  {
    std::lock_guard lock(state_->mutex);
    state_->public_keys.push_back(pem(false));
  }
  return json::Json{{"type", "service_account"},
                    {"project_id", project},
                    {"private_key_id", key_id},
                    {"private_key", pem(true)},
                    {"client_email", "tovra-test@" + project + ".iam.gserviceaccount.com"},
                    {"client_id", "1" + std::to_string(state_->port)},
                    {"token_uri", base_url() + "/token"}}
      .dump(2);
}

// Gives credentials for the refresh_token grant. Of the values returned, only the refresh token is
// remembered and checked for equality.
std::string GeminiSimulator::authorized_user_json() {
  const std::string refresh = "1//sim-" + state_->new_id() + state_->new_id();
  {
    std::lock_guard lock(state_->mutex);
    state_->refresh_tokens.insert(refresh);
  }
  return json::Json{{"type", "authorized_user"},
                    {"client_id", "sim-client.apps.googleusercontent.com"},
                    {"client_secret", "sim-secret-" + state_->new_id()},
                    {"refresh_token", refresh},
                    {"token_uri", base_url() + "/token"}}
      .dump(2);
}

// Changes the expires_in of tokens issued from now on. A short value makes a client renew early,
// while the old token is still accepted.
void GeminiSimulator::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->token_lifetime = lifetime;
}

// A client that holds a token gets 401 on its next Vertex AI request and has to fetch a new one.
// Refresh tokens and service accounts keep working.
void GeminiSimulator::revoke_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->access_tokens.clear();
}

// Counts successful token requests, revoked tokens included, so a test can tell whether a client
// reused its token.
int GeminiSimulator::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens_issued;
}

void GeminiSimulator::set_vertex_body_limit(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->vertex_body_limit = bytes;
}

// Read when an upload is finalized, so it affects later files and not those already stored.
void GeminiSimulator::set_processing_reads(int reads) {
  std::lock_guard lock(state_->mutex);
  state_->processing_reads = reads;
}

// Applies to image requests that start after the call; those in flight keep the deadline they
// began with.
void GeminiSimulator::set_image_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->image_delay = delay;
}

// The limits are read at each poll, so a change also affects jobs that already exist.
void GeminiSimulator::set_batch_progress(int pending, int running, std::chrono::milliseconds least_time) {
  std::lock_guard lock(state_->mutex);
  state_->batch_pending_reads = pending;
  state_->batch_running_reads = running;
  state_->batch_least_time = least_time;
}

// The name is stored as the job's state without a check, so it must be one that is_final knows for
// the job to end.
void GeminiSimulator::end_next_batch(std::string state) {
  std::lock_guard lock(state_->mutex);
  state_->batch_endings.push_back(std::move(state));
}

// Gives copies in the order of creation, without the deleted jobs.
std::vector<SimulatedBatch> GeminiSimulator::batches() const {
  std::lock_guard lock(state_->mutex);
  std::vector<SimulatedBatch> made;
  for (const std::string& id : state_->job_order)
    if (auto found = state_->jobs.find(id); found != state_->jobs.end()) made.push_back(found->second.batch);
  return made;
}

int GeminiSimulator::most_images_at_once() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_images;
}

// A copy, so a test can go through it while further requests arrive.
std::vector<RecordedRequest> GeminiSimulator::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Covers the developer API and both Vertex AI routes. Batch creation is not included, as
// ":batchGenerateContent" does not contain ":generateContent". The loop moves from its own copy,
// so the stored requests stay whole.
std::vector<RecordedRequest> GeminiSimulator::generate_requests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : requests())
    if (request.path.find(":generateContent") != std::string::npos) out.push_back(std::move(request));
  return out;
}

// Ordered by id and not by upload time, as they come from the map; use uploaded_files for the
// order of uploads.
std::vector<std::string> GeminiSimulator::stored_files() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, _] : state_->files) names.push_back("files/" + id);
  return names;
}

std::vector<std::string> GeminiSimulator::deleted_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}

// Names stay in this list after the file is deleted.
std::vector<std::string> GeminiSimulator::uploaded_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploaded;
}

// Blocks until another thread calls stop, and returns at once if that has already happened.
void GeminiSimulator::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->stopping.wait(lock, [this] { return state_->stopped; });
}

void GeminiSimulator::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // Makes a second call harmless, so a test may stop the server itself and the destructor can
    // still call this.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // Sleeping handlers are woken before the server is stopped, so they can finish. Both calls are
  // made without the lock, because the woken threads need it to go on.
  state_->stopping.notify_all();
  state_->server.stop();
}

// The variable belongs to the whole process, so nested objects must end in reverse order, and it
// should be set before other threads read the environment.
ScopedBaseUrl::ScopedBaseUrl(const std::string& base_url) {
  // previous_ stays empty only when the variable was unset. One that was set to "" is remembered
  // and restored as "".
  if (const char* value = std::getenv("GOOGLE_GEMINI_BASE_URL")) previous_ = value;
  setenv("GOOGLE_GEMINI_BASE_URL", base_url.c_str(), 1);
}

ScopedBaseUrl::~ScopedBaseUrl() {
  if (previous_) setenv("GOOGLE_GEMINI_BASE_URL", previous_->c_str(), 1);
  else unsetenv("GOOGLE_GEMINI_BASE_URL");
}

}  // namespace tovra::test
