#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"

namespace cdl {

class ArtworkMedia;
class SourceManager;
namespace net {
class HttpClient;
}

// A lease on a shared artwork load: the future of the cached file and a release that runs once.
// Copies share the one release.
class ArtworkLoad {
 public:
  ArtworkLoad() = default;
  ArtworkLoad(QFuture<QString> file, std::function<void()> release);

  // Yields the path of the cached file or fails with the load's error (PluginException with
  // cancelled, busy, permissionDenied, invalidArtwork, quotaExceeded; errors of the sources, the
  // HTTP client and the media library unchanged).
  QCoro::Task<QString> file() const;
  const QFuture<QString>& future() const { return file_; }
  // Gives the lease back; later calls do nothing. The last lease of a load that no `load` call
  // pinned cancels it.
  void release();

 private:
  QFuture<QString> file_;
  std::shared_ptr<std::function<void()>> release_;
};

// What cachedLogo knows from memory: the cached file of the first logo without opaque edges and
// that logo, or two nulls when every candidate has opaque edges.
struct CachedLogo {
  std::optional<QString> file;
  std::optional<ArtworkDescriptor> descriptor;
};

struct ArtworkServiceOptions {
  // The locked artwork whose cached files survive trimming.
  std::function<QList<ArtworkDescriptor>()> retainedArtwork;
  // The library database, from which the cache index reads the locked selections itself.
  std::optional<QString> retainedLibraryPath;
  // The one host remote images may come from (the TMDB provider's image host).
  QString imageHost;
  // Media processing for video covers and WebP copies; null: the media library's (shared).
  std::shared_ptr<ArtworkMedia> media;
  // The per-environment cache directory in which "artwork" lives; null: appCacheDirectory().
  std::function<QCoro::Task<QString>()> cacheParent;
  // How long one remote image may take, answer and body.
  std::chrono::milliseconds fetchDeadline{20'000};
};

// Turns artwork descriptors (a remote TMDB address, a file inside a source, a frame of a video)
// into verified image files in the artwork cache directory. Loads of one image are shared, two
// run at a time and at most 64 wait; every new file is published through the cache index, which
// keeps the directory under the user's quota. Main thread only.
class ArtworkService : public QObject {
  Q_OBJECT
 public:
  static constexpr int kActiveLoads = 2;
  static constexpr int kWaitingJobs = 64;
  static constexpr int kJobTableSize = 66;
  static constexpr qint64 kLargestImageBytes = 20971520;
  static constexpr int kLargestDimension = 12000;
  static constexpr qint64 kLargestArea = 40000000;

  // `sources` is not owned and must outlive the service. Starts resolving the cache directory.
  explicit ArtworkService(SourceManager* sources, ArtworkServiceOptions options = {},
                          QObject* parent = nullptr);
  ~ArtworkService() override;

  // Joins or starts the load of the descriptor and takes a lease on it.
  ArtworkLoad acquire(const ArtworkDescriptor& descriptor);
  // The same with the descriptor's `cacheKey` already known (a view that keeps it).
  ArtworkLoad acquire(const ArtworkDescriptor& descriptor, const QString& cacheKey);
  // A lease on the file `cachedFileForKey` just found for cacheKey: nothing is left to load, so
  // none is started and the lease is finished with that file (a load of the key that is still
  // under way is joined instead).
  ArtworkLoad acquireCached(const ArtworkDescriptor& descriptor, const QString& cacheKey,
                            const QString& file);
  // Joins or starts the load and pins it: it is not cancelled when every lease is released.
  QCoro::Task<QString> load(ArtworkDescriptor descriptor);

