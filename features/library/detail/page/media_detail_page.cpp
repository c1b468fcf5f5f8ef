/*
 * Shows one library item as a page and keeps it current by replacing only the parts whose data
 * moved. Changes from the controller, theme, sync space and language end in rebuild(), mostly
 * through a zero-delay timer that merges requests. rebuild() then chooses between the loading
 * layer, the television view and the desktop layers. Parts remember a key of controller revisions
 * and are made again when it differs or a full rebuild was asked for. Playing, choosing a version
 * and opening some of the further pages are coroutines; those that use the page after a wait first
 * test a QPointer to it.
 */
#include "features/library/detail/page/media_detail_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "data/sync/account_sync_service.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_dialogs.h"
#include "features/library/detail/page/media_detail_layout.h"
#include "features/library/detail/page/media_opening_veil.h"
#include "features/library/detail/page/tv_media_detail_view.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/detail_sections.h"
#include "features/library/detail/sections/episode_shelf_state.h"
#include "features/library/detail/sections/file_details_view.h"
#include "features/library/detail_kit/detail_backdrops.h"
#include "features/library/detail_kit/glass_button.h"
#include "features/library/opener/media_opener.h"
#include "features/metadata/metadata_page.h"
#include "features/settings/app_theme_controller.h"
#include "features/settings/sync_history_page.h"
#include "l10n/app_localizations.h"
#include "l10n/media_detail_page_texts.h"
#include "l10n/sync_history_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"

