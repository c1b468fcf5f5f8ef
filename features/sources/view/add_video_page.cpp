/*
 * Builds the page for choosing where videos come from: sources offered by a connector, saved
 * connections, or a new source of some kind. A tap sets busy_, runs one flow and passes its
 * outcome to settle(), which reports success or makes the rows usable again. New and saved
 * connections go through bind(), which asks for a folder where needed, adds it to Home and starts
 * the scan. Connector sources do the same in connectorScopeStep(), which the form calls after its
 * save. The page can be deleted during an await, so its coroutines check a QPointer to it before
 * going on.
 */
#include "features/sources/view/add_video_page.h"

#include <QVBoxLayout>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "l10n/source_form_texts.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SFT = SourceFormText;

// Stands in for bind() when the page is gone by the time the form saves, so that onSaved still has
// a task to return.
QCoro::Task<bool> addVideoRefused() { co_return false; }

// Judges by the kind alone, unlike connectionNeedsFolder(), which also looks at the address. An
// smb source whose address already names a share still needs a folder here.
bool connectorNeedsFolder(SourceKind kind) {
  return kind == SourceKind::smb || kind == SourceKind::sftp || !source_kind::browsesFiles(kind);
}

// The scope step of a connector set-up, run by the form after its save.
QCoro::Task<bool> connectorScopeStep(QPointer<QWidget> context, QPointer<SourceManager> manager,
                                     QPointer<LibraryScanner> library, QString connectionId) {
  if (!context || !manager || !library) co_return false;
  // The configuration is copied out of the manager's list, so it stays usable while the picker is
  // open and the list may change.
  std::optional<SourceConfig> config;
  for (const SourceConfig& c : manager->configs())
    if (c.id == connectionId) config = c;
  if (!config) co_return false;
  QCoro::Task<std::optional<SourceEntry>> picking =
      pickScanScope(context, manager, library, *config, connectorNeedsFolder(config->kind));
  const std::optional<SourceEntry> entry = co_await std::move(picking);
  // The picker can stay open for long, so the guards are checked again along with the answer.
  // Closing it without a choice ends the step with false and adds nothing.
  if (!entry || !context || !manager || !library) co_return false;
  LibraryScanner* scanner = library;
  // Failures here leave the form open and usable; they are not reported.
  QCoro::Task<QString> adding =
      scanner->addToHomeAsync(connectionId, entry, entry->name, entry->ref.id);
  QString fileSource;
  try {
    fileSource = co_await std::move(adding);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "A Connector source was not added to Home:" << e.what();
    co_return false;
  }
  if (!manager) co_return false;
  try {
    scanner->startScan(fileSource, *manager);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "A Connector source's scan did not start:" << e.what();
    co_return false;
  }
  co_return true;
}

}  // namespace

// Turns the route's result callback into something a coroutine can await. The plain pointers are
// used before the first suspension only, so the caller need not keep them alive while the picker
// is open; the result is empty when nothing was chosen or no page could be pushed.
QCoro::Task<std::optional<SourceEntry>> pickScanScope(QWidget* context, SourceManager* manager,
                                                      LibraryScanner* library, SourceConfig config,
                                                      bool requireFolder) {
  SourceRouteArgs args;
  args.manager = manager;
  args.library = library;
  args.config = std::move(config);
  args.addToHome = true;
  args.requireFolder = requireFolder;
  // A QPromise can be moved but not copied, so a shared_ptr lets the callback and this coroutine
  // hold the same one.
  auto answer = std::make_shared<QPromise<std::optional<SourceEntry>>>();
  answer->start();
  const bool pushed =
      SourceRoutes::push(context, SourceRoutes::kScanScopePage, args, [answer](std::any result) {
        std::optional<SourceEntry> entry;
        // The pointer form of any_cast gives null on another type instead of throwing. The page
        // may thus close with a plain entry, an optional one or something else, and the last
        // leaves entry empty.
        if (const auto* chosen = std::any_cast<SourceEntry>(&result)) entry = *chosen;
        if (const auto* maybe = std::any_cast<std::optional<SourceEntry>>(&result)) entry = *maybe;
        answer->addResult(entry);
        answer->finish();
      });
  if (!pushed) {
    CDL_WARN("sources") << "No scope picker is registered";
    co_return std::nullopt;
  }
  QFuture<std::optional<SourceEntry>> waiting = answer->future();
  std::optional<SourceEntry> entry = co_await waiting;
  co_return entry;
}

