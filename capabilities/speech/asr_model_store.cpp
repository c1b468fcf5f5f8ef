#include "capabilities/speech/asr_model_store.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/async/detach.h"
#include "core/async/pool_call.h"
#include "core/util/logging.h"
#include "data/net/http_client.h"
#include "data/storage/app_directories.h"

#ifndef CDL_ASR_MODEL_ORIGIN
#define CDL_ASR_MODEL_ORIGIN ""
#endif

namespace cdl {
namespace {

const char* const kCatalogueVariable = "CDL_TEST_ASR_MODEL_CATALOGUE";
const char* const kModelLicense = "MIT (OpenAI Whisper weights)";
constexpr qint64 kDownloadChunk = 256 * 1024;

nlohmann::json catalogueDocument() {
  QString path = QStringLiteral(":/speech/asr_models.json");
  if (qEnvironmentVariableIsSet(kCatalogueVariable))
    path = qEnvironmentVariable(kCatalogueVariable);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

// The running downloads of the whole process, by model id: two stores never write one ".part".
QHash<QString, std::shared_ptr<AsrModelDownload>>& runningModelDownloads() {
  static QHash<QString, std::shared_ptr<AsrModelDownload>> running;
  return running;
}

// Installed model files whose digest matched the catalogue, with the modification time and size
// they had then: a file is hashed again only after it changed.
struct VerifiedFile {
  qint64 mtimeMs = 0;
  qint64 bytes = 0;
};
QHash<QString, VerifiedFile>& verifiedModelFiles() {
  static QHash<QString, VerifiedFile> verified;
  return verified;
}

VerifiedFile fileStamp(const QString& path) {
  const QFileInfo info(path);
  return {info.lastModified().toMSecsSinceEpoch(), info.size()};
}

nlohmann::ordered_json readManifest(const QString& dir) {
  QFile file(dir + "/models.json");
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return nlohmann::ordered_json::object();
  auto doc = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
  return doc.is_object() ? doc : nlohmann::ordered_json::object();
}

void writeManifest(const QString& dir, const nlohmann::ordered_json& manifest) {
  const QString target = dir + "/models.json";
  const QString part = target + ".part";
  const QByteArray text = QByteArray::fromStdString(manifest.dump());
  QFile file(part);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() ||
      !file.flush())
    throw AsrModelFileError("cannot write the model manifest", part);
  file.close();
  if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
    throw AsrModelFileError("cannot replace the model manifest", target);
}

// Checks a ".part" file in the model directory against the entry and installs it.
void installModelFile(const QString& dir, const AsrModelSpec& spec, const QString& part,
                      std::optional<QString> digest) {
  if (QFileInfo(part).size() != spec.bytes) throw AsrModelFormatError("size_mismatch");
  const QString actual = digest ? *digest : AsrModelStore::sha256File(part);
  if (actual != spec.sha256) throw AsrModelFormatError("checksum_mismatch");
  const QString target = dir + "/" + spec.file;
  if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
    throw AsrModelFileError("cannot install the model file", target);
  verifiedModelFiles().insert(target, fileStamp(target));
  nlohmann::ordered_json manifest = readManifest(dir);
  nlohmann::ordered_json entry;
  entry["file"] = spec.file.toStdString();
  entry["sha256"] = spec.sha256.toStdString();
  entry["bytes"] = spec.bytes;
  entry["license"] = kModelLicense;
  entry["verified_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  manifest[spec.id.toStdString()] = entry;
  writeManifest(dir, manifest);
}

struct TransferState {
  QString target;  // the ".part" file, once known
};

QCoro::Task<void> streamModel(std::shared_ptr<AsrModelDownload> download, AsrModelSpec spec,
                              QString dir, std::shared_ptr<TransferState> state,
                              net::HttpClient* client, std::function<void(qint64)> progress,
                              std::function<bool()> cancelled,
                              std::function<void(std::function<void()>)> abortable) {
  const QUrl url = spec.url();
  if (url.isEmpty()) throw AsrModelHttpError("no download origin");
  state->target = dir + "/" + spec.file + ".part";
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client->send("GET", url, {}, std::nullopt, std::chrono::seconds(60), "models", {}, 0,
                   abortable, 4 * kDownloadChunk);
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  if (cancelled()) throw AsrModelCancelled();
  if (reply->status() != 200) throw AsrModelHttpError("status " + std::to_string(reply->status()));
  QFile file(state->target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw AsrModelFileError("cannot write the model file", state->target);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  qint64 received = 0;
  for (;;) {
    QCoro::Task<std::optional<QByteArray>> reading =
        reply->next(std::chrono::seconds(60), kDownloadChunk);
    std::optional<QByteArray> chunk = co_await std::move(reading);
    if (cancelled()) throw AsrModelCancelled();
    if (!chunk) break;
    if (file.write(*chunk) != chunk->size())
      throw AsrModelFileError("cannot write the model file", state->target);
    hash.addData(*chunk);
    received += chunk->size();
    if (received > spec.bytes) throw AsrModelFormatError("size");
    progress(received);
  }
  if (!file.flush()) throw AsrModelFileError("cannot write the model file", state->target);
  file.close();
  installModelFile(dir, spec, state->target, QString::fromLatin1(hash.result().toHex()));
  (void)download;
}

}  // namespace

QUrl AsrModelSpec::url() const {
  const QString origin = asrModelOrigin();
  if (origin.isEmpty()) return {};
  return QUrl(origin + "/models/whisper/" + sha256 + "/" + file);
}

QString asrModelOrigin() {
  if (qEnvironmentVariableIsSet(kCatalogueVariable)) {
    const nlohmann::json doc = catalogueDocument();
    auto it = doc.find("origin");
    return it != doc.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
  }
  return QStringLiteral(CDL_ASR_MODEL_ORIGIN);
}

std::vector<AsrModelSpec> asrModelCatalogue() {
  std::vector<AsrModelSpec> specs;
  const nlohmann::json doc = catalogueDocument();
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return specs;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    AsrModelSpec s;
    s.id = QString::fromStdString(m.value("id", ""));
    s.file = QString::fromStdString(m.value("file", ""));
    s.bytes = m.value("bytes", qint64(0));
    s.sha256 = QString::fromStdString(m.value("sha256", ""));
    s.label = QString::fromStdString(m.value("label", ""));
    // A file name with a separator could write outside the model directory.
    if (s.id.isEmpty() || s.file.isEmpty() || s.file.contains('/') || s.file.contains('\\') ||
        s.file.startsWith('.'))
      continue;
    specs.push_back(s);
  }
  return specs;
}

std::optional<AsrModelSpec> asrModelSpec(const QString& id) {
  for (const AsrModelSpec& s : asrModelCatalogue())
    if (s.id == id) return s;
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> asrModelRoot() {
  QCoro::Task<QString> support = appSupportDirectory();
  QString dir;
  try {
    dir = co_await std::move(support);
  } catch (const std::exception&) {
    dir.clear();
  }
  if (dir.isEmpty()) co_return std::nullopt;
  std::optional<QString> root = dir + "/asr_models";
  co_return root;
}

QCoro::Task<void> AsrModelDownload::done() {
  QPointer<AsrModelDownload> self(this);
  if (!done_) co_await qCoro(this, &AsrModelDownload::finished);
  if (!self) throw AsrModelCancelled();
  if (error_) std::rethrow_exception(error_);
}

void AsrModelDownload::cancel() {
  cancelled_ = true;
  if (abort_) abort_();
}

void AsrModelDownload::complete(std::exception_ptr error) {
  if (done_) return;
  error_ = std::move(error);
  done_ = true;
  emit finished();
}

AsrModelStore::AsrModelStore(QObject* parent) : QObject(parent) {}

AsrModelStore::AsrModelStore(std::optional<QString> root, QObject* parent)
    : QObject(parent), root_(std::move(root)) {}

QCoro::Task<std::optional<QString>> AsrModelStore::root() {
  if (!root_) {
    QPointer<AsrModelStore> self(this);
    QCoro::Task<std::optional<QString>> resolving = asrModelRoot();
    std::optional<QString> resolved = co_await std::move(resolving);
    if (!self) co_return resolved;
    if (!root_) root_ = resolved;
  }
  std::optional<QString> root = *root_;
  co_return root;
}

QCoro::Task<QString> AsrModelStore::directory() {
  QCoro::Task<std::optional<QString>> resolving = root();
  const std::optional<QString> dir = co_await std::move(resolving);
  if (!dir) throw AsrModelFileError("unavailable", QString());
  if (!QDir().mkpath(*dir)) throw AsrModelFileError("cannot create the model directory", *dir);
  QString path = *dir;
  co_return path;
}

QCoro::Task<QSet<QString>> AsrModelStore::installed() {
  QCoro::Task<std::optional<QString>> resolving = root();
  const std::optional<QString> dir = co_await std::move(resolving);
  QSet<QString> ids;
  if (!dir) co_return ids;
  const nlohmann::ordered_json manifest = readManifest(*dir);
  // Only a file of the catalogue's size and digest is a model: another file at its place (cut
  // short, damaged, replaced) would reach the engine. The digest is taken once per change.
  std::vector<AsrModelSpec> unverified;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    const std::optional<AsrModelSpec> spec = asrModelSpec(QString::fromStdString(it.key()));
    if (!spec) continue;
    const QString file = *dir + "/" + spec->file;
    const QFileInfo info(file);
    if (!info.isFile() || info.size() != spec->bytes) continue;
    const VerifiedFile stamp = fileStamp(file);
    const auto known = verifiedModelFiles().constFind(file);
    if (known != verifiedModelFiles().cend() && known->mtimeMs == stamp.mtimeMs &&
        known->bytes == stamp.bytes) {
      ids.insert(spec->id);
    } else {
      unverified.push_back(*spec);
    }
  }
  for (const AsrModelSpec& spec : unverified) {
    const QString file = *dir + "/" + spec.file;
    const VerifiedFile stamp = fileStamp(file);
    auto hashing = [file]() -> QString {
      try {
        return sha256File(file);
      } catch (const AsrModelFileError&) {
        return QString();
      }
    };
    QCoro::Task<QString> digesting = runOnPool(std::move(hashing));
    const QString digest = co_await std::move(digesting);
    if (digest != spec.sha256) {
      CDL_WARN("speech") << "The installed model" << spec.id << "does not match its digest";
      continue;
    }
    verifiedModelFiles().insert(file, stamp);
    ids.insert(spec.id);
  }
  co_return ids;
}

QCoro::Task<std::optional<QString>> AsrModelStore::path(QString id) {
  std::optional<QString> result;
  const std::optional<AsrModelSpec> spec = asrModelSpec(id);
  if (!spec) co_return result;
  QCoro::Task<QSet<QString>> listing = installed();
  const QSet<QString> ids = co_await std::move(listing);
  if (!ids.contains(id)) co_return result;
  QCoro::Task<std::optional<QString>> resolving = root();
  const std::optional<QString> dir = co_await std::move(resolving);
  if (dir) result = *dir + "/" + spec->file;
  co_return result;
}

QString AsrModelStore::sha256File(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) throw AsrModelFileError("cannot read the file", file);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&f)) throw AsrModelFileError("cannot read the file", file);
  return QString::fromLatin1(hash.result().toHex());
}

