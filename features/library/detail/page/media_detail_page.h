#pragma once

#include <QCoroTask>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "core/capabilities/metadata_types.h"
#include "core/util/json.h"
#include "data/library/media_models.h"
#include "features/library/detail/sections/detail_sections_host.h"
#include "features/library/view/audio_subtitle_debug_page.h"
#include "ui/adaptive/page_context.h"
#include "ui/theme/app_theme.h"

class QScrollArea;

namespace cdl {

class AppThemeController;
class ArtworkService;
class CircleButton;
class EpisodeShelfState;
class DetailHero;
class LibraryService;
class MediaDetailController;
class MediaDetailLoading;
class MediaOpeningVeil;
class MetadataRepository;
class SourceManager;
class SpaceModel;
class TvMediaDetailView;
class DetailWash;

// The screen of one library item (route "MediaDetailPage"): a film, series, season, episode,
// extra or plain file over its artwork, with the information block and the sections below the
// header, the busy veil while a version opens, and the back, assistant and developer buttons
// above everything. On television it is the television layout instead. Until the controller's
// first load lands it shows a loading state. When the controller notifies, only the parts whose
// inputs moved (the controller's revisions) are built again: the information block and each
// section apart, so that an open season menu, the focus and the hover of the others stay.
class MediaDetailPage : public PageContextScope, public ThemeAware, public DetailSectionsHost {
  Q_OBJECT
 public:
  // Plays a version for the asking view; the opener's playResource.
  using PlayCallback = std::function<QCoro::Task<void>(QWidget* context, MediaVersion version)>;
  // The status line of a version; the opener's resourceLabel.
  using VersionLabelCallback = std::function<QString(const MediaVersion&)>;

  MediaDetailPage(LibraryService* library, SourceManager* sources, ArtworkService* artwork,
                  Json row, PlayCallback play, VersionLabelCallback versionLabel,
                  QWidget* parent = nullptr);
  ~MediaDetailPage() override;

  static constexpr const char* kRouteName = "MediaDetailPage";

  // Makes the metadata editor the "Metadata" button pushes ("MetadataPage"); the product's editor
  // unless a test sets another. None restores the product's.
  using MetadataEditorFactory =
      std::function<QWidget*(LibraryService*, SourceManager*, const QString& mediaId)>;
  static void setMetadataEditorFactory(MetadataEditorFactory factory);
  // Makes the audio and subtitle debug page the debug button pushes ("AudioSubtitleDebugPage")
  // for one version; the application sets the page over its subtitle service. None restores
  // the page without a service.
  using AudioSubtitleDebugFactory = std::function<QWidget*(AudioSubtitleTarget target)>;
  static void setAudioSubtitleDebugFactory(AudioSubtitleDebugFactory factory);

  // The controller, made from the page's row on first use.
  MediaDetailController* controller();
  LibraryService* library() const { return library_; }
  SourceManager* sources() const { return sources_; }
  ArtworkService* artwork() const { return artwork_; }
  const Json& row() const { return row_; }

  // The layout of the last build.
  bool wide() const { return wide_; }
  int headerHeight() const { return headerHeight_; }
  bool hasHero() const { return hero_ != nullptr; }
  bool television() const { return tv_ != nullptr; }
  // The loading state is shown (the first load has not landed yet).
  bool loading() const { return loading_ != nullptr; }
  // Whether the metadata and debug buttons are shown (developer mode and the unlocked entry).
  bool developerTools() const;
  int rebuilds() const { return rebuilds_; }

  // ---- actions (the sections and the television layout call them)
  bool busy() const;
  // Runs the play callback for the version under the controller's busy flag.
  QCoro::Task<void> play(MediaVersion version);
  QCoro::Task<void> playMediaAsync(QString mediaId);
  // The version chooser over the versions of a media; none when dismissed or gone.
  QCoro::Task<std::optional<MediaVersion>> chooseVersion(QString mediaId);
  // The episode picker over the playable episodes; none when dismissed or empty.
  QCoro::Task<std::optional<MediaItem>> pickEpisode();
  // Chooses among the versions of a media (when several) and plays the chosen one.
  QCoro::Task<void> chooseAndPlay(QString mediaId);
  void openMetadata();
  // The debug page for one version: for a series the picked episode, a chosen version when
  // there are several; ignored while busy.
  QCoro::Task<void> openAudioSubtitleDebug();
  // The shared watch history of one version: for a series the picked episode, a chosen version
  // when there are several; without a resource binding after one sync cycle, a notification
  // instead. Ignored while busy.
  QCoro::Task<void> openSyncHistory();
  // The space model the watch history reads (sync off without the library's engine).
  const std::shared_ptr<SpaceModel>& space() const { return space_; }