// True when the connection alone does not say what to scan. Kinds that cannot browse files need a
// choice in any case; for smb and s3 the address path decides. A path of / is empty once its
// slashes are removed and needs a folder, while /media leaves media and does not.
bool connectionNeedsFolder(const SourceConfig& config) {
  if (!source_kind::browsesFiles(config.kind)) return true;
  if (config.kind != SourceKind::smb && config.kind != SourceKind::s3) return false;
  QString path = QUrl(config.address).path();
  path.remove(QLatin1Char('/'));
  return path.isEmpty();
}

AddVideoPage::AddVideoPage(SourceManager* sources, LibraryScanner* library,
                           std::function<void(bool)> onDone, SourceFormServices formServices,
                           QWidget* parent)
    : AppPage([](const QWidget* w) { return sourceFormText(w, SFT::AddVideos); },
              new SettingsListView,
              PageContextData{QStringLiteral("add_video")}, {}, true, parent),
      sources_(sources),
      library_(library),
      onDone_(std::move(onDone)),
      formServices_(std::move(formServices)) {
  setObjectName(QStringLiteral("AddVideoPage"));
  if (sources_)
    subscription_ = connect(sources_, &SourceManager::changed, this, [this] { rebuild(); });
  rebuild();
  followLanguage(this, [this] {
    // The error is stored as translated text, so a language change has to fetch it again before
    // the rows are rebuilt. An empty string means that there is no error to translate.
    if (!loadError_.isEmpty()) loadError_ = sourceFormText(this, SFT::CouldNotLoadSources);
    rebuild();
  });
  detach(load(), QStringLiteral("add videos"));
}

// Qt would drop the connection in the QObject destructor, but by then the members that rebuild()
// uses are already destroyed.
AddVideoPage::~AddVideoPage() { disconnect(subscription_); }

QCoro::Task<void> AddVideoPage::load() {
  QPointer self(this);
  if (sources_) {
    QCoro::Task<void> loading = sources_->load();
    bool failed = false;
    try {
      co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      // The handler just notes the failure, because loadError_ is a member and may be written only
      // after the check of self below.
      failed = true;
    }
    if (!self) co_return;
    if (failed) loadError_ = sourceFormText(this, SFT::CouldNotLoadSources);
  }
  // Reached without a manager and after a failed load as well, so the page leaves its progress
  // display in these cases too and still offers the kinds.
  loading_ = false;
  rebuild();
}

void AddVideoPage::finish(bool added) {
  if (finished_) return;
  // Only a success latches: after finish(false) a later finish(true) still gets through, while
  // nothing is reported after a success. A given onDone_ takes the place of closing the route, and
  // without one a false outcome has no effect.
  finished_ = added;
  if (onDone_)
    onDone_(added);
  else if (added)
    SourceRoutes::finish(this, std::any(true));
}