QCoro::Task<AsrModelSpec> AsrModelStore::import(QString file) {
  const qint64 size = QFileInfo(file).size();
  std::vector<AsrModelSpec> candidates;
  for (const AsrModelSpec& s : asrModelCatalogue())
    if (s.bytes == size) candidates.push_back(s);
  if (candidates.empty() || !QFileInfo(file).isFile()) throw AsrModelFormatError("unknown_model");
  auto hashing = [file] { return sha256File(file); };
  QCoro::Task<QString> digesting = runOnPool(std::move(hashing));
  const QString digest = co_await std::move(digesting);
  std::optional<AsrModelSpec> match;
  for (const AsrModelSpec& s : candidates)
    if (s.sha256 == digest) {
      match = s;
      break;
    }
  if (!match) throw AsrModelFormatError("checksum_mismatch");
  QCoro::Task<QString> locating = directory();
  const QString dir = co_await std::move(locating);
  const QString part = dir + "/" + match->file + ".part";
  auto copying = [file, part] {
    QFile::remove(part);
    if (!QFile::copy(file, part)) throw AsrModelFileError("cannot copy the model file", part);
  };
  QCoro::Task<void> copied = runOnPool(std::move(copying));
  co_await std::move(copied);
  installModelFile(dir, *match, part, digest);
  AsrModelSpec installedSpec = *match;
  co_return installedSpec;
}