  // ---- DetailSectionsHost
  MediaDetailController& detailController() override { return *controller(); }
  bool detailBusy() const override { return busy(); }
  MetadataRepository& metadataStore() override;
  ArtworkService* artworkService() override { return artwork_; }
  void playMedia(const QString& mediaId) override;
  void playVersion(const MediaVersion& version) override;
  void openMedia(const MediaItem& item) override;
  QString versionLabel(const MediaVersion& version) const override;
  EpisodeShelfState& episodeShelf() override { return *episodeShelf_; }
  QWidget* createWatchHistoryButton(QWidget* parent) override;

  void applyTheme(const AppTheme& theme) override;

 Q_SIGNALS:
  // After every build of the content (tests wait on it).
  void rebuilt();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // What an action on one version opens: the picked episode of a series (or the item itself
  // when it is an episode) and the only or the chosen version.
  struct VersionTarget {
    std::optional<MediaItem> episode;
    MediaVersion version;
  };
  // None when dismissed, when the target has no version or when the page went away.
  QCoro::Task<std::optional<VersionTarget>> chooseVersionTarget();
  // The inputs a part was built from; it is built again when they differ.
  using PartKey = std::array<int, 8>;
  struct Section {
    PartKey key{};
    bool built = false;
    QPointer<QWidget> widget;
  };
  static constexpr int kSectionSlots = 4;  // episodes or collection, extras, cast, genres

  void changed();
  // Reads what may have moved without a library change.
  void refreshShown();
  // full: build every part again (theme, language, appearance or a closed editor).
  void scheduleRebuild(bool full = false);
  void rebuild();
  void showLoading(bool shown);
  void buildDesktop(bool full);
  void readArtwork(bool full);
  void buildList(bool full);
  void buildDesktopButtons();
  void placeSection(int slot, QWidget* made);
  void placeLayers();
  bool shown() const;
  // The parts the sections make: the information block, the sections under it and the plain
  // file view.
  QWidget* buildInfo(const QString& title, const OrderedJson& fields, QWidget* parent);
  QList<QWidget*> buildSections(const OrderedJson& fields, QWidget* parent);
  QWidget* buildFileDetails(const QString& title, const std::optional<ArtworkDescriptor>& cover);

  LibraryService* library_;
  SourceManager* sources_;
  ArtworkService* artwork_;
  Json row_;
  PlayCallback play_;
  VersionLabelCallback versionLabel_;
  std::unique_ptr<MediaDetailController> controller_;

  bool wide_ = true;
  int headerHeight_ = 0;
  bool rebuildPending_ = false;
  bool fullPending_ = true;
  bool active_ = true;
  bool hidden_ = false;
  bool windowActive_ = false;
  int rebuilds_ = 0;
  QString heroKey_, washKey_;
  std::optional<int> artRevision_;
  std::optional<ArtworkDescriptor> header_, poster_;
  // What the content was built as: 0 none, 1 the file view, 2 the list.
  int contentShape_ = 0;
  std::optional<PartKey> contentKey_, infoKey_, tvKey_;
  std::array<Section, kSectionSlots> sections_{};

  DetailWash* wash_ = nullptr;
  DetailHero* hero_ = nullptr;
  QWidget* content_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* infoBlock_ = nullptr;
  QPointer<QWidget> info_;
  QWidget* sectionColumn_ = nullptr;
  MediaDetailLoading* loading_ = nullptr;
  MediaOpeningVeil* veil_ = nullptr;
  CircleButton* back_ = nullptr;
  CircleButton* assistant_ = nullptr;
  CircleButton* metadata_ = nullptr;
  CircleButton* debug_ = nullptr;
  TvMediaDetailView* tv_ = nullptr;
  EpisodeShelfState* episodeShelf_ = nullptr;
  QPointer<AppThemeController> appearance_;
  std::shared_ptr<SpaceModel> space_;
  // Sync was on at the last look: the watch-history button is shown.
  bool syncEnabled_ = false;
};

// Makes MediaDetailPage the detail route ("MediaDetailPage") of every media opener.
void registerMediaDetailPage();

}  // namespace cdl
