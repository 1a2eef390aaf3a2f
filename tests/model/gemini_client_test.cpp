/*
 * Runs the Gemini client against a local simulator and checks both ends of an exchange: what the
 * client returns or throws, and what the simulator recorded as received. The fixture owns a
 * simulator and a client pointed at its base URL; a test queues scripted answers, makes its calls,
 * then reads the recorded requests. A call with nothing queued gets an answer the simulator makes
 * from the request, so a script has to be queued before the call it is meant for. Tests that need
 * other limits or another host build their own client beside the fixture's. The tests of the base
 * URL need no simulator at all.
 */
#include "gemini/api_error.h"
#include "gemini/client.h"
#include "gemini/uploaded_files.h"
#include "imaging/imaging.h"
#include "processor.h"
#include "support/error_message.h"
#include "support/gemini_simulator.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QFile>

namespace tovra::model::gemini {
namespace {

using test::SimulatedAnswer;

// Error texts are searched for this value, so it has to be a string that would not turn up in them
// by chance.
constexpr const char* KEY = "sim-key-7f3a";

// ASSERT_TRUE would not compile in a function that returns a value, so a file that cannot be
// opened is recorded as a failure and the caller goes on with an empty array.
QByteArray file_bytes(const std::string& name) {
  QFile file(QString::fromStdString(test::test_image(name).string()));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

// Goes through the picture decoder, so bytes that are not a picture throw here instead of giving a
// size to compare.
imaging::Size size_of(const QByteArray& bytes) { return imaging::Picture::from_bytes(bytes, "answer").size(); }

class ClientTest : public ::testing::Test {
protected:
  // Must stay above the client: members are initialised in declaration order, and the client takes
  // its address from this simulator.
  test::GeminiSimulator simulator;
  Client client{KEY, simulator.base_url()};

  // The default content serves tests that look only at the answer. The ratio and size are fixed
  // here, and the first test's expected size and imageConfig rest on them.
  GenerateAnswer image_request(const Content& content = {Part::of_text("Adapt it.")}) {
    return client.generate_image("gemini-3-pro-image", content, {"4:5", "1K"});
  }
};

TEST_F(ClientTest, ImageRequestCarriesTheImageConfigAndGetsTheNativeSizeOfTheReference) {
  const QByteArray master = file_bytes("jpeg_exif_orientation_1_landscape.jpg");
  const GenerateAnswer answer =
      image_request({Part::of_text("Adapt it."), Part::of_text("MASTER VISUAL"), Part::of_inline(master, "image/jpeg")});
  ASSERT_TRUE(answer.image());
  // Nothing was queued, so this picture was made from the request: 928 / 1152 is about 0.806,
  // close to the 4:5 asked for.
  EXPECT_EQ(size_of(*answer.image()), (imaging::Size{928, 1152}));

  const auto requests = simulator.requests();
  // Asserted rather than expected, because indexing an empty list on the next line would be
  // undefined behaviour.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1beta/models/gemini-3-pro-image:generateContent");
  EXPECT_EQ(request.header("x-goog-api-key"), KEY);
  const json::Json& config = request.body["generationConfig"];
  EXPECT_EQ(config["responseModalities"], json::Json::array({"IMAGE"}));
  EXPECT_EQ(config["imageConfig"], (json::Json{{"aspectRatio", "4:5"}, {"imageSize", "1K"}}));
  const json::Json& parts = request.body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["text"], "MASTER VISUAL");
  EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/jpeg");
  // Decoded and compared with the bytes of the file, so a picture re-encoded or cut on its way
  // would fail here.
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(parts[2]["inlineData"]["data"].get<std::string>())), master);
}

// One scripted answer and what the accessors must report about it. An empty string in either
// reason means the answer gave none.
struct ImageCase {
  const char* name;
  SimulatedAnswer answer;
  std::optional<imaging::Size> expected;  // nothing: no image in the answer
  std::string finish_reason;
  std::string block_reason;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ImageCase& row, std::ostream* out) { *out << row.name; }

class ImageExtractionTest : public ClientTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageExtractionTest, TakesTheFirstNonThoughtImage) {
  simulator.queue(GetParam().answer);
  const GenerateAnswer answer = image_request();
  if (GetParam().expected) {
    ASSERT_TRUE(answer.image());
    EXPECT_EQ(size_of(*answer.image()), *GetParam().expected);
  } else {
    // An answer without a picture is not an exception: the call returns normally, and the two
    // reasons below are what a caller has to go by.
    EXPECT_FALSE(answer.image());
  }
  EXPECT_EQ(answer.finish_reason(), GetParam().finish_reason);
  EXPECT_EQ(answer.block_reason(), GetParam().block_reason);
}

