/*
 * Turns what the user does into an Action, runs it through the page's own services and redraws the
 * page from the repository afterwards. startSearch and the dialog coroutines fill in the Action,
 * run holds the busy flag and turns exceptions into an error code, and perform awaits the matching
 * service call. read takes a fresh snapshot for rebuild, which replaces the content above and
 * below a lasting search row. A coroutine that has waited must check that the page still exists
 * before it touches a member. Search stays off until the TMDB plugin has been registered.
 */
#include "features/metadata/metadata_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include "capabilities/metadata/metadata_service.h"
#include "capabilities/sources/source_manager.h"
#include "features/metadata/metadata_page_parts.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "features/library/artwork/metadata_artwork.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/metadata_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

// Takes over a service that the page has released, waits for its dispose to end and then deletes
// it through the event loop. It uses nothing of the page, which is being destroyed when this
// starts. A dispose that throws a standard exception is logged, and the deletion still follows.
QCoro::Task<void> metadataDisposeService(MetadataService* service) {
  QPointer<MetadataService> guard(service);
  QCoro::Task<void> disposing = service->dispose();
  try {
    co_await std::move(disposing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Disposing the editor's metadata service failed:"
                         << currentExceptionText();
  }
  if (guard) guard->deleteLater();
}

}  // namespace
// The base class is initialised before the members, so mediaId is copied into the page context
// before it is moved into mediaId_. In the body the services and the search inputs must exist
// before the first rebuild, because read asks service_ for the evidence and rebuild enables the
// inputs.
MetadataPage::MetadataPage(LibraryService* library, SourceManager* sources, QString mediaId,
                           MetadataPageOptions options, QWidget* parent)
    : AppPage([](const QWidget* w) { return metadataPageText(w, MP::Title); }, new QScrollArea,
              PageContextData{QStringLiteral("metadata_editor"), std::nullopt,
                              OrderedJson{{"media_id", mediaId.toStdString()}},
                              OrderedJson::object()},
              {}, true, parent),
      library_(library),
      sources_(sources),
      mediaId_(std::move(mediaId)),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("MetadataPage"));
  // 1. The page's own metadata service (the NFO provider only, TMDB added by the set-up).
  service_ = std::make_unique<MetadataService>(library, sources);
  // 2. Its own artwork service, keeping the locked selections' images.
  ArtworkServiceOptions artworkOptions;
  // The callback is kept by the artwork service and may be called after the library has gone, so
  // it holds a guarded pointer and then answers with an empty list.
  QPointer<LibraryService> guard(library);
  artworkOptions.retainedArtwork = [guard]() -> QList<ArtworkDescriptor> {
    if (!guard) return {};
    return guard->repository().metadata().retainedArtwork();
  };
  if (library) artworkOptions.retainedLibraryPath = library->repository().databasePath();
  artworkOptions.imageHost = QString::fromLatin1(kTmdbImageHostName);
  artworkOptions.cacheParent = options_.artworkCacheParent;
  artwork_ = std::make_unique<ArtworkService>(sources, artworkOptions);

  // The cast relies on the base constructor having been given a QScrollArea as the page's body.
  auto* scroll = static_cast<QScrollArea*>(body());
  scroll->setObjectName(QStringLiteral("metadata-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QWidget;
  auto* centring = new QHBoxLayout(outer);
  centring->setContentsMargins(16, 8, 16, 24);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("metadata-content"));
  holder->setMaximumWidth(800);
  centring->addStretch(0);
  // The holder alone has a stretch factor, so it takes the width up to its maximum and the outer
  // stretches share what is left. With 1000 pixels between the margins, about 100 stay free on
  // each side.
  centring->addWidget(holder, 1);
  centring->addStretch(0);
  column_ = new QVBoxLayout(holder);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(12);
  scroll->setWidget(outer);
  // setWidget turns auto-fill on: the page's background must show through.
  outer->setAutoFillBackground(false);

  // The search row lives across rebuilds, so typing is never interrupted.
  searchRow_ = new QWidget;
  searchRow_->setObjectName(QStringLiteral("metadata-search-row"));
  auto* row = new FlowLayout(searchRow_, 8, 8);
  // Makes one search field. The label serves as placeholder and as accessible name, so a language
  // switch has to set both again.
  auto input = [this, row](const QString& label, const QString& key, int width) {
    auto* edit = new QLineEdit;
    edit->setObjectName(key);
    edit->setPlaceholderText(label);
    edit->setAccessibleName(label);
    edit->setMinimumWidth(width);
    edit->setMinimumHeight(40);
    row->addWidget(edit);
    return edit;
  };
  titleInput_ = input(pageText(this, MP::TitleOrName), QStringLiteral("metadata-title-input"), 260);
  yearInput_ = input(pageText(this, MP::YearOptional), QStringLiteral("metadata-year-input"), 130);
  tmdbIdInput_ =
      input(pageText(this, MP::TmdbIdOptional), QStringLiteral("metadata-tmdb-id-input"), 150);
  kindChoice_ = new QComboBox;
  kindChoice_->setObjectName(QStringLiteral("metadata-kind"));
  kindChoice_->setAccessibleName(pageText(this, MP::Movies) + QStringLiteral(" / ") +
                                 pageText(this, MP::Series));
  // Each item carries its MediaKind as data, so the handler below does not depend on positions.
  // Other code does: index 0 is selected for movies, and the language switch renames the items by
  // index.
  kindChoice_->addItem(pageText(this, MP::Movies), int(MediaKind::movie));
  kindChoice_->addItem(pageText(this, MP::Series), int(MediaKind::series));
  kindChoice_->setMinimumHeight(40);
  row->addWidget(kindChoice_);
  // activated is emitted for a choice by the user only, so the setCurrentIndex call further down
  // does not come back through this handler.
  connect(kindChoice_, &QComboBox::activated, this,
          [this](int index) { kind_ = MediaKind(kindChoice_->itemData(index).toInt()); });
  auto* search = metadataButton(pageText(this, MP::SearchTmdb), QStringLiteral("metadata-search"),
                                AppButtonVariant::Primary);
  row->addWidget(search);
  connect(search, &QAbstractButton::clicked, this, [this] { startSearch(); });
  // The Return key works while the button is still disabled for want of TMDB, so startSearch tests
  // that state itself.
  connect(tmdbIdInput_, &QLineEdit::returnPressed, this, [this] { startSearch(); });
  connect(titleInput_, &QLineEdit::returnPressed, this, [this] { startSearch(); });

  // 3. The inputs start from the name evidence.
  try {
    // If this throws, the inputs stay empty and the kind stays at its default, movie; the page
    // opens all the same.
    const MediaNameEvidence evidence = service_->evidence(mediaId_);
    evidenceKind_ = evidence.kind;
    titleInput_->setText(evidence.title);
    if (evidence.year) yearInput_->setText(QString::number(*evidence.year));
    // The choice offers two kinds only, so evidence of any kind other than movie searches as a
    // series. evidenceKind_ keeps the kind as it was found.
    kind_ = evidence.kind == MediaKind::movie ? MediaKind::movie : MediaKind::series;
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the name evidence failed:" << currentExceptionText();
  }
  kindChoice_->setCurrentIndex(kind_ == MediaKind::movie ? 0 : 1);
  // 4. The current job is the media's latest.
  followLatestJob();
  // 5. Every library change rebuilds; while idle the current job follows the latest.
  if (library_) {
    connect(library_, &LibraryService::changed, this, [this] {
      if (disposed_) return;
      // During an action the current job is left alone, so a change signal cannot switch it
      // halfway; run looks up the latest job when the action ends.
      if (!busy_) followLatestJob();
      scheduleRebuild();
    });
  }
  rebuild();
  // The search row keeps its inputs across a switch; the rest is rebuilt in the new language.
  followLanguage(this, [this, search] {
    const std::pair<QLineEdit*, MP> inputs[] = {{titleInput_, MP::TitleOrName},
                                                {yearInput_, MP::YearOptional},
                                                {tmdbIdInput_, MP::TmdbIdOptional}};
    for (const auto& [edit, label] : inputs) {
      edit->setPlaceholderText(pageText(this, label));
      edit->setAccessibleName(pageText(this, label));
    }
    // The items are renamed in place, which keeps the selection and the kind stored with each
    // item.
    kindChoice_->setItemText(0, pageText(this, MP::Movies));
    kindChoice_->setItemText(1, pageText(this, MP::Series));
    kindChoice_->setAccessibleName(pageText(this, MP::Movies) + QStringLiteral(" / ") +
                                   pageText(this, MP::Series));
    search->setText(pageText(this, MP::SearchTmdb));
    search->setAccessibleName(search->text());
    rebuild();
  });
  // 6. TMDB, without waiting.
  detach(initialize(), QStringLiteral("metadata editor TMDB set-up"));
}

