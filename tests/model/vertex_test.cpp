#include "gemini/api_error.h"
#include "gemini/client.h"
#include "processor.h"
#include "records/request_options.h"
#include "support/gemini_simulator.h"
#include "support/temp_folder.h"
#include "text/text.h"
#include "vertex/vertex_access.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tovra::model::vertex {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr const char* MODEL = "gemini-3-pro-image";
const std::chrono::system_clock::time_point T0{std::chrono::seconds(1'800'000'000)};

// Every variable that chooses Vertex AI, cleared for each test and put back.
class VertexEnvironment : public ::testing::Test {
protected:
  static constexpr const char* VARIABLES[] = {"GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT",
                                              "GOOGLE_CLOUD_LOCATION",     "GOOGLE_APPLICATION_CREDENTIALS",
                                              "GOOGLE_VERTEX_BASE_URL",    "CLOUDSDK_CONFIG"};
  void SetUp() override {
    for (const char* name : VARIABLES) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    // No gcloud file of the machine's own.
    setenv("CLOUDSDK_CONFIG", folder.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : VARIABLES) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  test::TempFolder folder;

private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

QByteArray from_base64url(const std::string& text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text),
                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool verifies(const std::string& private_pem, const std::string& signed_text, const QByteArray& signature) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The public half, as the token endpoint holds it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> public_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(public_bio.get(), key.get());
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      PEM_read_bio_PUBKEY(public_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, public_key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
}

TEST(VertexAssertion, HeaderClaimsAndSignatureAreWhatTheTokenEndpointChecks) {
  test::GeminiSimulator simulator;
  const auto account = std::get<ServiceAccount>(read_key_file(simulator.service_account_json(), "The test key"));
  const std::string jwt = signed_assertion(account, T0);

  const auto first = jwt.find('.');
  const auto second = jwt.rfind('.');
  ASSERT_NE(first, second);
  EXPECT_EQ(Json::parse(from_base64url(jwt.substr(0, first)).toStdString()),
            (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", account.private_key_id}}));
  const Json claims = Json::parse(from_base64url(jwt.substr(first + 1, second - first - 1)).toStdString());
  EXPECT_EQ(claims, (Json{{"iss", account.client_email},
                          {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                          {"aud", simulator.base_url() + "/token"},
                          {"iat", 1'800'000'000},
                          {"exp", 1'800'003'600}}));
  const QByteArray signature = from_base64url(jwt.substr(second + 1));
  EXPECT_EQ(signature.size(), 256);  // RSA 2048
  EXPECT_TRUE(verifies(account.private_key, jwt.substr(0, second), signature));
  EXPECT_FALSE(verifies(account.private_key, jwt.substr(0, second) + "x", signature));
  EXPECT_EQ(jwt.find('='), std::string::npos);  // base64url without padding
}

TEST(VertexKeyFile, BrokenFilesFailWithOneSentenceThatQuotesNothing) {
  test::TempFolder folder;
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIsecret\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"type\": \"service_account\", \"private_key\": \"" + secret.substr(0, 20) + "\"",
       "The key file k.json is not a Google Cloud key file (JSON)."},
      {Json{{"type", "service_account"}, {"private_key", secret}}.dump(), "The key file k.json has no \u201cclient_email\u201d."},
      {Json{{"type", "external_account"}}.dump(),
       "The key file k.json is neither a service account's key nor an authorized user's credentials."},
  };
  for (const auto& row : cases) {
    try {
      read_key_file(row.text, "The key file k.json");
      ADD_FAILURE() << row.message;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
  try {
    read_key_file(folder / "absent.json");
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "The key file " + (folder / "absent.json").string() + " cannot be read.");
  }
  const auto account = std::get<ServiceAccount>(read_key_file(
      Json{{"type", "service_account"}, {"private_key", "not a key"}, {"client_email", "a@b"}}.dump(), "k"));
  EXPECT_EQ(account.token_uri, GOOGLE_TOKEN_URI);
  EXPECT_THROW(signed_assertion(account, T0), Error);
}

TEST(VertexTokens, OneTokenIsSharedRenewedBeforeExpiryAndAfterARefusal) {
  test::GeminiSimulator simulator;
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(T0);
  auto tokens = std::make_shared<AccessTokens>(read_key_file(simulator.service_account_json(), "k"),
                                               [now] { return now->load(); });
  // Four request threads at once wait for one fetch.
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = tokens->token(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(simulator.tokens_issued(), 1);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);

  // Reused until five minutes before its hour is up.
  now->store(T0 + 3599s - 5min - 1s);
  EXPECT_EQ(tokens->token(), seen[0]);
  now->store(T0 + 3599s - 5min);
  const std::string renewed = tokens->token();
  EXPECT_NE(renewed, seen[0]);
  EXPECT_EQ(simulator.tokens_issued(), 2);

  // A 401 fetches a new one once, and the request goes through.
  auto access = std::make_shared<VertexAccess>("p1", "global", tokens);
  gemini::Client client(access, {}, simulator.base_url());
  simulator.revoke_tokens();
  EXPECT_TRUE(client.generate_image(MODEL, {gemini::Part::of_text("Adapt it.")}, {"1:1", "1K"}).image());
  EXPECT_EQ(simulator.tokens_issued(), 3);
  const auto requests = simulator.generate_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + renewed);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + tokens->token());
  EXPECT_EQ(simulator.tokens_issued(), 3);

  // Refused twice: the request fails as the service said.
  simulator.revoke_tokens();
  simulator.queue(test::SimulatedAnswer::error(401, "UNAUTHENTICATED", "Still no."), test::Route::generate);
  simulator.revoke_tokens();
  try {
    client.generate_json(MODEL, {gemini::Part::of_text("Review.")}, std::nullopt);
    ADD_FAILURE();
  } catch (const gemini::ApiError& error) {
    EXPECT_EQ(error.status(), 401);
  }
}

TEST(VertexTokens, AnAuthorizedUserTradesItsRefreshToken) {
  test::GeminiSimulator simulator;
  AccessTokens tokens(read_key_file(simulator.authorized_user_json(), "k"));
  EXPECT_FALSE(tokens.token().empty());
  const auto request = simulator.requests().back();
  EXPECT_EQ(request.path, "/token");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
}

struct EndpointCase {
  const char* name;
  const char* project;  // empty: express mode
  const char* location;
  const char* override_url;
  const char* expected;
};

class VertexEndpoint : public VertexEnvironment, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(VertexEndpoint, BuildsTheGenerateAddress) {
  const EndpointCase& row = GetParam();
  if (*row.override_url) setenv("GOOGLE_VERTEX_BASE_URL", row.override_url, 1);
  ServiceAccount account;
  account.token_uri = GOOGLE_TOKEN_URI;
  const auto access = *row.project
                          ? std::make_shared<VertexAccess>(row.project, row.location, std::make_shared<AccessTokens>(account))
                          : std::make_shared<VertexAccess>();
  EXPECT_EQ(access->generate_url(base_url_for(access->location()), MODEL), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VertexEndpoint,
    ::testing::Values(
        EndpointCase{"global", "acme-ads", "global", "",
                     "https://aiplatform.googleapis.com/v1/projects/acme-ads/locations/global/publishers/google/"
                     "models/gemini-3-pro-image:generateContent"},
        EndpointCase{"region", "acme-ads", "europe-west4", "",
                     "https://europe-west4-aiplatform.googleapis.com/v1/projects/acme-ads/locations/europe-west4/"
                     "publishers/google/models/gemini-3-pro-image:generateContent"},
        EndpointCase{"express", "", "", "",
                     "https://aiplatform.googleapis.com/v1/publishers/google/models/gemini-3-pro-image:generateContent"},
        EndpointCase{"override", "acme-ads", "us-central1", "http://127.0.0.1:9/",
                     "http://127.0.0.1:9/v1/projects/acme-ads/locations/us-central1/publishers/google/models/"
                     "gemini-3-pro-image:generateContent"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(VertexEnvironment, LocationsThatWouldChangeTheHostAndPlainHttpElsewhereAreRefused) {
  for (const char* location : {"evil.example.com/x", "us-central1.", "a@b", "", "-x", "us central1"})
    EXPECT_THROW(check_location(location), Error) << location;
  EXPECT_NO_THROW(check_location("us-central1"));
  setenv("GOOGLE_VERTEX_BASE_URL", "http://gateway.example.com", 1);
  EXPECT_THROW(gemini::Client(std::make_shared<VertexAccess>(), "key", base_url_for("global")), Error);
}

TEST_F(VertexEnvironment, ChoosesProjectCredentialsOrExpressModeAsGoogleClientsDo) {
  test::GeminiSimulator simulator;
  const auto file = folder / "key.json";
  test::write_file(file, simulator.service_account_json("from-file"));
  const auto no_keychain = [] { return std::string(); };

  // Nothing: no project.
  try {
    access_from_environment("", no_keychain);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), MISSING_PROJECT);
  }
  // A key and no project: express mode, and the keychain is never asked.
  EXPECT_TRUE(access_from_environment("key", [] {
                ADD_FAILURE() << "keychain read";
                return std::string();
              })->express());
  // A project and no credentials.
  setenv("GOOGLE_CLOUD_PROJECT", "acme", 1);
  try {
    access_from_environment("", no_keychain);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), MISSING_CREDENTIALS);
  }
  // The keychain entry serves; the variable's project wins over the file's.
  const std::string stored = simulator.service_account_json("from-keychain");
  auto access = access_from_environment("", [&] { return stored; });
  EXPECT_EQ(access->project(), "acme");
  EXPECT_EQ(access->location(), "global");
  // The key file's project serves when the variable is unset.
  unsetenv("GOOGLE_CLOUD_PROJECT");
  setenv("GOOGLE_APPLICATION_CREDENTIALS", file.c_str(), 1);
  setenv("GOOGLE_CLOUD_LOCATION", "us-east5", 1);
  access = access_from_environment("key", no_keychain);
  EXPECT_FALSE(access->express());
  EXPECT_EQ(access->description(), "Vertex AI \u00b7 from-file \u00b7 us-east5");
  // An unreadable key file is one sentence.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", (folder / "missing.json").c_str(), 1);
  EXPECT_THROW(access_from_environment("", no_keychain), Error);
  // gcloud's application-default file when no variable names one.
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  test::write_file(application_default_file(), simulator.authorized_user_json());
  setenv("GOOGLE_CLOUD_PROJECT", "adc-project", 1);
  EXPECT_EQ(access_from_environment("", no_keychain)->project(), "adc-project");
}

TEST_F(VertexEnvironment, RequestsTakeTheVertexPathsWithTheSameBodies) {
  test::GeminiSimulator simulator;
  setenv("GOOGLE_VERTEX_BASE_URL", simulator.base_url().c_str(), 1);
  records::RequestOptions options;
  options.model_access = std::make_shared<VertexAccess>(
      "acme-ads", "us-central1", std::make_shared<AccessTokens>(read_key_file(simulator.service_account_json(), "k")));
  const gemini::Content content{gemini::Part::of_text("Adapt it.")};
  _client(options).generate_image(MODEL, content, {"4:5", "1K"});
  options.model_access = std::make_shared<VertexAccess>();
  options.api_key = "express-key";
  _client(options).generate_image(MODEL, content, {"4:5", "1K"});
  // The Gemini API's own request, for the bodies.
  gemini::Client(std::string("gemini-key"), simulator.base_url()).generate_image(MODEL, content, {"4:5", "1K"});

  const auto requests = simulator.generate_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path,
            "/v1/projects/acme-ads/locations/us-central1/publishers/google/models/gemini-3-pro-image:generateContent");
  EXPECT_TRUE(requests[0].header("authorization").starts_with("Bearer ya29."));
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "");
  EXPECT_EQ(requests[1].path, "/v1/publishers/google/models/gemini-3-pro-image:generateContent");
  EXPECT_EQ(requests[1].header("x-goog-api-key"), "express-key");
  EXPECT_EQ(requests[1].header("authorization"), "");
  EXPECT_EQ(requests[0].body, requests[2].body);
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_EQ(requests[0].body["contents"][0]["role"], "user");
  EXPECT_FALSE(_client(options).has_files_api());
}

TEST_F(VertexEnvironment, AForbiddenAnswerNamesTheRole) {
  test::GeminiSimulator simulator;
  setenv("GOOGLE_VERTEX_BASE_URL", simulator.base_url().c_str(), 1);
  simulator.queue(test::SimulatedAnswer::error(403, "PERMISSION_DENIED",
                                               "Permission 'aiplatform.endpoints.predict' denied on resource."));
  records::RequestOptions options;
  options.model_access = std::make_shared<VertexAccess>();
  options.api_key = "express-key";
  try {
    _client(options).generate_json(MODEL, {gemini::Part::of_text("Review.")}, std::nullopt);
    ADD_FAILURE();
  } catch (const gemini::ApiError& error) {
    EXPECT_EQ(error.status(), 403);
    EXPECT_NE(std::string(error.what()).find("the role \u201cVertex AI User\u201d"), std::string::npos) << error.what();
  }
}

TEST(VertexRedaction, EverySecretIsKeptOutOfErrorTexts) {
  test::GeminiSimulator simulator;
  const std::string account_text = simulator.service_account_json();
  const auto account = std::get<ServiceAccount>(read_key_file(account_text, "k"));
  auto tokens = std::make_shared<AccessTokens>(read_key_file(account_text, "k"));
  const std::string token = tokens->token();
  auto user_tokens = std::make_shared<AccessTokens>(read_key_file(simulator.authorized_user_json(), "k"));
  const auto user_secrets = user_tokens->secrets();

  records::RequestOptions options;
  options.model_access = std::make_shared<VertexAccess>("p", "global", tokens);
  const std::string line = account.private_key.substr(account.private_key.find('\n') + 1, 64);
  for (const std::string& secret : {token, core::trimmed(account.private_key), line, tokens->secrets().front()})
    EXPECT_EQ(records::error_text("echo: " + secret + " end", options), "echo: [redacted] end");
  options.model_access = std::make_shared<VertexAccess>("p", "global", user_tokens);
  for (const std::string& secret : user_secrets)
    EXPECT_EQ(records::error_text("echo " + secret, options), "echo [redacted]");

  // A refusing endpoint's text never carries the assertion it refused.
  simulator.queue(test::SimulatedAnswer::raw(400, R"({"error": "invalid_grant", "error_description": "Bad JWT )" +
                                                      tokens->secrets().front() + R"("})"),
                  test::Route::token);
  tokens->refused(token);
  try {
    tokens->token();
    ADD_FAILURE();
  } catch (const Error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("Google Cloud refused an access token (HTTP 400; invalid_grant: Bad JWT ")) << text;
    for (const std::string& secret : tokens->secrets())
      EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tovra::model::vertex