// Replaces the whole content from the current members instead of updating single rows, so whoever
// changes loading_, busy_ or loadError_ has to call it afterwards. While loading_ is set there is
// just the progress display.
void AddVideoPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  if (loading_) {
    auto* progress = new ContentState(QString(), true);
    progress->setObjectName(QStringLiteral("add-video-loading"));
    progress->setMinimumHeight(200);
    column->addWidget(progress);
  } else {
    QPointer<AddVideoPage> self(this);
    // While a flow runs the rows are still shown but get no onTap, so a second flow cannot be
    // started from them.
    const bool idle = !busy_;
    if (!loadError_.isEmpty()) {
      auto* error = new AppText(loadError_, AppTextRole::Small);
      error->setObjectName(QStringLiteral("add-video-error"));
      error->setWordWrap(true);
      error->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
      column->addWidget(error);
    }
    const QList<DiscoveredSource> pending =
        sources_ ? sources_->pendingDiscoveredSources() : QList<DiscoveredSource>{};
    if (!pending.isEmpty()) {
      QList<QWidget*> rows;
      for (const DiscoveredSource& offered : pending) {
        SettingsRow::Options options;
        options.description = offered.connectorName;
        options.leading = new SourceKindIcon(*offered.kind(), 36);
        if (idle && offered.enabled())
          options.onTap = [self, offered] {
            if (self) detach(self->connector(offered), QStringLiteral("Connector source"));
          };
        auto* row = new SettingsRow(offered.name, options);
        row->setObjectName(QStringLiteral("add-video-discovered-") + offered.serviceId);
        row->setAccessibleName(offered.name);
        rows << row;
      }
      column->addWidget(new SettingsSection(sourceFormText(this, SFT::FromConnector), rows));
    }
    QList<QWidget*> saved;
    if (sources_)
      for (const SourceConfig& config : sources_->visibleConfigs()) {
        if (!config.enabled) continue;
        SettingsRow::Options options;
        options.description = SourcePresentation::typeLabel(this, config);
        options.leading = new SourceKindIcon(config.kind, 36);
        // The handler keeps the id rather than the configuration, so bind() looks up the one that
        // is current at the time of the tap.
        const QString id = config.id;
        if (idle)
          options.onTap = [self, id] {
            if (self) detach(self->existing(id), QStringLiteral("saved connection"));
          };
        const QString title = SourcePresentation::titleName(this, config);
        auto* row = new SettingsRow(title, options);
        row->setObjectName(QStringLiteral("add-video-saved-") + config.id);
        row->setAccessibleName(title);
        saved << row;
      }
    if (!saved.isEmpty())
      column->addWidget(new SettingsSection(sourceFormText(this, SFT::SavedConnections), saved));
    QList<QWidget*> kinds;
    for (SourceKind kind : source_kind::available()) {
      SettingsRow::Options options;
      options.leading = new SourceKindIcon(kind, 36);
      if (idle)
        options.onTap = [self, kind] {
          if (self) detach(self->add(kind), QStringLiteral("add media source"));
        };
      const QString label = SourcePresentation::kindLabel(this, kind);
      auto* row = new SettingsRow(label, options);
      row->setObjectName(QStringLiteral("add-video-") + source_kind::name(kind));
      row->setAccessibleName(label);
      kinds << row;
    }
    auto* section = new SettingsSection(sourceFormText(this, SFT::AddMediaSource), kinds);
    section->setObjectName(QStringLiteral("add-video-kinds"));
    column->addWidget(section);
  }
  // The new content goes into the list before the old one is retired. The old one may hold the
  // very row whose tap led here, since add(), existing() and connector() rebuild before their
  // first await.
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
}

QCoro::Task<void> AddVideoPage::add(SourceKind kind) {
  // Rows lose their handlers while busy_ is set, but this check also covers a call that does not
  // come from a freshly built row.
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  SourceFormArgs args;
  args.manager = sources_;
  args.kind = kind;
  args.services = formServices_;
  // The form runs this after its save, and the outcome of bind() tells it whether the videos were
  // added. With existing false, bind() opens the folder picker only if connectionNeedsFolder()
  // says so.
  args.onSaved = [self](QString id) {
    return self ? self->bind(std::move(id), false) : addVideoRefused();
  };
  QCoro::Task<bool> form = openSourceInstanceForm(this, std::move(args));
  const bool added = co_await std::move(form);
  if (self) self->settle(added);
}

void AddVideoPage::settle(bool added) {
  if (added) {
    // busy_ stays set on success, so the rows are not made usable again on a page that has done
    // its work.
    finish(true);
    return;
  }
  busy_ = false;
  rebuild();
}

QCoro::Task<void> AddVideoPage::existing(QString connectionId) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  // With existing true the picker opens even if the address already names a folder, so a saved
  // connection can be added again with another scope.
  QCoro::Task<bool> binding = bind(connectionId, true);
  const bool added = co_await std::move(binding);
  if (self) self->settle(added);
}

// The offer is taken by value because rebuild() replaces the rows, and the handler that held it,
// while the set-up is still running.
QCoro::Task<void> AddVideoPage::connector(DiscoveredSource offered) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  QCoro::Task<bool> setting =
      setupConnectorSource(this, sources_, std::move(offered), library_, formServices_);
  const bool added = co_await std::move(setting);
  if (self) self->settle(added);
}