namespace cdl {

namespace {

// Describes the page for its PageContextScope. An item without a "kind" field gets a JSON null
// there, so the key is present in both cases.
PageContextData mediaDetailContext(const QString& id, const QString& title,
                                   const OrderedJson& fields, Json state) {
  PageContextData data;
  data.pageType = QStringLiteral("media_detail");
  data.title = title;
  const auto kind = fields.find("kind");
  data.entity = OrderedJson{{"media_id", id.toStdString()},
                            {"kind", kind != fields.end() ? *kind : OrderedJson(nullptr)}};
  data.state = std::move(state);
  return data;
}

QWidget* defaultMetadataEditor(LibraryService* library, SourceManager* sources,
                               const QString& mediaId) {
  return new MetadataPage(library, sources, mediaId);
}

// One factory shared by all detail pages, created with the default on first use. It is returned by
// reference so that the setter can replace it for editors opened later.
MediaDetailPage::MetadataEditorFactory& detailMetadataEditorFactory() {
  static MediaDetailPage::MetadataEditorFactory factory = defaultMetadataEditor;
  return factory;
}

// Without the application's subtitle service the page says that it cannot process media.
QWidget* defaultAudioSubtitleDebug(AudioSubtitleTarget target) {
  return new AudioSubtitleDebugPage(nullptr, std::move(target));
}

MediaDetailPage::AudioSubtitleDebugFactory& detailAudioSubtitleDebugFactory() {
  static MediaDetailPage::AudioSubtitleDebugFactory factory = defaultAudioSubtitleDebug;
  return factory;
}

// The history page's after-restore action: the chosen version played on the detail page.
QCoro::Task<void> playAfterRestore(QPointer<MediaDetailPage> page, MediaVersion version) {
  // The page is held weakly between the choice and the restore; if it is gone by then, nothing is
  // played.
  if (!page) co_return;
  QCoro::Task<void> playing = page->play(version);
  co_await std::move(playing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

void MediaDetailPage::setMetadataEditorFactory(MetadataEditorFactory factory) {
  // An empty function brings the default back, so the stored factory can be called without a test.
  detailMetadataEditorFactory() =
      factory ? std::move(factory) : MetadataEditorFactory(defaultMetadataEditor);
}

void MediaDetailPage::setAudioSubtitleDebugFactory(AudioSubtitleDebugFactory factory) {
  detailAudioSubtitleDebugFactory() =
      factory ? std::move(factory) : AudioSubtitleDebugFactory(defaultAudioSubtitleDebug);
}

MediaDetailPage::MediaDetailPage(LibraryService* library, SourceManager* sources,
                                 ArtworkService* artwork, Json row, PlayCallback play,
                                 VersionLabelCallback versionLabel, QWidget* parent)
    : PageContextScope(PageContextData{QStringLiteral("media_detail")}, parent),
      library_(library),
      sources_(sources),
      artwork_(artwork),
      row_(std::move(row)),
      play_(std::move(play)),
      versionLabel_(std::move(versionLabel)) {
  setObjectName(QStringLiteral("media-detail-page"));
  // Without a library or its sync service a switched-off model takes the place, so later code can
  // ask space_ without first looking for a service.
  space_ = library_ && library_->sync() ? SpaceModel::over(*library_->sync()) : SpaceModel::off();
  syncEnabled_ = space_->enabled();
  // The watch-history button follows sync being switched on or off.
  connect(space_.get(), &SpaceModel::changed, this, [this] {
    // Only switching on or off matters here; other changes of the space are ignored. The rebuild
    // is full because the part keys carry controller revisions, not this state.
    if (!active_ || space_->enabled() == syncEnabled_) return;
    syncEnabled_ = space_->enabled();
    scheduleRebuild(true);
  });
  // The episode section follows the chunk in view itself: no rebuild for it.
  episodeShelf_ = new EpisodeShelfState(this);
  // The first build is queued rather than run inside the constructor, so it happens once control
  // is back in the event loop.
  scheduleRebuild(true);
  // The buttons over the content stay across rebuilds: their names follow here.
  followLanguage(this, [this] {
    const std::pair<CircleButton*, QString> buttons[] = {
        {back_, AppLocalizations::of(this).backButtonTooltip()},
        {metadata_, mediaDetailPageText(this, MediaDetailPageText::Metadata)},
        {debug_, mediaDetailPageText(this, MediaDetailPageText::AudioSubtitleDebug)}};
    for (const auto& [button, name] : buttons) {
      if (!button) continue;
      button->setToolTip(name);
      button->setSemanticLabel(name);
    }
    // New texts move no controller revision, so without the full flag the parts would keep their
    // old language. This rebuild runs at once instead of through the timer.
    fullPending_ = true;
    rebuild();
  });
}

MediaDetailPage::~MediaDetailPage() {
  // Cleared before dispose(), so that a change signalled while the controller shuts down schedules
  // no rebuild on a page being destroyed.
  active_ = false;
  if (controller_) controller_->dispose();
}

// Creates the controller on first use and connects it to changed(). The library is dereferenced
// here, so it must not be null by then.
MediaDetailController* MediaDetailPage::controller() {
  if (!controller_) {
    controller_ = std::make_unique<MediaDetailController>(row_, *library_);
    connect(controller_.get(), &MediaDetailController::changed, this, [this] { changed(); });
  }
  return controller_.get();
}

MetadataRepository& MediaDetailPage::metadataStore() { return library_->repository().metadata(); }

bool MediaDetailPage::busy() const { return controller_ && controller_->busy(); }

// True only with developer mode on and its entry unlocked; without an appearance controller above
// the page it is false.
bool MediaDetailPage::developerTools() const {
  const AppThemeController* appearance = appearanceOf(this);
  return appearance && appearance->developerMode() && appearance->developerEntryUnlocked();
}

// Reads active_, which the destructor clears; it says nothing of the widget's visibility. The
// coroutines test it together with their QPointer after a wait.
bool MediaDetailPage::shown() const { return active_; }

void MediaDetailPage::changed() {
  if (!active_) return;
  scheduleRebuild();
}

void MediaDetailPage::scheduleRebuild(bool full) {
  // Set before the pending test, so a full request that meets a queued partial one still makes
  // that rebuild full.
  if (full) fullPending_ = true;
  // Requests that arrive before the timer fires share it: three changes in one turn of the event
  // loop lead to one rebuild().
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QPointer<MediaDetailPage> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared before rebuilding, so that a change raised during the rebuild can queue another one
    // instead of being lost.
    self->rebuildPending_ = false;
    self->rebuild();
  });
}

void MediaDetailPage::showEvent(QShowEvent* event) {
  PageContextScope::showEvent(event);
  windowActive_ = isActiveWindow();
  // Saved playback progress, source settings and the sync space raise no library change: a page
  // that comes back into view (a page above it or the player closed) reads them again.
  if (hidden_) {
    hidden_ = false;
    refreshShown();
  }
  // The controller is looked for on each show until it is found, because it may not be reachable
  // while the page is outside its final parent. It is then connected once, and a full rebuild
  // applies what it says.
  if (!appearance_) {
    if (AppThemeController* appearance = appearanceOf(this)) {
      appearance_ = appearance;
      connect(appearance, &AppThemeController::changed, this, [this] {
        if (active_) scheduleRebuild(true);
      });
      scheduleRebuild(true);
    }
  }
}

void MediaDetailPage::hideEvent(QHideEvent* event) {
  PageContextScope::hideEvent(event);
  // A spontaneous hide comes from the window system, such as a minimized window. Only a hide from
  // within the application marks the page for a fresh read on its next show.
  if (!event->spontaneous()) hidden_ = true;
}

bool MediaDetailPage::event(QEvent* event) {
  // The window's activation reaches the widgets inside it as these two.
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
    const bool active = event->type() == QEvent::WindowActivate;
    // A player window that closed hands the activation back: what it played is read again.
    if (active && !windowActive_ && isVisible()) refreshShown();
    // Stored after the test above, which compares with the previous state. showEvent stores it
    // too, so a page shown in an already active window does not refresh again for that.
    windowActive_ = active;
  }
  return PageContextScope::event(event);
}

void MediaDetailPage::refreshShown() {
  // Without a controller nothing has been read yet, so there is nothing to bring up to date.
  if (!active_ || !controller_) return;
  detach(controller_->refresh(), QStringLiteral("detail refresh when shown"));
}

// The part keys hold no theme value; a partial rebuild would leave parts made for the old theme in
// place.
void MediaDetailPage::applyTheme(const AppTheme&) { scheduleRebuild(true); }

void MediaDetailPage::rebuild() {
  if (!active_) return;
  ++rebuilds_;
  // The flag is taken and cleared before any building, so a full request made meanwhile stays set
  // for the next rebuild.
  const bool full = fullPending_;
  fullPending_ = false;
  MediaDetailController* c = controller();
  if (!c->loaded()) {
    // Nothing stands in for the item before its data arrives: no plain-file view, no disabled
    // Play.
    showLoading(true);
    loading_->setError(c->loadError());
    setData(mediaDetailContext(c->item().id, c->title(), c->fields(), Json::object()));
    emit rebuilt();
    return;
  }
  showLoading(false);
  const MediaDetailController::Revisions& r = c->revisions();
  if (AppExperience::isTelevision(this)) {
    // Here six revisions decide about the whole television view; the unused places of the key are
    // 0. If none moved, only the geometry and the page context are renewed.
    const PartKey key{r.item, r.items, r.progress, r.season, r.busy, r.scope, 0, 0};
    if (!tv_) {
      tv_ = new TvMediaDetailView(this, this);
      tv_->show();
    }
    tv_->setGeometry(rect());
    if (full || tvKey_ != key) {
      tvKey_ = key;
      tv_->rebuild();
    }
    setData(mediaDetailContext(c->item().id, c->title(), c->fields(), Json::object()));
    emit rebuilt();
    return;
  }
  buildDesktop(full);
  setData(mediaDetailContext(
      c->item().id, c->title(), c->fields(),
      Json{{"watched", c->watched()}, {"isSeries", c->series()}, {"playable", c->playable()}}));
  emit rebuilt();
}

// Can be called repeatedly with the same value: the layer is made once and retired once. Clearing
// the pointer matters, since resizeEvent takes a non-null loading_ to mean that there is no layout
// to adjust yet.
void MediaDetailPage::showLoading(bool shown) {
  if (!shown) {
    if (loading_) retireWidget(loading_);
    loading_ = nullptr;
    return;
  }
  if (!loading_) {
    loading_ = new MediaDetailLoading(this);
    loading_->show();
  }
  // The back button above it stays usable.
  if (!back_ && !AppExperience::isTelevision(this)) buildDesktopButtons();
  placeLayers();
}

void MediaDetailPage::readArtwork(bool full) {
  const int revision = controller()->revisions().item;
  // Artwork is looked up again only when the item revision moved or the rebuild is full, which
  // spares the metadata queries on progress or busy changes.
  if (!full && artRevision_ == revision) return;
  artRevision_ = revision;
  const QString id = controller()->item().id;
  MetadataRepository& metadata = metadataStore();
  header_ = metadata.selectedArtwork(id, QStringLiteral("backdrop"));
  // The thumbnail stands in for a missing backdrop. The poster is never the hero; it serves only
  // as a fallback for the wash and for the cover of the file view.
  if (!header_) header_ = metadata.selectedArtwork(id, QStringLiteral("thumbnail"));
  poster_ = metadata.selectedArtwork(id, QStringLiteral("poster"));

  // The wash and the hero stay while their picture does, so a rebuild does not reload them.
  const std::optional<ArtworkDescriptor> washArt = header_ ? header_ : poster_;
  const QString washKey = washArt && artwork_ ? artwork_->cacheKey(*washArt) : QString();
  // The wash is made even without a picture, so the first pass creates it with an empty key. Later
  // it is replaced only when the key changes.
  if (!wash_ || washKey != washKey_) {
    if (wash_) retireWidget(wash_);
    wash_ = new DetailWash(artwork_, washArt, this);
    wash_->setObjectName(QStringLiteral("media-detail-wash"));
    washKey_ = washKey;
    wash_->show();
  }
  const QString heroKey = header_ && artwork_ ? artwork_->cacheKey(*header_) : QString();
  // Presence is compared as well as the key: without an artwork service both keys are empty, and a
  // header picture that came or went would otherwise go unnoticed.
  if (bool(hero_) != bool(header_) || heroKey != heroKey_) {
    if (hero_) retireWidget(hero_);
    hero_ = nullptr;
    heroKey_ = heroKey;
    if (header_) {
      hero_ = new DetailHero(artwork_, *header_, this);
      hero_->setObjectName(QStringLiteral("media-detail-hero"));
      hero_->show();
    }
  }
}

void MediaDetailPage::buildDesktop(bool full) {
  MediaDetailController* c = controller();
  const MediaDetailController::Revisions& r = c->revisions();
  // Has to come first: the header height below depends on whether a header picture was found, and
  // the file view takes its cover from the same fields.
  readArtwork(full);
  wide_ = MediaDetailLayout::isWide(width());
  headerHeight_ = MediaDetailLayout::headerHeight(width(), height(), bool(header_));

  // 1 is the single file view, 2 the list with information block and sections. A change between
  // them forces the new content to be built whole.
  const int shape = c->usesFileDetails() ? 1 : 2;
  const bool newShape = full || shape != contentShape_ || !content_;
  if (shape == 1) {
    const PartKey key{r.item, r.items, r.progress, r.busy, r.scope, wide_, 0, 0};
    if (newShape || contentKey_ != key) {
      if (content_) retireWidget(content_);
      // These three point into the content just retired. Cleared, they keep resizeEvent from
      // resizing an old block and buildList from reading an old scroll position.
      scroll_ = nullptr;
      infoBlock_ = nullptr;
      sectionColumn_ = nullptr;
      content_ = buildFileDetails(c->title(), header_ ? header_ : poster_);
      content_->show();
      contentKey_ = key;
    }
  } else {
    // The key belongs to the file view only; the list keeps one key for its information block and
    // one for each section.
    contentKey_.reset();
    buildList(newShape);
  }
  contentShape_ = shape;
  buildDesktopButtons();
  placeLayers();
}

// The information block and the sections of the metadata layout, each built again only when
// what it shows moved.
void MediaDetailPage::buildList(bool full) {
  MediaDetailController* c = controller();
  const MediaDetailController::Revisions& r = c->revisions();
  int scrollValue = 0;
  if (full) {
    // Read before the old scroll area is retired, so that a full rebuild can return to the same
    // place. Coming from the file view there is none, and the list starts at the top.
    scrollValue = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
    if (content_) retireWidget(content_);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("media-detail-list"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 52);
    column->setSpacing(0);
    infoBlock_ = new QWidget(body);
    infoBlock_->setObjectName(QStringLiteral("media-detail-info"));
    auto* info = new QVBoxLayout(infoBlock_);
    const int left = wide_ ? 30 : 24;
    info->setContentsMargins(left, 72, left, 0);
    // The stretch takes the spare height above the information, which keeps it at the lower end of
    // the block.
    info->addStretch(1);
    column->addWidget(infoBlock_);
    column->addSpacing(52);
    sectionColumn_ = new QWidget(body);
    sectionColumn_->setObjectName(QStringLiteral("detail-sections"));
    auto* sections = new QVBoxLayout(sectionColumn_);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(36);
    column->addWidget(sectionColumn_);
    column->addStretch(1);
    scroll_->setWidget(body);
    content_ = scroll_;
    content_->show();
    // The old information and section widgets sat inside the retired content. Forgetting them,
    // their keys and their built marks makes the code below create each one anew and keeps it from
    // retiring them a second time.
    info_ = nullptr;
    infoKey_.reset();
    sections_ = {};
  }
  const OrderedJson& fields = c->fields();
  const QString title = c->title();

  // Includes wide_, so crossing the width limit replaces the information block even when no
  // revision moved.
  const PartKey infoKey{r.item, r.items, r.progress, r.season, r.busy, r.scope, wide_, 0};
  if (infoKey_ != infoKey) {
    infoKey_ = infoKey;
    auto* info = static_cast<QVBoxLayout*>(infoBlock_->layout());
    const int left = wide_ ? 30 : 24;
    info->setContentsMargins(left, 72, left, 0);
    if (info_) {
      info->removeWidget(info_);
      retireWidget(info_);
    }
    info_ = buildInfo(title, fields, infoBlock_);
    // Full width: a left alignment would measure the overview at the layout's width and then
    // lay it out narrower, cutting its last line.
    info->addWidget(info_, 0, Qt::AlignBottom);
    info_->show();
  }
  // Kept outside the key, because the header height can change without new data. A header of 420
  // gives a block of at least 378.
  infoBlock_->setMinimumHeight(std::max(0, headerHeight_ - 42));

  DetailSections builder(*this, this);
  const bool series = c->series();
  // One key per slot, naming just the revisions that section depends on, so a progress change
  // leaves cast and genres alone. The leading 1 or 2 keeps a series key from ever equalling a
  // collection key in slot 0.
  const std::array<PartKey, kSectionSlots> keys{{
      series ? PartKey{1, r.items, r.progress, r.season, r.busy, r.scope, 0, 0}
             : PartKey{2, r.items, r.item, r.scope, 0, 0, 0, 0},
      PartKey{r.items, r.progress, r.busy, r.scope, 0, 0, 0, 0},
      PartKey{r.item, r.scope, 0, 0, 0, 0, 0, 0},
      PartKey{r.item, r.scope, 0, 0, 0, 0, 0, 0},
  }};
  for (int slot = 0; slot < kSectionSlots; ++slot) {
    Section& section = sections_[size_t(slot)];
    // The built mark is needed beside the key: a section may come out as no widget at all, and
    // that result also counts until its key moves.
    if (section.built && section.key == keys[size_t(slot)]) continue;
    section.key = keys[size_t(slot)];
    section.built = true;
    QWidget* made = nullptr;
    switch (slot) {
      case 0:
        made = series ? builder.episodeSection() : builder.collectionSection();
        break;
      case 1:
        made = builder.extrasSection();
        break;
      case 2:
        made = builder.castSection(fields);
        break;
      default:
        made = builder.genreSection(fields);
        break;
    }
    placeSection(slot, made);
  }
  if (full) {
    // The new body needs its size before the scroll bar has a range; set earlier, the old position
    // would be cut to the range of an unsized body.
    scroll_->widget()->adjustSize();
    scroll_->verticalScrollBar()->setValue(scrollValue);
  }
}

// Puts a section's widget in its slot and retires the one before. A null widget leaves the slot
// empty.
void MediaDetailPage::placeSection(int slot, QWidget* made) {
  Section& section = sections_[size_t(slot)];
  auto* layout = static_cast<QVBoxLayout*>(sectionColumn_->layout());
  if (section.widget) {
    layout->removeWidget(section.widget);
    retireWidget(section.widget);
  }
  section.widget = made;
  if (!made) return;
  // The layout holds no place for empty slots, so the position is the number of filled slots
  // before this one. With slots 0 and 2 filled and 1 empty, slot 3 goes in at index 2.
  int index = 0;
  for (int i = 0; i < slot; ++i) {
    if (sections_[size_t(i)].widget) ++index;
  }
  made->setParent(sectionColumn_);
  layout->insertWidget(index, made);
  // Headers take their title style from the theme: give it to them now they sit under the page.
  broadcastTheme(made);
  made->show();
}

// Brings the veil and the round buttons in line with the current state: what is missing is
// created, what no longer applies is retired, the rest stays. It sets no positions, so placeLayers
// has to follow.
void MediaDetailPage::buildDesktopButtons() {
  MediaDetailController* c = controller();
  // The veil and the buttons above it.
  if (!veil_) veil_ = new MediaOpeningVeil(this);
  // The veil lies over the content and shows exactly while the controller is busy.
  veil_->setVisible(c->busy());
  if (!back_) {
    back_ = new CircleButton(
        DetailIcon::ChevronLeft, AppLocalizations::of(this).backButtonTooltip(),
        [this] {
          // Both tests are made at click time, since the button stays while the navigation around
          // the page may change.
          if (AppNavigator* nav = AppNavigator::of(this); nav && nav->canPopPage(this))
            nav->maybePop();
        },
        20, this);
    back_->setObjectName(QStringLiteral("media-back"));
    back_->show();
  }
  AssistantAction* assistant = AssistantAction::maybeOf(this);
  if (assistant && !assistant_) {
    // Held weakly, because the button can still be clicked after the action object is gone.
    QPointer<AssistantAction> action(assistant);
    assistant_ = new CircleButton(
        DetailIcon::Info, assistant->label(),
        [this, action] {
          if (action) action->open(this);
        },
        18, this);
    assistant_->setObjectName(QStringLiteral("media-assistant"));
    assistant_->show();
  } else if (!assistant && assistant_) {
    retireWidget(assistant_);
    assistant_ = nullptr;
  }
  const bool tools = developerTools();
  if (tools && !metadata_) {
    metadata_ = new CircleButton(
        DetailIcon::Pencil, mediaDetailPageText(this, MediaDetailPageText::Metadata),
        [this] { openMetadata(); }, 18, this);
    metadata_->setObjectName(QStringLiteral("media-metadata"));
    metadata_->show();
  } else if (!tools && metadata_) {
    retireWidget(metadata_);
    metadata_ = nullptr;
  }
  // Needs the developer tools and an item the controller calls debuggable, so this button can go
  // while the metadata button stays.
  const bool debuggable = tools && c->debuggable();
  if (debuggable && !debug_) {
    debug_ = new CircleButton(
        DetailIcon::Subtitles, mediaDetailPageText(this, MediaDetailPageText::AudioSubtitleDebug),
        [this] { detach(openAudioSubtitleDebug(), QStringLiteral("detail debug page")); }, 18,
        this);
    debug_->setObjectName(QStringLiteral("media-audio-subtitle-debug"));
    debug_->show();
  } else if (!debuggable && debug_) {
    retireWidget(debug_);
    debug_ = nullptr;
  }
}

// Sets the geometry and stacking of the layers that exist and creates nothing, so it can run after
// any build and on each resize. Once there is a television view, that view alone fills the page.
void MediaDetailPage::placeLayers() {
  const QRect all = rect();
  if (tv_) {
    tv_->setGeometry(all);
    return;
  }
  if (wash_) wash_->setGeometry(all);
  if (hero_) hero_->setGeometry(0, 0, width(), headerHeight_);
  if (content_) content_->setGeometry(all);
  if (loading_) loading_->setGeometry(all);
  if (veil_) veil_->setGeometry(all);
  // Stacking: wash, hero, content, veil, then the buttons.
  if (wash_) wash_->lower();
  // Without content yet, the hero goes under the veil instead.
  if (hero_) hero_->stackUnder(content_ ? content_ : static_cast<QWidget*>(veil_));
  // Each raise() puts its widget on top of those before it, so the order of these calls is the
  // stacking order; the buttons come last to stay clickable above the veil.
  if (loading_) loading_->raise();
  if (veil_) veil_->raise();
  constexpr int kButton = 36;
  if (back_) {
    back_->setGeometry(12, 14, kButton, kButton);
    back_->raise();
  }
  // The buttons on the right are placed from the edge inwards, 44 apart: 36 wide and an 8 gap. At
  // width 1000 they start at 952, 908 and 864. The position moves on only after a button was
  // placed, so a missing one leaves no hole.
  int right = width() - 12 - kButton;
  if (assistant_) {
    assistant_->setGeometry(right, 14, kButton, kButton);
    assistant_->raise();
    right -= 44;
  }
  if (metadata_) {
    metadata_->setGeometry(right, 14, kButton, kButton);
    metadata_->raise();
    right -= 44;
  }
  if (debug_) {
    debug_->setGeometry(right, 14, kButton, kButton);
    debug_->raise();
  }
}

void MediaDetailPage::resizeEvent(QResizeEvent* event) {
  PageContextScope::resizeEvent(event);
  // The television view and the loading layer simply fill the page; the width rules below do not
  // concern them.
  if (tv_ || loading_) {
    placeLayers();
    return;
  }
  const bool wide = MediaDetailLayout::isWide(width());
  const int header = MediaDetailLayout::headerHeight(width(), height(), hero_ != nullptr);
  // Crossing the limit needs other widgets, so a rebuild is queued. It need not be full, as wide_
  // is part of the keys of the parts that differ.
  if (wide != wide_) {
    wide_ = wide;
    headerHeight_ = header;
    scheduleRebuild();
  } else if (header != headerHeight_) {
    // On the same side of the limit only the block's minimum height follows, so dragging a window
    // edge does not rebuild anything.
    headerHeight_ = header;
    if (infoBlock_) infoBlock_->setMinimumHeight(std::max(0, headerHeight_ - 42));
  }
  placeLayers();
}

// The block comes from DetailSections and is put under the given parent here; wide_ must already
// be up to date, as it picks the variant.
QWidget* MediaDetailPage::buildInfo(const QString& title, const OrderedJson& fields,
                                    QWidget* parent) {
  DetailSections sections(*this, this);
  QWidget* block = wide_ ? sections.wideInfo(title, fields) : sections.narrowInfo(title, fields);
  block->setParent(parent);
  return block;
}

QList<QWidget*> MediaDetailPage::buildSections(const OrderedJson& fields, QWidget* parent) {
  DetailSections sections(*this, this);
  QWidget* column = sections.sections(fields);
  if (!column) return {};
  column->setParent(parent);
  return {column};
}

QWidget* MediaDetailPage::buildFileDetails(const QString& title,
                                           const std::optional<ArtworkDescriptor>& cover) {
  return new FileDetailsView(*this, title, cover, wide_, 0, this);
}

// ---- actions -----------------------------------------------------------------------------------

QString MediaDetailPage::versionLabel(const MediaVersion& version) const {
  // The callback is optional; without it the label is the size alone, or empty if that is missing
  // too.
  return mediaVersionLabel(version, versionLabel_ ? versionLabel_(version) : QString());
}

QCoro::Task<void> MediaDetailPage::play(MediaVersion version) {
  QPointer<MediaDetailPage> self(this);
  if (!play_) co_return;
  PlayCallback callback = play_;
  // The lambda only returns the callback's task and is no coroutine itself, so its captures are
  // needed just while it is called. It copies them, and a page gone by then reaches the callback
  // as null.
  auto action = [callback, self, version]() -> QCoro::Task<void> {
    return callback(self.data(), version);
  };
  auto running = controller()->play(action);
  co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
}

// For callers that cannot wait, such as click handlers: the coroutine runs detached, under a name
// for its context.
void MediaDetailPage::playVersion(const MediaVersion& version) {
  detach(play(version), QStringLiteral("detail play"));
}

void MediaDetailPage::playMedia(const QString& mediaId) {
  detach(playMediaAsync(mediaId), QStringLiteral("detail play media"));
}

QCoro::Task<void> MediaDetailPage::playMediaAsync(QString mediaId) {
  QPointer<MediaDetailPage> self(this);
  const QList<MediaVersion> versions = controller()->versions(mediaId);
  // No version means nothing happens, a single one plays without a question, and several lead
  // through the chooser.
  if (versions.isEmpty()) co_return;
  if (versions.size() == 1) {
    auto playing = play(versions.front());
    co_await std::move(playing);  // g++ 12: see docs/ARCHITECTURE.md
    co_return;
  }
  auto playing = chooseAndPlay(mediaId);
  co_await std::move(playing);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> MediaDetailPage::chooseAndPlay(QString mediaId) {
  QPointer<MediaDetailPage> self(this);
  auto choosing = chooseVersion(mediaId);
  const std::optional<MediaVersion> chosen = co_await std::move(choosing);
  // The dialog may have been dismissed, or the page may have gone while it was open; either way
  // nothing is played.
  if (!self || !self->shown() || !chosen) co_return;
  auto playing = self->play(*chosen);
  co_await std::move(playing);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<std::optional<MediaVersion>> MediaDetailPage::chooseVersion(QString mediaId) {
  QPointer<MediaDetailPage> self(this);
  const QList<MediaVersion> versions = controller()->versions(mediaId);
  // The label function holds the page weakly and gives an empty text once it is gone.
  auto label = [self](const MediaVersion& v) { return self ? self->versionLabel(v) : QString(); };
  std::function<QString(const MediaVersion&)> labelFn = label;
  auto choosing = chooseMediaVersion(this, versions, labelFn, AppExperience::isTelevision(this));
  std::optional<MediaVersion> chosen = co_await std::move(choosing);
  // A choice made after the page went away is dropped, so callers get the same empty result as for
  // a dismissed dialog.
  if (!self || !self->shown()) chosen.reset();
  co_return chosen;
}

QCoro::Task<std::optional<MediaItem>> MediaDetailPage::pickEpisode() {
  QPointer<MediaDetailPage> self(this);
  // The controller's groups are copied into the dialog's own type. If they hold no episode,
  // pickMediaEpisode returns none without opening a dialog.
  QList<MediaEpisodeGroup> groups;
  for (const MediaDetailController::EpisodeGroup& g : controller()->playableEpisodes())
    groups << MediaEpisodeGroup{g.season, g.episodes};
  auto picking = pickMediaEpisode(this, groups);
  std::optional<MediaItem> picked = co_await std::move(picking);
  if (!self || !self->shown()) picked.reset();
  co_return picked;
}

void MediaDetailPage::openMetadata() {
  AppNavigator* nav = AppNavigator::of(this);
  if (!nav) return;
  QWidget* editor = detailMetadataEditorFactory()(library_, sources_, controller()->item().id);
  if (!editor) return;
  QPointer<MediaDetailPage> self(this);
  // Closing the editor destroys it, which serves as the signal to read the page again. The rebuild
  // is full so that artwork and texts are renewed whether or not a revision moved.
  connect(editor, &QObject::destroyed, this, [self] {
    if (self && self->shown()) self->scheduleRebuild(true);
  });
  nav->push(editor, QStringLiteral("MetadataPage"));
}

// Finds what a further page should work on: for a series the user picks an episode first, an
// episode stands for itself, and another item leaves the episode empty. The result is none as soon
// as a step is dismissed, finds no version or outlives the page.
QCoro::Task<std::optional<MediaDetailPage::VersionTarget>> MediaDetailPage::chooseVersionTarget() {
  QPointer<MediaDetailPage> self(this);
  std::optional<VersionTarget> none;
  MediaItem target = controller()->item();
  std::optional<MediaItem> episode;
  if (controller()->series()) {
    auto picking = pickEpisode();
    episode = co_await std::move(picking);
    if (!self || !self->shown() || !episode) co_return none;
    target = *episode;
  } else if (target.isEpisode()) {
    episode = target;
  }
  const QList<MediaVersion> versions = self->controller()->versions(target.id);
  if (versions.isEmpty()) co_return none;
  // With one version this is already the answer; the chooser opens only for two or more, and its
  // result may be empty.
  std::optional<MediaVersion> version = versions.front();
  if (versions.size() > 1) {
    auto choosing = self->chooseVersion(target.id);
    version = co_await std::move(choosing);
  }
  if (!self || !self->shown() || !version) co_return none;
  std::optional<VersionTarget> chosen = VersionTarget{episode, *version};
  co_return chosen;
}

QCoro::Task<void> MediaDetailPage::openAudioSubtitleDebug() {
  QPointer<MediaDetailPage> self(this);
  // Tested before any dialog opens, so no second action starts while the controller is busy.
  if (busy()) co_return;
  auto choosing = chooseVersionTarget();
  const std::optional<VersionTarget> chosen = co_await std::move(choosing);
  if (!self || !chosen) co_return;
  const std::optional<MediaItem> episode = chosen->episode;
  const std::optional<MediaVersion> version = chosen->version;
  std::optional<QString> episodeLabel;
  // Joins the parts that exist: season 1, episode 3 and the title "Pilot" give "Season 1 · Episode
  // 3 · Pilot" in English. Season 0 is shown when it is set, while an episode number has to be
  // above 0.
  if (episode) {
    QStringList parts;
    const QString locale = AppLocalizations::of(self).localeName();
    if (episode->season)
      parts << mediaDetailPageText(MediaDetailPageText::SeasonN, locale)
                   .replace(QStringLiteral("{n}"), QString::number(*episode->season));
    if (episode->episode && *episode->episode > 0)
      parts << mediaDetailPageText(MediaDetailPageText::EpisodeN, locale)
                   .replace(QStringLiteral("{n}"), QString::number(*episode->episode));
    if (!episode->title.isEmpty()) parts << episode->title;
    episodeLabel = parts.join(QStringLiteral(" · "));
  }
  const QString resourceLabel = self->versionLabel_ ? self->versionLabel_(*version) : QString();
  AudioSubtitleTarget debugTarget{version->ref, self->controller()->title(), version->name,
                                  episodeLabel,
                                  version->name + QStringLiteral(" · ") + resourceLabel};
  AppNavigator* nav = AppNavigator::of(self);
  if (!nav) co_return;
  QWidget* page = detailAudioSubtitleDebugFactory()(std::move(debugTarget));
  if (page) nav->push(page, QString::fromLatin1(AudioSubtitleDebugPage::kRouteName));
}

QWidget* MediaDetailPage::createWatchHistoryButton(QWidget* parent) {
  // Callers get null while sync is off and have to leave the button out; the constructor's
  // connection rebuilds the page when that changes.
  if (!space_->enabled()) return nullptr;
  const QString text = mediaDetailPageText(this, MediaDetailPageText::WatchHistory);
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(18, 0, 22, 0);
  row->setSpacing(8);
  row->addWidget(new DetailIconView(DetailIcon::History, 20));
  auto* label = new DetailSectionText(text, 15, 600, DetailTextRole::Text);
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(label);
  // Stays empty while the controller is busy, so the button is then made without an action.
  GlassButton::Action open;
  if (!busy()) open = [this] { detach(openSyncHistory(), QStringLiteral("detail watch history")); };
  auto* button = new GlassButton(open, content, 44, 0, {}, text, parent);
  button->setObjectName(QStringLiteral("detail-watch-history"));
  return button;
}

QCoro::Task<void> MediaDetailPage::openSyncHistory() {
  QPointer<MediaDetailPage> self(this);
  if (busy()) co_return;
  auto choosing = chooseVersionTarget();
  const std::optional<VersionTarget> chosen = co_await std::move(choosing);
  if (!self || !chosen) co_return;
  const std::optional<MediaVersion> version = chosen->version;
  // A shared copy keeps the model alive through the waits below, even if the page that owns the
  // other reference is destroyed.
  std::shared_ptr<SpaceModel> space = self->space_;
  std::optional<OrderedJson> binding = space->resourceBinding(version->id);
  std::optional<QString> failure;
  // The version may simply not be known to the space yet, so one sync cycle is run and the lookup
  // repeated before giving up.
  if (!binding) {
    QCoro::Task<void> cycle = space->refresh();
    try {
      co_await std::move(cycle);
    } catch (...) {
      // Kept rather than reported at once: the binding may be found in spite of the error, and
      // then there is nothing to tell the user.
      failure = SpaceModel::failureCode(std::current_exception());
    }
    if (!self || !self->shown()) co_return;
    binding = space->resourceBinding(version->id);
  }
  if (!binding) {
    // The engine's code of its last cycle, else that of the cycle just run.
    const AccountSyncService* engine = space->sync();
    if (engine && engine->lastFailure()) failure = engine->lastFailure();
    // A failure code is shown as an error. Without one the cycle went through and the version just
    // has no binding, which is only information.
    if (failure)
      showAppToast(self, syncHistoryFailureText(self, *failure), FeedbackKind::Error);
    else
      showAppToast(self, syncHistoryText(self, SyncHistoryText::NotSynced), FeedbackKind::Info);
    co_return;
  }
  // Copied for the callback, which can run long after this coroutine has ended.
  const MediaVersion played = *version;
  SyncHistoryPage::AfterRestore play = [self, played](OrderedJson) {
    return playAfterRestore(self, played);
  };
  // The qualifier is needed: inside the class the bare name would find this member function
  // instead of the free one.
  cdl::openSyncHistory(self, space, *binding, {}, std::move(play));
}

void MediaDetailPage::openMedia(const MediaItem& item) {
  // A link to the item already shown is ignored, so the page is not stacked on itself. Another
  // item gets a new page on top with the same services and callbacks.
  if (item.id == controller()->item().id) return;
  AppNavigator* nav = AppNavigator::of(this);
  if (!nav) return;
  auto* page =
      new MediaDetailPage(library_, sources_, artwork_, Json(item.toRow()), play_, versionLabel_);
  nav->push(page, QString::fromLatin1(kRouteName));
}

// Makes this page the default one for MediaOpener. It has to run before the opener is asked for a
// detail page that relies on the default; each request then gives up its row and callbacks to a
// new page.
void registerMediaDetailPage() {
  MediaOpener::setDefaultDetailPageFactory([](MediaDetailRequest request) -> QWidget* {
    return new MediaDetailPage(request.library, request.sources, request.artwork,
                               std::move(request.row), std::move(request.play),
                               std::move(request.versionLabel));
  });
}

}  // namespace cdl