// The thought_only row finishes with STOP and still expects no picture, so the finish reason alone
// cannot tell a caller whether one is there. With no candidates the finish reason is empty and
// only the block reason is filled.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageExtractionTest,
    ::testing::Values(
        ImageCase{"final_png", SimulatedAnswer::image({80, 100}), imaging::Size{80, 100}, "STOP", ""},
        ImageCase{"final_jpeg", SimulatedAnswer::image({80, 100}, "jpeg"), imaging::Size{80, 100}, "STOP", ""},
        ImageCase{"thought_image_first", SimulatedAnswer::thought_then_image({120, 80}), imaging::Size{120, 80},
                  "STOP", ""},
        ImageCase{"thought_only", SimulatedAnswer::thought_only({120, 80}), std::nullopt, "STOP", ""},
        ImageCase{"no_image", SimulatedAnswer::no_image("NO_IMAGE"), std::nullopt, "NO_IMAGE", ""},
        ImageCase{"no_candidates", SimulatedAnswer::blocked("PROHIBITED_CONTENT"), std::nullopt, "",
                  "PROHIBITED_CONTENT"}),
    [](const auto& row) { return std::string(row.param.name); });

// The client hands over the decoded data without judging it; the error comes only when Picture
// reads the bytes.
TEST_F(ClientTest, BytesThatAreNotAnImageAreReturnedForTheCallerToRefuse) {
  simulator.queue(SimulatedAnswer::not_an_image());
  const GenerateAnswer answer = image_request();
  ASSERT_TRUE(answer.image());
  EXPECT_THROW(imaging::Picture::from_bytes(*answer.image(), "answer"), Error);
}

// The first part has empty data and is not marked as a thought, so code that took the first such
// part would return no bytes instead of moving on to the second.
TEST(GenerateAnswer, ReadsBothBase64AlphabetsAndSkipsEmptyData) {
  // The 24 bits split into 111110 111111 111111 111110, that is 62, 63, 63, 62: the two values
  // whose characters differ between the alphabets.
  const QByteArray bytes("\xfb\xff\xfe", 3);  // "+//+" standard, "-__-" URL-safe
  for (const std::string data : {"+//+", "-__-"}) {
    GenerateAnswer answer{json::parse(R"({"candidates": [{"content": {"parts": [
        {"inlineData": {"mimeType": "image/png", "data": ""}},
        {"inlineData": {"mimeType": "image/png", "data": ")" + data + R"("}}]}}]})",
                                      "test")};
    ASSERT_TRUE(answer.image());
    EXPECT_EQ(*answer.image(), bytes);
  }
  // Content with no parts at all must read as no image, not throw.
  EXPECT_FALSE(GenerateAnswer{json::parse(R"({"candidates": [{"content": {}}]})", "test")}.image());
}

TEST_F(ClientTest, JsonRequestSendsTheSchemaAndJoinsTheNonThoughtText) {
  const json::Json schema = {
      {"type", "OBJECT"},
      {"properties", {{"verdict", {{"type", "STRING"}, {"enum", {"accept", "reject"}}}},
                      {"score", {{"type", "NUMBER"}, {"minimum", 0}, {"maximum", 1}}},
                      {"issues", {{"type", "ARRAY"}, {"items", {{"type", "STRING"}}}}}}},
      {"required", {"verdict", "score", "issues"}},
      {"propertyOrdering", {"verdict", "score", "issues"}}};
  // Nothing is queued for this call, so the simulator's own answer has to fit the schema: 0.5 lies
  // between 0 and 1, and "accept" is one of the enum's values.
  const GenerateAnswer answer = client.generate_json("gemini-3.8-flash", {Part::of_text("Review it.")}, schema);
  ASSERT_TRUE(answer.text());
  const json::Json value = json::parse(*answer.text(), "answer");
  EXPECT_EQ(value["verdict"], "accept");
  EXPECT_EQ(value["score"], 0.5);
  EXPECT_TRUE(value["issues"].is_array());

  simulator.queue(SimulatedAnswer::json_text(R"({"layout": "kept"})"));
  const GenerateAnswer fallback = client.generate_json("gemini-3.8-flash", {Part::of_text("Describe it.")}, std::nullopt);
  EXPECT_EQ(json::parse(*fallback.text(), "answer")["layout"], "kept");

  const auto requests = simulator.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Whole objects are compared, so an extra key fails too. Without a schema, responseSchema must
  // be absent, not null.
  EXPECT_EQ(requests[0].body["generationConfig"],
            (json::Json{{"responseMimeType", "application/json"}, {"responseSchema", schema}}));
  EXPECT_EQ(requests[1].body["generationConfig"], (json::Json{{"responseMimeType", "application/json"}}));
}

