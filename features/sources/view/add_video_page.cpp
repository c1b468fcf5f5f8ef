#include "features/sources/view/add_video_page.h"

#include <QVBoxLayout>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "l10n/source_form_texts.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SFT = SourceFormText;

ScanScopeOpener& scanScopeOpenerSlot() {
  static ScanScopeOpener opener;
  return opener;
}

QCoro::Task<std::optional<SourceEntry>> addVideoPickScope(QWidget* context,
                                                          ScanScopeRequest request) {
  const ScanScopeOpener& opener = scanScopeOpener();
  if (!opener) {
    CDL_WARN("sources") << "No scope picker is registered";
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<SourceEntry>> picking = opener(context, std::move(request));
  std::optional<SourceEntry> entry = co_await std::move(picking);
  co_return entry;
}

QCoro::Task<bool> addVideoRefused() { co_return false; }

bool connectorNeedsFolder(SourceKind kind) {
  return kind == SourceKind::smb || kind == SourceKind::sftp || !source_kind::browsesFiles(kind);
}

// The scope step of a connector set-up, run by the form after its save.
QCoro::Task<bool> connectorScopeStep(QPointer<QWidget> context, QPointer<SourceManager> manager,
                                     QPointer<LibraryService> library, QString connectionId) {
  if (!context || !manager || !library) co_return false;
  std::optional<SourceConfig> config;
  for (const SourceConfig& c : manager->configs())
    if (c.id == connectionId) config = c;
  if (!config) co_return false;
  ScanScopeRequest request{manager, *config, true, connectorNeedsFolder(config->kind)};
  QCoro::Task<std::optional<SourceEntry>> picking = addVideoPickScope(context, request);
  const std::optional<SourceEntry> entry = co_await std::move(picking);
  if (!entry || !context || !manager || !library) co_return false;
  auto* scanner = library->findChild<LibraryScanner*>();
  if (!scanner) co_return false;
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

void setScanScopeOpener(ScanScopeOpener opener) { scanScopeOpenerSlot() = std::move(opener); }

const ScanScopeOpener& scanScopeOpener() { return scanScopeOpenerSlot(); }

bool connectionNeedsFolder(const SourceConfig& config) {
  if (!source_kind::browsesFiles(config.kind)) return true;
  if (config.kind != SourceKind::smb && config.kind != SourceKind::s3) return false;
  QString path = QUrl(config.address).path();
  path.remove(QLatin1Char('/'));
  return path.isEmpty();
}

AddVideoPage::AddVideoPage(SourceManager* sources, LibraryService* library,
                           std::function<void(bool)> onDone, SourceFormServices formServices,
                           QWidget* parent)
    : AppPage(sourceFormText(parent, SFT::AddVideos), new SettingsListView,
              PageContextData{QStringLiteral("add_video")}, {}, true, parent),
      sources_(sources),
      library_(library),
      onDone_(std::move(onDone)),
      formServices_(std::move(formServices)) {
  setObjectName(QStringLiteral("AddVideoPage"));
  if (sources_)
    subscription_ = connect(sources_, &SourceManager::changed, this, [this] { rebuild(); });
  rebuild();
  detach(load(), QStringLiteral("add videos"));
}

AddVideoPage::~AddVideoPage() { disconnect(subscription_); }

LibraryScanner* AddVideoPage::scanner() const {
  return library_ ? library_->findChild<LibraryScanner*>() : nullptr;
}

QCoro::Task<void> AddVideoPage::load() {
  QPointer self(this);
  if (sources_) {
    QCoro::Task<void> loading = sources_->load();
    bool failed = false;
    try {
      co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failed = true;
    }
    if (!self) co_return;
    if (failed) loadError_ = sourceFormText(this, SFT::CouldNotLoadSources);
  }
  loading_ = false;
  rebuild();
}

void AddVideoPage::finish(bool added) {
  if (finished_) return;
  finished_ = added;
  if (onDone_) onDone_(added);
}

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
        options.description = config.typeLabel();
        const QString id = config.id;
        if (idle)
          options.onTap = [self, id] {
            if (self) detach(self->existing(id), QStringLiteral("saved connection"));
          };
        auto* row = new SettingsRow(config.titleName(), options);
        row->setObjectName(QStringLiteral("add-video-saved-") + config.id);
        row->setAccessibleName(config.titleName());
        saved << row;
      }
    if (!saved.isEmpty())
      column->addWidget(new SettingsSection(sourceFormText(this, SFT::SavedConnections), saved));
    QList<QWidget*> kinds;
    for (SourceKind kind : source_kind::available()) {
      SettingsRow::Options options;
      if (idle)
        options.onTap = [self, kind] {
          if (self) detach(self->add(kind), QStringLiteral("add media source"));
        };
      auto* row = new SettingsRow(source_kind::label(kind), options);
      row->setObjectName(QStringLiteral("add-video-") + source_kind::name(kind));
      row->setAccessibleName(source_kind::label(kind));
      kinds << row;
    }
    auto* section = new SettingsSection(sourceFormText(this, SFT::AddMediaSource), kinds);
    section->setObjectName(QStringLiteral("add-video-kinds"));
    column->addWidget(section);
  }
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
}