MetadataPage::~MetadataPage() {
  // Set before the teardown below, so that a rebuild, a change signal or a resumed action that
  // arrives meanwhile returns early.
  disposed_ = true;
  if (library_) disconnect(library_, nullptr, this, nullptr);
  // Running jobs of this page end as cancelled; the services go once they have let go.
  if (service_) {
    service_->cancelActive();
    // Ownership moves to the coroutine because disposing can outlast the page; left in the
    // unique_ptr, the service would be deleted with the members.
    detach(metadataDisposeService(service_.release()), QStringLiteral("metadata editor close"));
  }
  if (artwork_) {
    artwork_->dispose();
    // Child widgets are destroyed after this body, by the base class, and a view that holds an
    // artwork lease gives it back only then. The delayed deletion keeps the service in existence
    // until control returns to the event loop.
    artwork_.release()->deleteLater();
  }
}

// Points jobId_ at the newest job of the media, or at none when there is no job or the read fails.
// Without a library the present id is kept.
void MetadataPage::followLatestJob() {
  if (!library_) return;
  try {
    const std::optional<MetadataJob> latest = library_->repository().metadata().latestJob(mediaId_);
    jobId_ = latest ? std::optional<QString>(latest->id) : std::nullopt;
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the latest metadata job failed:" << currentExceptionText();
    jobId_.reset();
  }
}

