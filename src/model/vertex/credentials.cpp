/*
 * Turns Google Cloud key JSON into one of two credential structs and builds the RS256-signed JWT
 * that a service account presents at its token endpoint. The path overload of read_key_file loads
 * the bytes and hands them to the text overload, which parses them and picks the variant by
 * "type". signed_assertion works from a filled ServiceAccount and sends nothing itself. Errors are
 * built from the source label and field names, so key text stays out of them.
 */
#include "vertex/credentials.h"

#include "errors.h"
#include "files/files.h"
#include "json/json_form.h"

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tovra::model::vertex {

namespace {

// A key file is a few kilobytes; anything far larger is not one.
constexpr std::size_t MAX_KEY_FILE_BYTES = std::size_t{1} << 20;

// A missing key and a value that is not a string both give "", so callers need one emptiness
// check: `{"project_id": 7}` reads as if it named no project.
std::string text_at(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// JWT parts use the URL alphabet without padding: the single byte 0xFF becomes "_w" rather than
// "/w==".
std::string base64url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string base64url(const std::string& text) {
  return base64url(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace

std::string project_of(const KeyFile& key) {
  if (const auto* account = std::get_if<ServiceAccount>(&key)) return account->project_id;
  return std::get<AuthorizedUser>(key).quota_project_id;
}

KeyFile read_key_file(const std::string& text, const std::string& source) {
  json::Json file;
  try {
    file = json::parse(text, source);
  } catch (const Error&) {
    // The parser's message may quote the text, which holds a secret.
    throw Error(source + " is not a Google Cloud key file (JSON).");
  }
  // Valid JSON such as `[1]` parses without an error, so the shape needs its own test.
  if (!file.is_object()) throw Error(source + " is not a Google Cloud key file (JSON).");
  const std::string type = text_at(file, "type");
  // An empty string counts as missing here.
  const auto required = [&](const char* key) {
    std::string value = text_at(file, key);
    if (value.empty()) throw Error(source + " has no \u201c" + key + "\u201d.");
    return value;
  };
  if (type == "service_account") {
    ServiceAccount account;
    // These two may stay empty: signed_assertion then leaves out "kid", and
    // access_from_environment needs the project from its variable.
    account.project_id = text_at(file, "project_id");
    account.private_key_id = text_at(file, "private_key_id");
    account.private_key = required("private_key");
    account.client_email = required("client_email");
    account.token_uri = text_at(file, "token_uri");
    if (account.token_uri.empty()) account.token_uri = GOOGLE_TOKEN_URI;
    return account;
  }
  if (type == "authorized_user") {
    AuthorizedUser user;
    user.client_id = required("client_id");
    user.client_secret = required("client_secret");
    user.refresh_token = required("refresh_token");
    user.token_uri = text_at(file, "token_uri");
    if (user.token_uri.empty()) user.token_uri = GOOGLE_TOKEN_URI;
    user.quota_project_id = text_at(file, "quota_project_id");
    return user;
  }
  throw Error(source + " is neither a service account's key nor an authorized user's credentials.");
}

KeyFile read_key_file(const std::filesystem::path& path) {
  const std::string source = "The key file " + path.string();
  QByteArray bytes;
  try {
    bytes = core::read_file(path, MAX_KEY_FILE_BYTES);
  } catch (const Error&) {
    throw Error(source + " cannot be read.");
  }
  return read_key_file(bytes.toStdString(), source);
}

std::string signed_assertion(const ServiceAccount& account, std::chrono::system_clock::time_point now) {
  // Whole seconds, fraction dropped: a `now` of 1000.9 s gives iat 1000 and exp 4600.
  const long long iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
  const json::Json claims = {{"iss", account.client_email},
                             {"scope", CLOUD_PLATFORM_SCOPE},
                             {"aud", account.token_uri},
                             {"iat", iat},
                             {"exp", iat + 3600}};
  // The signature covers exactly these bytes, so the same string is returned in front of it;
  // dumping the JSON again could change them.
  const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());

  // The BIO reads the account's string in place without copying it, so `account` must stay
  // unchanged until the key is parsed.
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(account.private_key.data(), static_cast<int>(account.private_key.size())), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // A PEM file may hold an elliptic-curve key that parses well, but RS256 needs RSA, hence the
  // separate type test.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
    throw Error("The service account's private key is not an RSA key in PEM form.");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // With a null buffer EVP_DigestSign only reports the room a signature needs, 256 bytes for a
  // 2048-bit key; the second call signs.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    throw Error("The service account's private key cannot sign.");
  QByteArray signature(static_cast<qsizetype>(length), '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    throw Error("The service account's private key cannot sign.");
  // The second call sets the length actually written; spare zero bytes left in would be encoded as
  // part of the signature.
  signature.truncate(static_cast<qsizetype>(length));
  return signing_input + "." + base64url(signature);
}

}  // namespace tovra::model::vertex
