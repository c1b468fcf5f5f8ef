#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/library/library_repository.h"

namespace cdl {

class LibraryService;
class SourceManager;

// A failure of web playback with its wire code ("source_requires_gateway" and the like).
class WebPlaybackError : public std::runtime_error {
 public:
  explicit WebPlaybackError(const std::string& code) : std::runtime_error(code) {}
  QString code() const { return QString::fromStdString(what()); }
};

// One library folder that may be shared.
struct WebShareScope {
  QString id;
  QString name;
};

// One shared item (a file of the library). The reference never leaves this computer.
struct WebMedia {
  QString id;
  QString title;
  QString name;
  ResourceRef ref;
  qint64 positionMs = 0;
  bool completed = false;  // watched to the end: shown as watched, played from the start
  // {"id", "title", "name", "positionMs", "completed"}.
  Json toJson() const;
};

// A mark of what the catalog's item checks read. Marks taken at two times are equal only when
// no check can have changed its answer in between.
struct WebCheckMark {
  qint64 library = -1;
  qint64 configuration = -1;
  quint64 changes = 0;
  bool operator==(const WebCheckMark&) const = default;
};

// Marks that any thread may take (the server's threads, before they answer a request from what
// the owner's thread checked under an earlier mark). Thread-safe.
class WebCheckMarks {
 public:
  virtual ~WebCheckMarks() = default;
  // None when no mark can be taken now (the library is closing, or another thread is taking
  // one): the owner's thread checks.
  virtual std::optional<WebCheckMark> take() = 0;
};

// What web playback knows of the library: the folders, the shared items, their streams and
// their progress.
class WebPlaybackCatalog {
 public:
  static constexpr int kPageSize = 48;
  virtual ~WebPlaybackCatalog() = default;
  virtual QSet<QString> loadSharedScopes() = 0;
  virtual void saveSharedScopes(const QSet<QString>& ids) = 0;
  // The shareable folders: enabled, with an enabled connection visible to the account.
  virtual QList<WebShareScope> scopes() = 0;
  virtual std::optional<WebMedia> find(const QSet<QString>& shared, const QString& id) = 0;
  // Whether find would find the item, without reading what only its display needs: the check
  // every session request makes.
  virtual bool contains(const QSet<QString>& shared, const QString& id) {
    return find(shared, id).has_value();
  }
  // The same check, read away from the caller's thread where the library can.
  virtual QCoro::Task<bool> containsAsync(QSet<QString> shared, QString id) {
    co_return contains(shared, id);
  }
  // The marks of what contains() reads, none when it has none (every check is then the
  // catalog's own).
  virtual std::shared_ptr<WebCheckMarks> checkMarks() { return nullptr; }
  // One page of the shared items, read away from the caller's thread where the library can.
  virtual QCoro::Task<QList<WebMedia>> list(QSet<QString> shared, int offset, QString search) = 0;
  // A stream that is a local file or a plain loopback HTTP address; anything else is released
  // and fails with WebPlaybackError("source_requires_gateway").
  virtual QCoro::Task<std::shared_ptr<PlayableStream>> open(WebMedia media) = 0;
  virtual QCoro::Task<QString> beginProgress(WebMedia media) = 0;
  virtual QCoro::Task<void> saveProgress(WebMedia media, QString progressSessionId,
                                         qint64 positionMs, qint64 durationMs, bool completed) = 0;
};

// Whether a resolved stream may be served to a browser directly: a "file" address, or "http"
// on exactly 127.0.0.1 with neither query nor user information.
bool webServableStream(const QUrl& uri);

// The catalog over the window's library service and the shell's source manager.
class LibraryWebPlaybackCatalog : public WebPlaybackCatalog {
 public:
  LibraryWebPlaybackCatalog(LibraryService* library, SourceManager* sources);
  ~LibraryWebPlaybackCatalog() override;

  QSet<QString> loadSharedScopes() override;
  void saveSharedScopes(const QSet<QString>& ids) override;
  QList<WebShareScope> scopes() override;
  std::optional<WebMedia> find(const QSet<QString>& shared, const QString& id) override;
  bool contains(const QSet<QString>& shared, const QString& id) override;
  QCoro::Task<bool> containsAsync(QSet<QString> shared, QString id) override;
  std::shared_ptr<WebCheckMarks> checkMarks() override;
  QCoro::Task<QList<WebMedia>> list(QSet<QString> shared, int offset, QString search) override;
  QCoro::Task<std::shared_ptr<PlayableStream>> open(WebMedia media) override;
  QCoro::Task<QString> beginProgress(WebMedia media) override;
  QCoro::Task<void> saveProgress(WebMedia media, QString progressSessionId, qint64 positionMs,
                                 qint64 durationMs, bool completed) override;
  // Whether a page of this listing (no search) at any offset starts from a key sampled since the
  // library last moved; the sample is read after a page is listed.
  bool offsetsSampled(const QSet<QString>& shared);

 private:
  WebMedia mediaOfRow(const Json& row);
  // What a check reads (the files, the enabled folders, the account and its shared-source rules)
  // moves only with a commit to the library or the configuration, another connection's or this
  // one's, or a change the library announced.
  struct CheckStamp {
    int64_t library = -1;
    int64_t libraryChanges = -1;
    int64_t configuration = -1;
    int64_t configurationChanges = -1;
    quint64 changes = 0;
    bool operator==(const CheckStamp&) const = default;
  };
  CheckStamp checkStamp();
  static CheckStamp stampOf(LibraryService* library, quint64 changes);
  // Every `kSampleEvery`-th item's key of one listing (no search), read in the background in
  // steps, so that a page at any offset starts from the nearest key instead of counting every
  // item ahead of it. Good until something the listing reads moves.
  struct KeySample {
    QSet<QString> shared;
    CheckStamp at;
    QList<LibraryRepository::WebPageKey> keys;  // keys[k]: the ((k + 1) * kSampleEvery)-th item
    bool complete = false;
    bool stopped = false;
  };
  static constexpr int kSampleEvery = 1000;
  void sampleKeys(const QSet<QString>& shared);
  // Whether the sample of this listing holds `keys` keys and is still good.
  bool sampledUpTo(const QSet<QString>& shared, int keys);
  static QCoro::Task<void> readKeySample(QPointer<LibraryService> library,
                                         std::shared_ptr<std::atomic<quint64>> changes,
                                         std::shared_ptr<KeySample> sample);
  std::optional<bool> checked(const QSet<QString>& shared, const QString& id);
  void rememberCheck(const QSet<QString>& shared, const QString& id, bool found, CheckStamp at);

  LibraryService* library_;
  SourceManager* sources_;
  // Every media request of a session checks its item: answered here until the library moves.
  std::shared_ptr<std::atomic<quint64>> changes_ = std::make_shared<std::atomic<quint64>>(0);
  QMetaObject::Connection changesWatch_;
  QMetaObject::Connection closingWatch_;
  QMetaObject::Connection destroyedWatch_;
  class LibraryCheckMarks;
  std::shared_ptr<LibraryCheckMarks> marks_;
  CheckStamp checkedAt_;
  QSet<QString> checkedShared_;
  QHash<QString, bool> checks_;
  // Where the next page of a listing starts: the last item of the page served before it.
  QHash<QString, LibraryRepository::WebPageKey> pageStarts_;
  std::shared_ptr<KeySample> sample_;
};

}  // namespace cdl