// With a library there are three outcomes. A failed read or set-up stores authRequired, settings
// without TMDB leave search off and show no error, and success registers the plugin and turns
// search on. Each of them ends with setUpDone_, a rebuild and the initialized signal.
QCoro::Task<void> MetadataPage::initialize() {
  QPointer<MetadataPage> self(this);
  LibraryService* library = library_;
  if (!library) {
    setUpDone_ = true;
    co_return;
  }
  TmdbSettingReader reader = [library](const QString& key, const QString& fallback) {
    return library->repository().metadata().setting(key, fallback);
  };
  TmdbSettingWriter writer = [library](const QString& key, const QString& value) {
    library->repository().metadata().setSetting(key, value);
  };
  bool failed = false;
  TmdbConfig config;
  QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(reader, writer, options_.secure);
  try {
    config = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    failed = true;
    CDL_WARN("metadata") << "Reading the TMDB settings failed:" << currentExceptionText();
  }
  // The page may have closed while the settings were read. config and failed live in the
  // coroutine's own frame, so they are usable either way, but the members are not.
  if (!self || self->disposed_) co_return;
  if (!failed && config.configured()) {
    try {
      std::shared_ptr<TmdbTransport> transport =
          TmdbTransport::create(config, self->options_.transport);
      auto plugin = std::make_shared<TmdbMetadataPlugin>(TmdbTransport::getter(transport),
                                                         TmdbTransport::closer(transport));
      self->service_->registry().registerCapability(QStringLiteral("tmdb"), plugin);
      // Set only after the registration has returned, so an exception on the way leaves search
      // disabled.
      self->tmdbReady_ = true;
    } catch (const std::exception&) {
      failed = true;
      CDL_WARN("metadata") << "Setting up TMDB failed:" << currentExceptionText();
    }
  }
  if (failed) self->errorCode_ = QStringLiteral("authRequired");
  self->setUpDone_ = true;
  self->rebuild();
  emit self->initialized();
}