// Returns true when the file source was added and its scan started. Closing the picker returns
// false silently; a missing connection, library or manager and a failed step return false with a
// toast, unless the page itself is gone.
QCoro::Task<bool> AddVideoPage::bind(QString connectionId, bool existing) {
  QPointer self(this);
  std::optional<SourceConfig> config;
  if (sources_)
    for (const SourceConfig& c : sources_->configs())
      if (c.id == connectionId) config = c;
  bool ok = config && library_;
  std::optional<SourceEntry> entry;
  bool asked = false;
  if (ok && (existing || connectionNeedsFolder(*config))) {
    asked = true;
    QCoro::Task<std::optional<SourceEntry>> picking =
        pickScanScope(this, sources_, library_, *config, connectionNeedsFolder(*config));
    entry = co_await std::move(picking);
    if (!self || !entry) co_return false;
  }
  // library_ and sources_ are tested again because the picker may have been open in between.
  ok = ok && library_ && sources_;
  if (ok) {
    // With a folder such as Movies chosen, its name becomes the name on Home. An entry with an
    // empty ref id is the top of the connection, so the connection's title is used instead.
    const bool folder = entry && !entry->ref.id.isEmpty();
    const QString name = folder ? entry->name : config->titleName();
    // Distinguishes a scope that was chosen from one that was not asked for: after the picker the
    // root is set even if its id is empty, otherwise it is nullopt.
    const std::optional<QString> root =
        asked ? std::optional<QString>(entry->ref.id) : std::nullopt;
    QCoro::Task<QString> adding = library_->addToHomeAsync(connectionId, entry, name, root);
    QString fileSource;
    try {
      fileSource = co_await std::move(adding);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      CDL_WARN("sources") << "Videos were not added to Home:" << e.what();
      ok = false;
    }
    // The page has to be checked before library_ and sources_ are read, as both are its members.
    if (!self) co_return false;
    if (ok && library_ && sources_) {
      try {
        library_->startScan(fileSource, *sources_);
      } catch (const std::exception& e) {
        CDL_WARN("sources") << "The scan did not start:" << e.what();
        ok = false;
      }
    } else {
      ok = false;
    }
  }
  if (!ok) showAppToast(this, sourceFormText(this, SFT::NotAddedToHome), FeedbackKind::Error);
  co_return ok;
}

// Finds the connection already made for an offer. Account and service must both match, as one
// account can offer several services; the first match is returned, and none without a manager.
std::optional<SourceConfig> connectorConnection(SourceManager* manager,
                                                const DiscoveredSource& offered) {
  if (!manager) return std::nullopt;
  for (const SourceConfig& config : manager->configs())
    if (config.remote && config.remote->accountId == offered.spaceId &&
        config.remote->proxy == offered.serviceId)
      return config;
  return std::nullopt;
}

SourceFormArgs connectorSourceForm(std::shared_ptr<QPointer<QWidget>> view, SourceManager* manager,
                                   const DiscoveredSource& offered, LibraryScanner* library) {
  SourceFormArgs args;
  args.manager = manager;
  // An existing connection is edited in place; the offer's draft fills the form only when there is
  // none, which avoids a second connection for the same service.
  args.initial = connectorConnection(manager, offered);
  if (!args.initial) args.initial = offered.draft();
  // Without a library there is nowhere to add videos, so the form gets no onSaved and ends with
  // its save. Otherwise the callback holds guarded pointers, and connectorScopeStep() answers
  // false if one of them is gone by then.
  if (library) {
    QPointer<SourceManager> sources(manager);
    QPointer<LibraryScanner> lib(library);
    args.onSaved = [view, sources, lib](QString id) {
      return connectorScopeStep(view ? view->data() : nullptr, sources, lib, std::move(id));
    };
  }
  return args;
}

QCoro::Task<bool> setupConnectorSource(QWidget* context, SourceManager* manager,
                                       DiscoveredSource offered, LibraryScanner* library,
                                       SourceFormServices formServices) {
  if (!manager || !offered.enabled() || !offered.kind()) co_return false;
  // Guards for the time after the secret has been awaited. Up to that point the raw pointers are
  // used without a suspension in between, so the form arguments and the second lookup below see
  // the same configurations.
  QPointer<QWidget> view(context);
  QPointer<SourceManager> sources(manager);
  SourceFormArgs args =
      connectorSourceForm(std::make_shared<QPointer<QWidget>>(context), manager, offered, library);
  // An existing connection keeps its stored secret; only a new one opens the offered one.
  if (!connectorConnection(manager, offered)) {
    QCoro::Task<std::optional<QString>> opening = manager->connectorSecret(offered);
    args.secret = co_await std::move(opening);
  }
  // Opening the secret may have taken a while, and the form needs both a living parent widget and
  // the manager stored in args.
  if (!view || !sources) co_return false;
  args.services = std::move(formServices);
  QCoro::Task<bool> form =
      openSourceInstanceForm(view, std::move(args), SourceRoutes::kConnectorSourceSetup);
  const bool done = co_await std::move(form);
  co_return done;
}

}  // namespace cdl
