#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The system keychain (libsecret on Linux, Keychain on macOS): the only place
// the Gemini key is stored between runs. Shared by the window and the command
// line; no widgets.
namespace tovra::keychain {

/// The service of every entry; the account is the provider name.
inline constexpr std::string_view KEYCHAIN_SERVICE = "Tovra Creative Studio \u2014 Tovra Vorid";
/// The providers whose keys are stored, in order.
inline constexpr std::string_view PROVIDERS[] = {"gemini"};

/// The keychain refused, is locked or is not there. The text never holds a
/// secret.
class KeychainError : public std::exception {
public:
  explicit KeychainError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

/// The secret of (service, account), or nothing when there is no entry.
/// Needs a Qt application object; waits for the keychain's answer on a
/// local loop (a few seconds at most). Throws `KeychainError`.
std::optional<std::string> read_secret(std::string_view account);
/// Creates or replaces the entry. Throws `KeychainError`.
void write_secret(std::string_view account, const std::string& secret);
/// Deletes the entry. Throws `KeychainError`.
void delete_secret(std::string_view account);

/// Reads the secret of one account, as `read_secret` does.
using SecretReader = std::function<std::optional<std::string>(std::string_view account)>;

/// Provider name → stored key, the empty text for a provider whose key is
/// absent, empty or unreadable: a key that cannot be read is just missing.
std::map<std::string, std::string> load_credentials();
/// The same through another reader (the window's replaceable store).
std::map<std::string, std::string> load_credentials(const SecretReader& read);

}  // namespace tovra::keychain