// Copies the inputs into the Action, so later typing cannot alter a search under way. The texts
// are not checked here: perform parses the year, and a bad one comes back through run as an error
// code.
void MetadataPage::startSearch() {
  if (busy_ || !tmdbReady_) return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::search;
  action->kind = kind_;
  action->text = titleInput_->text();
  action->yearText = yearInput_->text();
  action->providerText = tmdbIdInput_->text();
  detach(run(action), QStringLiteral("metadata search"));
}

// The common path of the page's actions. busy_ is set before the first wait, so a second call in
// the meantime returns without doing anything, and the first rebuild shows the busy state with the
// old error removed. The Action is shared so that it lives as long as the coroutines that use it.
QCoro::Task<void> MetadataPage::run(std::shared_ptr<Action> action) {
  if (busy_ || disposed_) co_return;
  QPointer<MetadataPage> self(this);
  busy_ = true;
  errorCode_.reset();
  rebuild();
  // Kept in the frame rather than in errorCode_, because the page may be gone when the action
  // fails.
  std::optional<QString> code;
  // perform starts here, outside the try block, but what it throws is stored in the task and
  // thrown again at the co_await, where the handlers catch it.
  QCoro::Task<void> performing = perform(action);
  try {
    co_await std::move(performing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const PluginException& error) {
    code = error.code();
    CDL_WARN("metadata") << "A metadata editor action failed:" << error.code() << error.message();
  } catch (const std::exception&) {
    // A PluginException keeps its own code; any other standard exception is reported under this
    // one.
    code = QStringLiteral("invalidMetadata");
    CDL_WARN("metadata") << "A metadata editor action failed:" << currentExceptionText();
  }
  if (!self || self->disposed_) co_return;
  self->errorCode_ = code;
  // The order counts: rebuild enables the inputs according to busy_ and loads the job named by
  // jobId_, so both must be up to date before it runs.
  self->busy_ = false;
  self->followLatestJob();
  self->rebuild();
}

// Awaits the service call that belongs to the action's type and lets failures pass to run as
// exceptions. The service pointer and the media id are copied to locals first, so the cases need
// not read them from a page that may close during a wait.
QCoro::Task<void> MetadataPage::perform(std::shared_ptr<Action> action) {
  QPointer<MetadataPage> self(this);
  MetadataService* service = service_.get();
  const QString media = mediaId_;
  using Type = Action::Type;
  switch (action->type) {
    case Type::importSidecars: {
      QCoro::Task<void> importing = service->importSidecars(media);
      co_await std::move(importing);
      co_return;
    }
    case Type::refresh: {
      QCoro::Task<void> refreshing = service->refresh(media);
      co_await std::move(refreshing);
      co_return;
    }
    case Type::search: {
      std::optional<int> year;
      const QString yearText = action->yearText.trimmed();
      // Blank text means no year. " 1999 " is trimmed and gives 1999, while "19x9" throws before
      // the service is called, so no search is started.
      if (!yearText.isEmpty()) {
        bool ok = false;
        const int value = yearText.toInt(&ok);
        if (!ok)
          throw PluginException(ErrorCode::invalidInput,
                                metadataPageText(MP::InvalidYear, l10n().localeName()));
        year = value;
      }
      const QString provider = action->providerText.trimmed();
      // A blank id is passed as absent, not as an empty string.
      const std::optional<QString> providerId =
          provider.isEmpty() ? std::nullopt : std::optional<QString>(provider);
      QCoro::Task<QString> searching =
          service->search(media, action->kind, action->text, providerId, year);
      const QString jobId = co_await std::move(searching);
      // The page can close during the search, so its member is written only if it still exists.
      if (self) self->jobId_ = jobId;
      co_return;
    }
    case Type::children: {
      QCoro::Task<void> listing = service->children(action->jobId, action->ref);
      co_await std::move(listing);
      co_return;
    }
    case Type::confirm: {
      QCoro::Task<void> confirming = service->confirm(action->jobId, action->ref, true);
      co_await std::move(confirming);
      co_return;
    }
    case Type::chooseLocal: {
      QCoro::Task<void> choosing = service->chooseLocal(action->jobId, action->index);
      co_await std::move(choosing);
      co_return;
    }
    case Type::overrideField: {
      OrderedJson value;
      // The year is stored as a number and every other field as a string: "1999" becomes 1999 for
      // the year but stays text for a title. Unlike in the search, an empty year is refused here,
      // because it does not parse. Other texts are passed on untrimmed.
      if (action->field == QLatin1String("year")) {
        bool ok = false;
        const int year = action->text.trimmed().toInt(&ok);
        if (!ok)
          throw PluginException(ErrorCode::invalidInput,
                                metadataPageText(MP::InvalidYear, l10n().localeName()));
        value = year;
      } else {
        value = action->text.toStdString();
      }
      const std::optional<OrderedJson> stored = value;
      QCoro::Task<void> overriding =
          service->overrideField(media, action->field, stored, action->revision);
      co_await std::move(overriding);
      co_return;
    }
    case Type::restoreField: {
      QCoro::Task<void> restoring = service->restoreField(media, action->field);
      co_await std::move(restoring);
      co_return;
    }
    case Type::selectArtwork: {
      QCoro::Task<void> selecting = service->selectArtwork(media, action->artwork);
      co_await std::move(selecting);
      co_return;
    }
    case Type::unlockArtwork: {
      QCoro::Task<void> unlocking = service->unlockArtwork(media);
      co_await std::move(unlocking);
      co_return;
    }
    case Type::clearCache: {
      // The artwork service is owned by the page, so it is reached through the page and the action
      // does nothing when either is gone.
      if (!self || !self->artwork_) co_return;
      QCoro::Task<void> clearing = self->artwork_->clear();
      co_await std::move(clearing);
      co_return;
    }
    case Type::reset: {
      QCoro::Task<void> resetting = service->reset(media, action->revision);
      co_await std::move(resetting);
      co_return;
    }
  }
}

// Merges a burst of changes: the first call queues a zero timer and the others return until it
// fires, so five changes in one turn of the event loop cost one rebuild. The timer is bound to the
// page and does not fire after its destruction.
void MetadataPage::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the rebuild, so that a change raised during it can queue another one.
    rebuildPending_ = false;
    rebuild();
  });
}

