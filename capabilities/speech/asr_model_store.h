#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace cdl {

// One model of the catalogue.
struct AsrModelSpec {
  QString id;
  QString file;
  qint64 bytes = 0;
  QString sha256;
  QString label;

  // The first 12 characters of the digest.
  QString revision() const { return sha256.left(12); }
  // origin + "/models/whisper/" + sha256 + "/" + file; empty without a download origin.
  QUrl url() const;
};

// The five published models (size and digest checked on every install). A test run may name
// another catalogue and origin in CDL_TEST_ASR_MODEL_CATALOGUE (a JSON file); a normal run never
// sets it.
std::vector<AsrModelSpec> asrModelCatalogue();
std::optional<AsrModelSpec> asrModelSpec(const QString& id);
// The download origin: the build's CDL_ASR_MODEL_ORIGIN (empty by default) or the test catalogue's.
QString asrModelOrigin();
// "asr_models" in the application support directory; none when there is none.
QCoro::Task<std::optional<QString>> asrModelRoot();

// A cancelled download's failure.
class AsrModelCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "AsrModelCancelled"; }
};
// A file that is not the catalogue's: "unknown_model", "size_mismatch", "checksum_mismatch",
// "size" (a download longer than the catalogue size).
class AsrModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A file-system failure; "unavailable" (empty path) when there is no model directory.
class AsrModelFileError : public std::runtime_error {
 public:
  AsrModelFileError(const QString& message, QString path)
      : std::runtime_error(message.toStdString()), path_(std::move(path)) {}
  const QString& path() const { return path_; }

 private:
  QString path_;
};
// A download answered other than 200 ("status 404") or that could not be made.
class AsrModelHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One running download of a model file.
class AsrModelDownload : public QObject {
  Q_OBJECT

 public:
  // Completes when the model is installed; throws its failure (AsrModelCancelled once
  // cancelled).
  QCoro::Task<void> done();
  bool isDone() const { return done_; }
  void cancel();

 signals:
  void progress(qint64 received);
  void finished();

 private:
  friend class AsrModelStore;
  AsrModelDownload() = default;
  void complete(std::exception_ptr error);

  bool cancelled_ = false;
  bool done_ = false;
  std::exception_ptr error_;
  std::function<void()> abort_;
};

// The whisper model files of the on-device backend: catalogue, installed files and their manifest
// ("models.json"), downloads and imports. Main-thread use; stores share the directory, and every
// store's download of a model that is downloading returns the running one.
class AsrModelStore : public QObject {
  Q_OBJECT

 public:
  explicit AsrModelStore(QObject* parent = nullptr);
  // A store over a given model directory (none: no directory).
  explicit AsrModelStore(std::optional<QString> root, QObject* parent = nullptr);

  QCoro::Task<QSet<QString>> installed();
  QCoro::Task<std::optional<QString>> path(QString id);
  // Installs a file the user has, recognised by its size and digest.
  QCoro::Task<AsrModelSpec> import(QString file);
  // std::invalid_argument("id") for an id that is not in the catalogue.
  std::shared_ptr<AsrModelDownload> download(const QString& id);
  std::shared_ptr<AsrModelDownload> activeDownload(const QString& id) const;
  QCoro::Task<void> remove(QString id);
  // Lower-case hexadecimal SHA-256 of the file's bytes, streamed; AsrModelFileError when
  // unreadable.
  static QString sha256File(const QString& file);

 private:
  QCoro::Task<std::optional<QString>> root();
  QCoro::Task<QString> directory();
  QCoro::Task<void> transfer(std::shared_ptr<AsrModelDownload> download, AsrModelSpec spec);

  std::optional<std::optional<QString>> root_;  // resolved once
};

}  // namespace cdl
