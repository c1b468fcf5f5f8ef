#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_types.h"
#include "data/metadata/metadata_repository.h"
#include "data/metadata/tmdb/tmdb_transport.h"
#include "data/sources/config/system_source_secure_store.h"
#include "packages/cinderlux_recognition/media_name_parser.h"
#include "ui/adaptive/app_page.h"

class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace cdl {

class LibraryService;
class MetadataService;
class SourceManager;

// The status text of a job stage ("completed", "awaitingSelection", ...; none: not identified).
QString metadataStageText(const std::optional<QString>& stage, const QString& localeName);
// The alert text of an error code; the services' own messages are never shown.
QString metadataErrorText(const QString& code, const QString& localeName);

// What the page is built with besides its three values; the defaults are the product's.
struct MetadataPageOptions {
  // The store the TMDB token is read from.
  SystemSourceSecureStore secure = SystemSourceSecureStore::instance();
  // The TMDB transport's origins and limits.
  TmdbTransportOptions transport;
  // The artwork service's cache directory; null: the application cache directory.
  std::function<QCoro::Task<QString>()> artworkCacheParent;
};

// The metadata editor of one library item (route "MetadataPage"): import nearby NFO files and
// artwork, refresh the linked work, search TMDB and confirm a candidate, edit and lock fields,
// pick and lock artwork, clear the artwork cache and reset the match. Owns a metadata service and
// an artwork service for its whole life and follows every change through the library change
// stream. One action runs at a time.
class MetadataPage : public AppPage {
  Q_OBJECT
 public:
  static constexpr int kArtworkPage = 12;

  MetadataPage(LibraryService* library, SourceManager* sources, QString mediaId,
               MetadataPageOptions options = {}, QWidget* parent = nullptr);
  ~MetadataPage() override;

  const QString& mediaId() const { return mediaId_; }
  bool busy() const { return busy_; }
  bool tmdbReady() const { return tmdbReady_; }
  // Whether the TMDB set-up has ended, ready or not.
  bool tmdbSetUpDone() const { return setUpDone_; }
  const std::optional<QString>& errorCode() const { return errorCode_; }
  const std::optional<QString>& currentJobId() const { return jobId_; }
  MediaKind searchKind() const { return kind_; }
  int artworkShown() const { return artworkShown_; }
  MetadataService* service() const { return service_.get(); }
  ArtworkService* artwork() const { return artwork_.get(); }

 signals:
  // After every rebuild of the content (tests wait on it).
  void rebuilt();
  // When the TMDB set-up has ended, ready or not.
  void initialized();

 private:
  struct Action;
  struct View;

  QCoro::Task<void> initialize();
  QCoro::Task<void> run(std::shared_ptr<Action> action);
  QCoro::Task<void> perform(std::shared_ptr<Action> action);
  QCoro::Task<void> confirmCandidate(int index);
  QCoro::Task<void> editField(QString field, QString label);
  QCoro::Task<void> resetMatch();
  void startSearch();
  void followLatestJob();
  void scheduleRebuild();
  void rebuild();
  View read();
  QWidget* buildTop(const View& view);
  QWidget* buildBottom(const View& view);
  QWidget* header(const View& view);
  QWidget* candidateCard(const View& view, int index);
  QWidget* fieldRow(const View& view, const QString& field, const QString& label);
  QWidget* artworkGrid(const View& view);

  QPointer<LibraryService> library_;
  QPointer<SourceManager> sources_;
  QString mediaId_;
  MetadataPageOptions options_;
  std::unique_ptr<MetadataService> service_;
  std::unique_ptr<ArtworkService> artwork_;
  QLineEdit* titleInput_;
  QLineEdit* yearInput_;
  QLineEdit* tmdbIdInput_;
  QComboBox* kindChoice_;
  QWidget* searchRow_;
  MediaKind kind_ = MediaKind::movie;
  MediaKind evidenceKind_ = MediaKind::movie;
  bool busy_ = false;
  bool tmdbReady_ = false;
  bool setUpDone_ = false;
  bool disposed_ = false;
  std::optional<QString> errorCode_;
  std::optional<QString> jobId_;
  int artworkShown_ = kArtworkPage;
  QVBoxLayout* column_ = nullptr;
  QWidget* top_ = nullptr;
  QWidget* bottom_ = nullptr;
  bool rebuildPending_ = false;
};

}  // namespace cdl