// Gathers what the builders show into one snapshot. The repository, the job, its candidates and
// the name evidence are read in separate steps, so a failure in one leaves the others usable. A
// failure within the repository step keeps the values read before it and leaves the later ones at
// their defaults. Without a library only the locale is filled in.
MetadataPage::View MetadataPage::read() {
  View view;
  view.locale = AppLocalizations::of(this).localeName();
  if (!library_) return view;
  MetadataRepository& store = library_->repository().metadata();
  try {
    view.fields = store.fields(mediaId_);
    view.provenance = store.provenance(mediaId_);
    view.locked = store.lockedFields(mediaId_);
    view.association = store.association(mediaId_);
    view.poster = store.selectedArtwork(mediaId_, QStringLiteral("poster"));
    view.backdrop = store.selectedArtwork(mediaId_, QStringLiteral("backdrop"));
    view.artwork = store.artworkCandidates(mediaId_);
    view.posterLocked = store.artworkLocked(mediaId_, QStringLiteral("poster"));
    // A lock on any of the three roles counts here, while posterLocked is kept on its own as well.
    view.anyArtworkLocked = view.posterLocked ||
                            store.artworkLocked(mediaId_, QStringLiteral("backdrop")) ||
                            store.artworkLocked(mediaId_, QStringLiteral("thumbnail"));
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the media's metadata failed:" << currentExceptionText();
  }
  if (jobId_) {
    // A job deleted meanwhile (scraped metadata cleared elsewhere) counts as none.
    try {
      view.job = store.job(*jobId_);
    } catch (const std::exception&) {
      view.job.reset();
    }
  }
  // Candidates are offered only while the job waits for a choice; in another stage the list stays
  // empty even if the job still holds some.
  if (view.job && view.job->stage == QLatin1String("awaitingSelection") &&
      view.job->candidates.is_array()) {
    try {
      // The order of the job is kept, because confirmCandidate passes a position in this list to
      // chooseLocal.
      for (const OrderedJson& candidate : view.job->candidates)
        view.candidates << MetadataRecord::fromJson(candidate);
    } catch (const std::exception&) {
      CDL_WARN("metadata") << "A job's candidates are unreadable:" << currentExceptionText();
      // One unreadable entry empties the whole list, so a partly read list is never offered.
      view.candidates.clear();
    }
  }
  try {
    view.evidence = service_->evidence(mediaId_);
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the name evidence failed:" << currentExceptionText();
  }
  return view;
}