std::shared_ptr<AsrModelDownload> AsrModelStore::download(const QString& id) {
  auto& running = runningModelDownloads();
  if (auto it = running.find(id); it != running.end()) return *it;
  const std::optional<AsrModelSpec> spec = asrModelSpec(id);
  if (!spec) throw std::invalid_argument("id");
  std::shared_ptr<AsrModelDownload> download(new AsrModelDownload());
  running.insert(id, download);
  detach(transfer(download, *spec), "Model download " + id);
  return download;
}

std::shared_ptr<AsrModelDownload> AsrModelStore::activeDownload(const QString& id) const {
  return runningModelDownloads().value(id);
}

QCoro::Task<void> AsrModelStore::transfer(std::shared_ptr<AsrModelDownload> download,
                                          AsrModelSpec spec) {
  auto state = std::make_shared<TransferState>();
  net::HttpClient client;
  std::exception_ptr error;
  QCoro::Task<QString> locating = directory();
  QString dir;
  try {
    dir = co_await std::move(locating);
  } catch (...) {  // the transfer's top: every failure ends the download
    error = std::current_exception();
  }
  if (!error) {
    AsrModelDownload* d = download.get();
    auto progress = [d](qint64 received) { emit d->progress(received); };
    auto cancelled = [d] { return d->cancelled_; };
    auto abortable = [d](std::function<void()> abort) {
      d->abort_ = abort;
      if (d->cancelled_) abort();
    };
    if (download->cancelled_) {
      error = std::make_exception_ptr(AsrModelCancelled());
    } else {
      QCoro::Task<void> streaming =
          streamModel(download, spec, dir, state, &client, progress, cancelled, abortable);
      try {
        co_await std::move(streaming);
      } catch (...) {  // the transfer's top: every failure ends the download
        error = std::current_exception();
      }
    }
  }
  download->abort_ = nullptr;
  client.close();
  if (error) {
    if (!state->target.isEmpty()) QFile::remove(state->target);
    if (download->cancelled_) error = std::make_exception_ptr(AsrModelCancelled());
  }
  runningModelDownloads().remove(spec.id);
  download->complete(error);
}

QCoro::Task<void> AsrModelStore::remove(QString id) {
  const std::optional<AsrModelSpec> spec = asrModelSpec(id);
  if (!spec) co_return;
  QCoro::Task<QString> locating = directory();
  const QString dir = co_await std::move(locating);
  nlohmann::ordered_json manifest = readManifest(dir);
  manifest.erase(id.toStdString());
  writeManifest(dir, manifest);
  QFile::remove(dir + "/" + spec->file);
}

}  // namespace cdl