// The text is the complete what() of the error and is compared for equality, not searched for as a
// fragment.
struct ErrorCase {
  const char* name;
  SimulatedAnswer answer;
  int status;
  std::string text;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.name; }

class ApiErrorTest : public ClientTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ApiErrorTest, ReadsCodeStatusAndMessage) {
  simulator.queue(GetParam().answer);
  try {
    image_request();
    // Reached only when nothing was thrown; without it, a call that succeeded would pass the test.
    FAIL();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), GetParam().status);
    EXPECT_EQ(std::string(error.what()), GetParam().text);
    EXPECT_EQ(std::string(error.what()).find(KEY), std::string::npos);
  }
}

// 6 + 600 + 7 = 613 characters, more than the 500 that the error text keeps of a body that is not
// JSON.
const std::string LONG_PAGE = "<html>" + std::string(600, 'x') + "</html>";

// A JSON error body gives "code STATUS. message", also from inside an array; other bodies give the
// HTTP reason phrase and at most 500 characters of the body, or the phrase alone when it is empty.
// The byte e9 is not valid UTF-8 here and becomes U+FFFD; its literal is split because the
// following "fa" would be read as more hex digits. In the last row "500 INTERNAL. " takes 14
// characters, and 14 + 1986 = 2000 is where the text is cut and the ellipsis added.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiErrorTest,
    ::testing::Values(
        ErrorCase{"google_body",
                  SimulatedAnswer::error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."), 400,
                  "400 INVALID_ARGUMENT. Request contains an invalid argument."},
        ErrorCase{"overloaded", SimulatedAnswer::error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."),
                  503, "503 UNAVAILABLE. The model is overloaded. Please try again later."},
        ErrorCase{"wrapped_in_an_array",
                  SimulatedAnswer::raw(429, R"([{"error": {"code": 429, "message": "Quota exceeded.", "status": "RESOURCE_EXHAUSTED"}}])"),
                  429, "429 RESOURCE_EXHAUSTED. Quota exceeded."},
        ErrorCase{"not_json", SimulatedAnswer::raw(502, LONG_PAGE), 502,
                  "502 Bad Gateway. " + LONG_PAGE.substr(0, 500)},
        ErrorCase{"empty_body", SimulatedAnswer::raw(504, ""), 504, "504 Gateway Timeout."},
        ErrorCase{"latin1_page", SimulatedAnswer::raw(502, "<p>Passerelle d\xe9" "faillante</p>"), 502,
                  "502 Bad Gateway. <p>Passerelle d\uFFFD" "faillante</p>"},
        ErrorCase{"endless_message", SimulatedAnswer::error(500, "INTERNAL", std::string(5000, 'm')), 500,
                  "500 INTERNAL. " + std::string(1986, 'm') + "\u2026"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ClientTest, ARefusedRequestShapeIsAnInvalidArgument) {
  try {
    client.generate_image("gemini-3-pro-image", {Part::of_text("x")}, {"4:1", "1K"});
    FAIL();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 400);
    // Searched for as a fragment: the message goes on after "one of", and that remainder is not
    // pinned.
    EXPECT_NE(std::string(error.what()).find("400 INVALID_ARGUMENT. aspect_ratio must be one of"), std::string::npos);
  }
}