// Builds both new parts from a single snapshot before the old ones are taken out. The first call
// has nothing to replace and lays out the column; later calls swap the parts in place, so the
// search row is not moved and keeps its focus and text.
void MetadataPage::rebuild() {
  if (disposed_) return;
  const View view = read();
  // The search row stays between the two rebuilt parts, so typing is never interrupted.
  QWidget* oldTop = top_;
  // The members are overwritten by the new parts next, so the old ones are remembered for the
  // swap.
  QWidget* oldBottom = bottom_;
  top_ = buildTop(view);
  bottom_ = buildBottom(view);
  // The search row is not rebuilt, so its enabled state has to be set by hand each time. The
  // inputs depend on busy_ alone, and the search button also waits for TMDB.
  for (QWidget* input : QList<QWidget*>{titleInput_, yearInput_, tmdbIdInput_, kindChoice_})
    input->setEnabled(!busy_);
  if (auto* search = searchRow_->findChild<QWidget*>(QStringLiteral("metadata-search")))
    search->setEnabled(!busy_ && tmdbReady_);
  // Both parts are always set together, so testing one of them tells whether this is the first
  // call.
  if (oldTop) {
    column_->replaceWidget(oldTop, top_);
    column_->replaceWidget(oldBottom, bottom_);
    // replaceWidget takes the old widget out of the layout but leaves it a child of its parent, so
    // it has to be retired separately.
    retireWidget(oldTop);
    retireWidget(oldBottom);
    top_->show();
    bottom_->show();
  } else {
    column_->addWidget(top_);
    column_->addWidget(searchRow_);
    column_->addWidget(bottom_);
    // Takes the spare height, so a short page keeps its parts together at the top.
    column_->addStretch(1);
  }
  broadcastTheme(top_);
  broadcastTheme(bottom_);
  emit rebuilt();
}

// Asks before a candidate is linked, showing the present title beside the new one, and then hands
// the choice to run. Nothing is changed unless the user confirms.
QCoro::Task<void> MetadataPage::confirmCandidate(int index) {
  QPointer<MetadataPage> self(this);
  if (busy_) co_return;
  const View view = read();
  // The index was fixed when a card was built, and the job may have changed since. A fresh
  // snapshot with fewer candidates or no job ends the call here.
  if (index < 0 || index >= view.candidates.size() || !view.job) co_return;
  // The record and the job id are copied before the dialog opens, so a library change behind it
  // cannot make the index mean another candidate.
  const MetadataRecord candidate = view.candidates[index];
  const QString jobId = view.job->id;
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const QString current = metadataFieldText(view.fields, "title").value_or(QString());
  const QString next = metadataFieldText(candidate.fields, "title").value_or(QString());
  column->addWidget(metadataLine(current + QStringLiteral(" → ") + next, AppTextRole::P,
                                 QStringLiteral("metadata-confirm-titles")));
  column->addWidget(metadataLine(
      QStringList{candidate.ref.provider, metadataKindName(candidate.ref.kind), candidate.ref.id}
          .join(QStringLiteral(" · ")),
      AppTextRole::Muted, QStringLiteral("metadata-confirm-ref")));
  if (const auto year = metadataFieldText(candidate.fields, "year"))
    column->addWidget(
        metadataLine(*year, AppTextRole::Muted, QStringLiteral("metadata-confirm-year")));
  if (const auto overview = metadataFieldText(candidate.fields, "overview"))
    column->addWidget(
        metadataLine(*overview, AppTextRole::Small, QStringLiteral("metadata-confirm-overview")));
  column->addWidget(metadataLine(pageText(this, MP::ConfirmNote), AppTextRole::Muted,
                                 QStringLiteral("metadata-confirm-note")));
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::ConfirmMatch), int(AppButtonVariant::Primary),
       QStringLiteral("metadata-dialog-confirm")}};
  QCoro::Task<int> asking =
      showSettingsFormDialog(this, pageText(this, MP::ConfirmMatch), body, buttons, 520, 400);
  const int chosen = co_await std::move(asking);
  // The result is compared with the position of the confirming button, 1, so the order of the
  // button list matters. Any other result, Cancel included, leaves the match as it is.
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->jobId = jobId;
  // A record from a local NFO file is chosen by its place in the job, any other by its reference.
  // A provider beginning with "nfo:" at index 2 becomes chooseLocal with 2, while "tmdb" becomes
  // confirm with the candidate's ref.
  if (candidate.ref.provider.startsWith(QLatin1String("nfo:"))) {
    action->type = Action::Type::chooseLocal;
    action->index = index;
  } else {
    action->type = Action::Type::confirm;
    action->ref = candidate.ref;
  }
  // run tests busy_ again: an action may have started while the dialog was open, and this one is
  // then dropped.
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

