/*
 * Turns QtKeychain's asynchronous jobs into blocking calls that read, write and delete one secret.
 * Each call builds its job on the stack, sets the key, passes it to `run` and looks at the job's
 * error only once that returns. `load_credentials` asks a reader for each provider and absorbs
 * `KeychainError`, which the direct calls let through.
 */
#include "keychain.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

namespace tovra::keychain {

namespace {

constexpr int ANSWER_WAIT_MS = 5000;

QString service() { return QString::fromUtf8(KEYCHAIN_SERVICE.data(), static_cast<qsizetype>(KEYCHAIN_SERVICE.size())); }
QString account_name(std::string_view account) {
  return QString::fromUtf8(account.data(), static_cast<qsizetype>(account.size()));
}

// Runs a job to its end. The job is owned here (auto-delete off), so it is
// never deleted twice; an unanswered keychain counts as unavailable.
void run(QKeychain::Job& job) {
  job.setAutoDelete(false);
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  bool finished = false;
  // The lambda holds references to locals of this function; `loop` as context object ends the
  // connection when the loop is destroyed.
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  timeout.start(ANSWER_WAIT_MS);
  job.start();
  // A job may finish inside `start()`. Its `quit()` then comes before `exec()` and has no effect,
  // so entering the loop would wait out the whole timeout.
  if (!finished) loop.exec();
  if (!finished) throw KeychainError("The keychain did not answer.");
}

[[noreturn]] void fail(const QKeychain::Job& job) {
  throw KeychainError("The keychain is unavailable: " + job.errorString().toStdString());
}

}  // namespace

std::optional<std::string> read_secret(std::string_view account) {
  QKeychain::ReadPasswordJob job(service());
  job.setKey(account_name(account));
  run(job);
  // Tested before the general error check, because a missing entry is an answer and not a failure.
  if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
  if (job.error() != QKeychain::NoError) fail(job);
  return job.textData().toStdString();
}

void write_secret(std::string_view account, const std::string& secret) {
  QKeychain::WritePasswordJob job(service());
  job.setKey(account_name(account));
  job.setTextData(QString::fromStdString(secret));
  run(job);
  if (job.error() != QKeychain::NoError) fail(job);
}

void delete_secret(std::string_view account) {
  QKeychain::DeletePasswordJob job(service());
  job.setKey(account_name(account));
  run(job);
  // Deleting an entry that does not exist counts as done.
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) fail(job);
}

std::map<std::string, std::string> load_credentials() { return load_credentials(read_secret); }

std::map<std::string, std::string> load_credentials(const SecretReader& read) {
  std::map<std::string, std::string> credentials;
  for (std::string_view provider : PROVIDERS) {
    std::string key;
    try {
      key = read(provider).value_or("");
    } catch (const KeychainError&) {
      // Locked or absent keychain: the key is simply missing for now.
    }
    // Outside the `try`, so a provider whose read threw still gets an entry, with the empty text.
    credentials[std::string(provider)] = key;
  }
  return credentials;
}

}  // namespace tovra::keychain