TEST_F(ClientTest, TransportFailuresKeepLibcurlsWords) {
  // A dropped connection yields no HTTP status, so it has to arrive as ConnectionError and not as
  // ApiError.
  simulator.queue(SimulatedAnswer::dropped());
  EXPECT_THROW(image_request(), ConnectionError);

  // A port that nothing listens on: the simulator's own, once stopped.
  const std::string base = simulator.base_url();
  // The address is read while the simulator still runs. After the stop, connecting itself fails,
  // which is a different failure from the drop above.
  simulator.stop();
  Client offline(KEY, base);
  try {
    offline.generate_json("gemini-3.8-flash", {Part::of_text("x")}, std::nullopt);
    FAIL();
  } catch (const ConnectionError& error) {
    EXPECT_NE(std::string(error.what()).find("Couldn't connect to server"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find(KEY), std::string::npos);
  }
}

TEST_F(ClientTest, UploadGetAndDeleteAFile) {
  const QByteArray bytes = file_bytes("png_rgba_8bit.png");
  const UploadedFile file = client.upload(bytes, "image/png");
  EXPECT_TRUE(file.name.starts_with("files/"));
  EXPECT_EQ(file.state, "ACTIVE");
  EXPECT_EQ(file.mime_type, "image/png");
  EXPECT_EQ(client.get_file(file.name).uri, file.uri);

  // The file reference works in a request, and its image is what the
  // unscripted answer is made from.
  const GenerateAnswer answer =
      image_request({Part::of_text("Adapt it."), Part::of_text("MASTER VISUAL"), Part::of_file(file.uri, "image/png")});
  EXPECT_TRUE(answer.image());

  client.delete_file(file.name);
  EXPECT_EQ(simulator.deleted_files(), std::vector<std::string>{file.name});
  // Reading a deleted file gets an HTTP error answer, so it throws instead of returning an empty
  // record.
  EXPECT_THROW(client.get_file(file.name), ApiError);

  const auto requests = simulator.requests();
  // The first two requests are the upload itself: one opens the session and announces size and
  // type, the next sends the bytes and closes it. The later calls add more, hence "at least".
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/upload/v1beta/files");
  EXPECT_EQ(requests[0].header("x-goog-upload-protocol"), "resumable");
  EXPECT_EQ(requests[0].header("x-goog-upload-command"), "start");
  EXPECT_EQ(requests[0].header("x-goog-upload-header-content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(requests[0].header("x-goog-upload-header-content-type"), "image/png");
  EXPECT_EQ(requests[1].header("x-goog-upload-command"), "upload, finalize");
  // Offset 0 together with the full byte count below shows that the file travels in one piece.
  EXPECT_EQ(requests[1].header("x-goog-upload-offset"), "0");
  EXPECT_EQ(requests[1].body_bytes, static_cast<size_t>(bytes.size()));
}

TEST_F(ClientTest, AFileStillProcessingIsAwaitedAndAFailedOneRefused) {
  // The file reports that it is processing for two reads, so upload() has to keep asking and may
  // return only once the state is ACTIVE.
  simulator.set_processing_reads(2);
  EXPECT_EQ(client.upload(QByteArray(64, 'p'), "image/png").state, "ACTIVE");
  // With -1 the processing ends in failure, and upload() must throw rather than return a file that
  // no request can use.
  simulator.set_processing_reads(-1);
  EXPECT_THROW(client.upload(QByteArray(64, 'f'), "image/png"), Error);
  // The failed file is not left behind: only the first one is still stored.
  EXPECT_EQ(simulator.stored_files().size(), 1u);
  // The test never deletes anything, so this one deletion is upload() clearing away its own failed
  // file.
  EXPECT_EQ(simulator.deleted_files().size(), 1u);
}

TEST_F(ClientTest, TheUploadSessionGoesToTheBaseUrlsOwnHost) {
  // The simulator names 127.0.0.1 in its session URL; a client configured
  // with "localhost" must send the bytes (and the key) to localhost.
  Client by_name(KEY, "http://localhost:" + std::to_string(simulator.port()));
  (void)by_name.upload(QByteArray("not really an image"), "image/png");
  const auto requests = simulator.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("host"), "localhost:" + std::to_string(simulator.port()));
  // The upload id is still in the query, so replacing the host keeps the part that identifies the
  // session.
  EXPECT_NE(requests[1].query.find("upload_id="), std::string::npos);
}

TEST_F(ClientTest, UploadedFilesAreDeletedWhenTheOperationEnds) {
  std::vector<std::string> names;
  {
    // The inner scope exists to end this object's life, since its destructor is what deletes the
    // files. The names are copied out because they are compared after it is gone.
    UploadedFiles uploads(client);
    names.push_back(uploads.upload(QByteArray(100, 'a'), "image/png").name);
    names.push_back(uploads.upload(QByteArray(100, 'b'), "image/png").name);
    // Queued for the delete route alone, so it meets the first of the two deletions made when the
    // scope closes.
    simulator.queue(SimulatedAnswer::error(500, "INTERNAL", "Internal error encountered."), test::Route::delete_file);
  }
  // The first deletion failed and was ignored; the second still ran.
  EXPECT_EQ(simulator.deleted_files(), std::vector<std::string>{names[1]});
}

TEST_F(ClientTest, AStalledAnswerTimesOutAndCountsAsTransient) {
  // The limits as a test sets them; by default the service gets minutes.
  HttpLimits limits;
  limits.low_speed_time = std::chrono::seconds(1);
  Client impatient(KEY, simulator.base_url(), limits);
  // Both kinds of silence must be ended by the one-second limit; waiting out the second would take
  // five minutes.
  for (const SimulatedAnswer& stall : {SimulatedAnswer::stalled(), SimulatedAnswer::image().after(std::chrono::minutes(5))}) {
    simulator.queue(stall);
    try {
      impatient.generate_image("gemini-3-pro-image", {Part::of_text("x")}, {"1:1", "1K"});
      FAIL();
    } catch (const ConnectionError& error) {
      EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
      // The retry policy judges by the text alone, so the words "timed out" are what earn this
      // failure another attempt.
      EXPECT_TRUE(is_transient(error.what()));
    }
  }
}

TEST_F(ClientTest, AnAnswerThatInflatesBeyondTheLimitIsRefused) {
  HttpLimits limits;
  // The limit counts inflated bytes. Here it is 1,048,576, while the padding below is 16 << 20 =
  // 16,777,216 spaces; a check on the bytes received would let that through.
  limits.max_body_bytes = std::size_t{1} << 20;
  Client careful(KEY, simulator.base_url(), limits);
  // 16 MB of padding travels as a few kilobytes.
  simulator.queue(SimulatedAnswer::compressed(R"({"candidates": [], "padding": ")" + std::string(16 << 20, ' ') + "\"}"));
  EXPECT_EQ(test::error_message([&] { careful.generate_json("gemini-3.8-flash", {Part::of_text("x")}, std::nullopt); }),
            "The Gemini answer is larger than 1 MB and was not read.");
  // Compressed within the limit, it reads as usual.
  simulator.queue(SimulatedAnswer::compressed(R"({"candidates": [{"content": {"parts": [{"text": "{}"}]}}]})"));
  // The same client is used again, so a refused answer must not leave it unusable.
  EXPECT_EQ(careful.generate_json("gemini-3.8-flash", {Part::of_text("x")}, std::nullopt).text(), "{}");
}

TEST(BaseUrl, EnvironmentOverridesThePublicEndpoint) {
  // Cleared first, so that a value set in the calling shell cannot decide the result.
  unsetenv("GOOGLE_GEMINI_BASE_URL");
  EXPECT_EQ(base_url_from_environment(), "https://generativelanguage.googleapis.com");
  {
    // The variable counts for as long as this object lives, and its trailing slash is dropped from
    // the result.
    test::ScopedBaseUrl scoped("http://127.0.0.1:9/");
    EXPECT_EQ(base_url_from_environment(), "http://127.0.0.1:9");
  }
  EXPECT_EQ(base_url_from_environment(), "https://generativelanguage.googleapis.com");
}

TEST(BaseUrl, PlainHttpOnlyToThisComputer) {
  // Nothing is sent by making a client: the refusal comes first.
  for (const char* url : {"http://127.0.0.1:9", "http://127.8.0.1/", "http://localhost:9", "http://[::1]:9",
                          "HTTP://127.0.0.1", "https://gateway.example.com", "https://10.0.0.5:8443"})
    EXPECT_NO_THROW(Client(KEY, url)) << url;
  for (const char* url : {"http://gateway.example.com", "http://10.0.0.5:8080", "http://127.0.0.1.example.com",
                          "http://localhost.example.com", "http://[::ffff:10.0.0.1]", "http://user@example.com"}) {
    try {
      Client(KEY, url);
      // ADD_FAILURE lets the loop go on to the remaining URLs, where FAIL would leave the test at
      // the first.
      ADD_FAILURE() << url;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(),
                   "GOOGLE_GEMINI_BASE_URL may use plain http only on this computer (127.0.0.1, ::1 or localhost); "
                   "use https for any other host.")
          << url;
    }
  }
}

}  // namespace
}  // namespace tovra::model::gemini