  QString cacheKey(const ArtworkDescriptor& descriptor) const;
  // The cached file without waiting; null before the cache directory is known or when the file
  // does not exist.
  std::optional<QString> cachedFile(const ArtworkDescriptor& descriptor) const;
  std::optional<QString> cachedFileForKey(const QString& cacheKey) const;
  // Where the cached file of cacheKey is or would be, without looking at the disk; null before
  // the cache directory is known.
  std::optional<QString> cachePathForKey(const QString& cacheKey) const;
  qint64 cacheQuotaBytes() const;
  // Bytes of every file under the cache directory, read from the disk.
  QCoro::Task<qint64> cacheBytes();
  // Empties the cache; conflict while this service has a load.
  QCoro::Task<void> clear();
  // Brings the cache under its quota; retained images that alone exceed it are not an error.
  QCoro::Task<void> trim();
  // Ends the service: requests are cut and every load fails with cancelled.
  void dispose();
  bool disposed() const { return disposed_; }

  // The logo candidates in the order to try for a language: its own, then language-less, then
  // English (unless the language is English).
  static QList<ArtworkDescriptor> orderedLogos(const QList<ArtworkDescriptor>& candidates,
                                               const QString& language);
  // Whether the image's edges are mostly opaque (a JPEG always is). Verdicts are kept for the
  // life of the process and shared by every service.
  QCoro::Task<bool> hasOpaqueEdges(ArtworkDescriptor descriptor);
  // The first candidate without opaque edges, or null.
  QCoro::Task<std::optional<ArtworkDescriptor>> resolveLogo(QList<ArtworkDescriptor> candidates);
  // From memory only: null while a candidate's verdict is not known yet.
  std::optional<CachedLogo> cachedLogo(const QList<ArtworkDescriptor>& candidates) const;

  // The service's own HTTP client (tests give it a proxy).
  net::HttpClient* httpClient() const { return client_; }
  // Jobs in the table and waiting, for tests and diagnostics.
  int jobCount() const { return static_cast<int>(jobs_.size()); }
  int waitingCount() const { return static_cast<int>(waiting_.size()); }
  int activeCount() const { return active_; }

  struct Job;

 private:
  std::shared_ptr<Job> job(const ArtworkDescriptor& descriptor, bool pinned);
  std::shared_ptr<Job> job(const ArtworkDescriptor& descriptor, const QString& key, bool pinned);
  QCoro::Task<void> prepare(std::shared_ptr<Job> job);
  void drain();
  QCoro::Task<void> run(std::shared_ptr<Job> job);
  QCoro::Task<QString> loadFile(std::shared_ptr<Job> job);
  QCoro::Task<QByteArray> fetch(std::shared_ptr<Job> job, QUrl address);
  QCoro::Task<QString> publish(QString temporary, QString cached, qint64 length);
  QCoro::Task<QString> cacheOperation(Json fields);
  void checkJob(const std::shared_ptr<Job>& job);
  void cancel(const std::shared_ptr<Job>& job, bool preempted);
  void finish(const std::shared_ptr<Job>& job, const QString& file);
  void fail(const std::shared_ptr<Job>& job, std::exception_ptr error);
  void releaseLease(const std::shared_ptr<Job>& job);
  QCoro::Task<QString> root();
  QCoro::Task<void> resolveRoot(std::shared_ptr<QPromise<QString>> resolved);
  QCoro::Task<void> warmRoot();
  QCoro::Task<void> checkEdges(ArtworkDescriptor descriptor, QString key,
                               std::shared_ptr<QPromise<bool>> verdict);
  Json revisions() const;
  bool remoteAllowed(const QUrl& address) const;

  SourceManager* sources_;
  ArtworkServiceOptions options_;
  std::shared_ptr<ArtworkMedia> media_;
  std::optional<QString> root_;
  std::optional<QFuture<QString>> rootPending_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::vector<std::shared_ptr<Job>> waiting_;
  net::HttpClient* client_;
  int active_ = 0;
  bool disposed_ = false;

  // Keys worked out before, by descriptor id, with what each was worked out from: a grid asks
  // the keys of the same posters again for every tile it builds.
  struct KnownKey {
    std::optional<QUrl> remote;
    std::optional<QString> sourceInstance;
    std::optional<QString> sourceId;
    std::optional<int64_t> revision;
    QString key;
  };
  mutable QHash<QString, KnownKey> knownKeys_;
};

}  // namespace cdl