QCoro::Task<void> AddVideoPage::add(SourceKind kind) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  SourceFormArgs args;
  args.manager = sources_;
  args.kind = kind;
  args.services = formServices_;
  args.onSaved = [self](QString id) {
    return self ? self->bind(std::move(id), false) : addVideoRefused();
  };
  QCoro::Task<bool> form = openSourceInstanceForm(this, std::move(args));
  const bool added = co_await std::move(form);
  if (!self) co_return;
  if (added) {
    finish(true);
    co_return;
  }
  busy_ = false;
  rebuild();
}

QCoro::Task<void> AddVideoPage::existing(QString connectionId) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  QCoro::Task<bool> binding = bind(connectionId, true);
  const bool added = co_await std::move(binding);
  if (!self) co_return;
  if (added) {
    finish(true);
    co_return;
  }
  busy_ = false;
  rebuild();
}

QCoro::Task<void> AddVideoPage::connector(DiscoveredSource offered) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = true;
  rebuild();
  QCoro::Task<bool> setting =
      setupConnectorSource(this, sources_, std::move(offered), library_, formServices_);
  const bool added = co_await std::move(setting);
  if (!self) co_return;
  if (added) {
    finish(true);
    co_return;
  }
  busy_ = false;
  rebuild();
}

QCoro::Task<bool> AddVideoPage::bind(QString connectionId, bool existing) {
  QPointer self(this);
  std::optional<SourceConfig> config;
  if (sources_)
    for (const SourceConfig& c : sources_->configs())
      if (c.id == connectionId) config = c;
  LibraryScanner* library = scanner();
  bool ok = config && library;
  std::optional<SourceEntry> entry;
  bool asked = false;
  if (ok && (existing || connectionNeedsFolder(*config))) {
    asked = true;
    ScanScopeRequest request{sources_, *config, true, connectionNeedsFolder(*config)};
    QCoro::Task<std::optional<SourceEntry>> picking = addVideoPickScope(this, request);
    entry = co_await std::move(picking);
    if (!self || !entry) co_return false;
  }
  if (ok) {
    library = scanner();
    const bool folder = entry && !entry->ref.id.isEmpty();
    const QString name = folder ? entry->name : config->titleName();
    const std::optional<QString> root =
        asked ? std::optional<QString>(entry->ref.id) : std::nullopt;
    QCoro::Task<QString> adding = library->addToHomeAsync(connectionId, entry, name, root);
    QString fileSource;
    try {
      fileSource = co_await std::move(adding);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      CDL_WARN("sources") << "Videos were not added to Home:" << e.what();
      ok = false;
    }
    if (!self) co_return false;
    if (ok) {
      try {
        if (LibraryScanner* current = scanner(); current && sources_)
          current->startScan(fileSource, *sources_);
        else
          ok = false;
      } catch (const std::exception& e) {
        CDL_WARN("sources") << "The scan did not start:" << e.what();
        ok = false;
      }
    }
  }
  if (!ok) showAppToast(this, sourceFormText(this, SFT::NotAddedToHome), FeedbackKind::Error);
  co_return ok;
}

QCoro::Task<bool> setupConnectorSource(QWidget* context, SourceManager* manager,
                                       DiscoveredSource offered, LibraryService* library,
                                       SourceFormServices formServices) {
  if (!manager || !offered.enabled() || !offered.kind()) co_return false;
  QPointer<QWidget> view(context);
  QPointer<SourceManager> sources(manager);
  std::optional<SourceConfig> existing;
  for (const SourceConfig& config : manager->configs())
    if (config.remote && config.remote->accountId == offered.spaceId &&
        config.remote->proxy == offered.serviceId) {
      existing = config;
      break;
    }
  std::optional<QString> secret;
  if (!existing) {
    QCoro::Task<std::optional<QString>> opening = manager->connectorSecret(offered);
    secret = co_await std::move(opening);
  }
  if (!view || !sources) co_return false;
  SourceFormArgs args;
  args.manager = sources;
  args.initial = existing ? *existing : offered.draft();
  args.secret = secret;
  args.services = std::move(formServices);
  if (library) {
    QPointer<LibraryService> lib(library);
    args.onSaved = [view, sources, lib](QString id) {
      return connectorScopeStep(view, sources, lib, std::move(id));
    };
  }
  QCoro::Task<bool> form =
      openSourceInstanceForm(view, std::move(args), QStringLiteral("ConnectorSourceSetup"));
  const bool done = co_await std::move(form);
  co_return done;
}

}  // namespace cdl