// Edits one field in a dialog and stores the result as an override. field and label are taken by
// value because they are needed after the wait, when the caller's strings may be gone.
QCoro::Task<void> MetadataPage::editField(QString field, QString label) {
  QPointer<MetadataPage> self(this);
  if (busy_ || !library_) co_return;
  int64_t revision = 0;
  QString value;
  try {
    MetadataRepository& store = library_->repository().metadata();
    // Read together with the value, before the dialog opens, so the override carries the revision
    // of the text the user saw and not that of the moment of saving.
    revision = store.revision(mediaId_);
    value = metadataFieldText(store.fields(mediaId_), field.toStdString()).value_or(QString());
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the field to edit failed:" << currentExceptionText();
  }
  // Only one of the two is set. Both are guarded, so if the dialog's widgets are already deleted
  // the text reads as empty instead of coming from freed memory.
  QPointer<QLineEdit> line;
  QPointer<QPlainTextEdit> multi;
  QWidget* body = nullptr;
  // The overview gets an editor for several lines; the other fields get a single line.
  if (field == QLatin1String("overview")) {
    multi = new QPlainTextEdit(value);
    multi->setMinimumHeight(140);
    body = multi;
  } else {
    line = new QLineEdit(value);
    body = line;
  }
  body->setObjectName(QStringLiteral("metadata-edit-input"));
  body->setAccessibleName(label);
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::Save), int(AppButtonVariant::Primary),
       QStringLiteral("metadata-dialog-save")}};
  QCoro::Task<int> asking = showSettingsFormDialog(this, label, body, buttons);
  const int chosen = co_await std::move(asking);
  // The dialog's widgets are deleted later: read the text before anything else runs.
  const QString text = multi ? multi->toPlainText() : (line ? line->text() : QString());
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::overrideField;
  // The text is not compared with the old value, so saving it unchanged still sends an override.
  action->field = field;
  action->text = text;
  action->revision = revision;
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

// Asks before the match is reset and then runs the reset. As in editField, the revision is taken
// before the question, so it belongs to the state the user decided on.
QCoro::Task<void> MetadataPage::resetMatch() {
  QPointer<MetadataPage> self(this);
  if (busy_ || !library_) co_return;
  int64_t revision = 0;
  try {
    revision = library_->repository().metadata().revision(mediaId_);
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the metadata revision failed:" << currentExceptionText();
  }
  auto* body = metadataLine(pageText(this, MP::ResetNote), AppTextRole::Muted,
                            QStringLiteral("metadata-reset-note"));
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::ResetMatch), int(AppButtonVariant::Destructive),
       QStringLiteral("metadata-dialog-reset")}};
  QCoro::Task<int> asking =
      showSettingsFormDialog(this, pageText(this, MP::ResetMatch), body, buttons);
  const int chosen = co_await std::move(asking);
  // Only the second button goes on. The page is checked too, since it may have closed behind the
  // dialog.
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::reset;
  action->revision = revision;
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

}  // namespace cdl
