#include "features/sources/view/source_page.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/sources/view/hidden_connector_sources.h"
#include "features/sources/view/source_connection_dialogs.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/pull_to_refresh.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

namespace {

using SPT = SourcePageText;

constexpr char32_t kGlyphPlus = 0xE13D;
constexpr char32_t kGlyphBack = 0xE04A;
constexpr char32_t kGlyphWarning = 0xE193;
constexpr char32_t kGlyphFolder = 0xE0D7;
constexpr char32_t kGlyphFile = 0xE080;
constexpr char32_t kGlyphExpanded = 0xE06D;
constexpr char32_t kGlyphCollapsed = 0xE06F;
constexpr char32_t kGlyphRefresh = 0xE145;
constexpr char32_t kGlyphHidden = 0xE0BA;
constexpr char32_t kGlyphSyncSpace = 0xE1AE;
constexpr char32_t kGlyphSignIn = 0xE10D;
constexpr char32_t kGlyphHide = 0xE0BB;
constexpr char32_t kGlyphAddFolder = 0xE0D9;
constexpr char32_t kGlyphBrowse = 0xE247;
constexpr char32_t kGlyphSettings = 0xE154;
constexpr char32_t kGlyphEdit = 0xE1F9;
constexpr char32_t kGlyphDisable = 0xE12E;
constexpr char32_t kGlyphEnable = 0xE13C;
constexpr char32_t kGlyphDelete = 0xE18E;

IconView* sourcePageGlyph(char32_t glyph, int size, const QColor& color) {
  auto* icon = new IconView(AppIcon(glyph), size);
  icon->setColor(color);
  return icon;
}

QFrame* sourcePageDivider(const AppTheme& theme) {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("source-divider"));
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(theme.colors.border.name()));
  return line;
}

// The object names from the scroll area's content down to the focused widget, when the focus
// is in it; empty otherwise (or when a step has no name to find it again by).
QStringList sourcePageFocusPath(QScrollArea* scroll) {
  QWidget* focused = QApplication::focusWidget();
  QWidget* content = scroll->widget();
  if (!focused || !content || !content->isAncestorOf(focused)) return {};
  QStringList path;
  for (QWidget* w = focused; w && w != content; w = w->parentWidget())
    if (!w->objectName().isEmpty()) path.prepend(w->objectName());
  return focused->objectName().isEmpty() ? QStringList{} : path;
}

QWidget* sourcePageFocusTarget(QWidget* content, const QStringList& path) {
  QWidget* at = content;
  for (const QString& name : path) {
    at = at->findChild<QWidget*>(name);
    if (!at) return nullptr;
  }
  return at == content ? nullptr : at;
}

// The header's add-source button (made before the page, which takes it as its action).
AppButton* sourcePageAddButton() {
  auto* add =
      new AppButton(AppIcon(kGlyphPlus), sourcePageText(SPT::AddConnection, l10n().localeName()),
                    AppButtonVariant::Ghost);
  add->setObjectName(QStringLiteral("add-source"));
  add->setButtonHeight(40);
  add->setFixedSize(40, 40);
  return add;
}

}  // namespace

SourcePage::SourcePage(SourceManager* sources, LibraryScanner* library, Play onPlay,
                       QWidget* parent)
    : AppPage(sourcePageText(SPT::Title, l10n().localeName()), new QWidget,
              PageContextData{QStringLiteral("sources")}, {sourcePageAddButton()}, true, parent),
      sources_(sources),
      library_(library),
      onPlay_(std::move(onPlay)) {
  setObjectName(QStringLiteral("source-page"));
  add_ = findChild<AppButton*>(QStringLiteral("add-source"));
  connect(add_, &QAbstractButton::clicked, this, &SourcePage::openAddSource);

  column_ = new QVBoxLayout(body());
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  strip_ = new QWidget;
  column_->addWidget(strip_);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("sources-scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->viewport()->setAutoFillBackground(false);
  column_->addWidget(scroll_, 1);
  // Pulled down past its top, the list refreshes the connector directory as the sync button does.
  new PullToRefresh(scroll_, [this] { detach(syncDirectory(), QStringLiteral("connector sync")); });
  // A rebuilt list gets its height after a layout pass: the kept position waits for it.
  QScrollBar* bar = scroll_->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (keptScroll_ < 0) return;
    bar->setValue(std::min(keptScroll_, maximum));
    if (maximum >= keptScroll_) keptScroll_ = -1;
  });
  connect(bar, &QScrollBar::actionTriggered, this, [this] { keptScroll_ = -1; });

  controller_ = std::make_unique<SourcesController>(library, *sources);
  connect(controller_.get(), &SourcesController::changed, this, &SourcePage::refresh);
  if (library) {
    fileSources_ = FileSourcesPorts::make(*library, *sources);
    if (fileSources_)
      connect(fileSources_.get(), &FileSourcesPort::changed, this, &SourcePage::refresh);
  }
  rebuild();
  followLanguage(this, [this] { rebuild(); });
  QPointer<SourcePage> self(this);
  auto startUp = [](QPointer<SourcePage> page) -> QCoro::Task<void> {
    auto loading = page->load();
    co_await std::move(loading);
    if (page && page->sources_ && page->sources_->platformSignedIn()) {
      auto syncing = page->syncDirectory();
      co_await std::move(syncing);
    }
  };
  detach(startUp(self), QStringLiteral("sources page start"));
}

SourcePage::~SourcePage() {
  tornDown_ = true;
  if (controller_) controller_->dispose();
  if (fileSources_) fileSources_->dispose();
}

void SourcePage::showEvent(QShowEvent* event) {
  AppPage::showEvent(event);
  if (!shownOnce_) {
    // Built on the first show, before it paints: a page the user never opens costs nothing at
    // start-up (its rows read every source's metadata progress).
    shownOnce_ = true;
    rebuild();
  }
  refresh();
}

void SourcePage::hideEvent(QHideEvent* event) { AppPage::hideEvent(event); }

bool SourcePage::interceptBack() {
  const SourcesState& state = controller_->state();
  if (state.browsing) {
    if (!state.busy) back();
    return true;
  }
  return fileSources_ && fileSources_->scanning();
}

void SourcePage::refresh() {
  if (tornDown_ || refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    // A page not shown does no work: showEvent refreshes it.
    if (!isVisible()) return;
    // A redraw would close the actions menu the user has open (every half second while a scan
    // runs): it waits until the menu closes.
    for (SourceActionsMenu* menu : findChildren<SourceActionsMenu*>())
      if (menu->isOpen()) {
        menu->popup()->installEventFilter(this);
        return;
      }
    rebuild();
  });
}

bool SourcePage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide && qobject_cast<SourceActionsPopup*>(watched)) {
    watched->removeEventFilter(this);
    // One turn later: the chosen entry's action, queued as the menu closed, runs on the rows it
    // was chosen from.
    QMetaObject::invokeMethod(this, &SourcePage::refresh, Qt::QueuedConnection);
  }
  return AppPage::eventFilter(watched, event);
}

std::optional<QString> SourcePage::errorText() const {
  const std::optional<SourcesFailure>& failure = controller_->state().failure;
  if (!failure) return std::nullopt;
  if (failure->message && !failure->message->isEmpty()) return failure->message;
  switch (failure->kind) {
    case SourcesFailureKind::load:
      return sourcePageText(this, SPT::LoadFailed);
    case SourcesFailureKind::play:
      return sourcePageText(this, SPT::PlayFailed);
    case SourcesFailureKind::toggle:
      return sourcePageText(this, SPT::ToggleFailed);
    case SourcesFailureKind::remove:
      return sourcePageText(this, SPT::DeleteFailed);
  }
  return std::nullopt;
}

bool SourcePage::showConnectorSection() const {
  if (!sources_) return false;
  if (!sources_->pendingDiscoveredSources().isEmpty()) return true;
  return sources_->platformSignedIn() &&
         (sources_->directoryRefreshError().has_value() || sources_->catalogError().has_value());
}

void SourcePage::rebuild() {
  if (tornDown_ || !sources_) return;
  const SourcesState& state = controller_->state();
  // Title: the open folder, else the browsed source's stored name, else "Sources".
  if (state.browsing && !state.path.isEmpty())
    setTitle(state.path.last().name);
  else if (state.browsing)
    setTitle(state.browsing->name);
  else
    setTitle(sourcePageText(this, SPT::Title));
  add_->setVisible(!state.browsing);
  add_->setEnabled(!state.busy);
  // Made before the page had a window: its name follows the window's language from here.
  const QString addLabel = sourcePageText(this, SPT::AddConnection);
  add_->setToolTip(addLabel);
  add_->setAccessibleName(addLabel);
  if (!shownOnce_) return;

  QWidget* strip = buildStrip();
  column_->replaceWidget(strip_, strip);
  retireWidget(strip_);
  strip_ = strip;

  const int scrolled = keptScroll_ >= 0 ? keptScroll_ : scroll_->verticalScrollBar()->value();
  // Redraws come every half second while a scan runs: the keyboard focus stays where it was.
  const QStringList focused = sourcePageFocusPath(scroll_);
  QWidget* content = state.browsing ? buildBrowse() : buildOverview();
  if (QWidget* old = scroll_->takeWidget()) retireWidget(old);
  scroll_->setWidget(content);
  broadcastTheme(this);
  scroll_->verticalScrollBar()->setValue(scrolled);
  keptScroll_ = scroll_->verticalScrollBar()->value() == scrolled ? -1 : scrolled;
  QWidget* again = nullptr;
  if (!focusNextStepOf_.isEmpty()) {
    again = content->findChild<QWidget*>(QStringLiteral("source-add-folder-") + focusNextStepOf_);
    focusNextStepOf_.clear();
    if (again) scroll_->ensureWidgetVisible(again);
  }
  if (!again) again = sourcePageFocusTarget(content, focused);
  if (again) again->setFocus(Qt::OtherFocusReason);
}

QWidget* SourcePage::buildStrip() {
  const SourcesState& state = controller_->state();
  auto* strip = new QWidget;
  strip->setObjectName(QStringLiteral("sources-strip"));
  auto* column = new QVBoxLayout(strip);
  const QMargins pad = AppSpacing::page(this);
  column->setContentsMargins(pad.left(), 0, pad.right(), 0);
  column->setSpacing(8);
  if (state.browsing) {
    std::function<void()> tap;
    if (!state.busy) tap = [this] { back(); };
    auto* row = ContentRow::withText(
        sourcePageText(this, SPT::BackToParent), {},
        sourcePageGlyph(kGlyphBack, 18, AppTheme::of(this).colors.foreground), nullptr, tap);
    row->setObjectName(QStringLiteral("sources-back"));
    column->addWidget(row);
  }
  if (state.busy) {
    auto* progress = new AppProgressBar;
    progress->setObjectName(QStringLiteral("sources-progress"));
    column->addWidget(progress);
  }
  if (fileSources_ && fileSources_->failure()) {
    const SPT text = *fileSources_->failure() == FileSourcesPort::Failure::bind
                         ? SPT::CouldNotAddSource
                         : SPT::ScanFailedRetained;
    auto* alert = new AppAlert(sourcePageText(this, text), {}, nullptr, FeedbackKind::Error);
    alert->setObjectName(QStringLiteral("file-source-failure"));
    column->addWidget(alert);
  }
  for (const ConfigurationIssue& issue : sources_->configurationIssues()) {
    auto* row = ContentRow::withText(
        issue.message, issue.instanceId,
        sourcePageGlyph(kGlyphWarning, 18, AppTheme::of(this).colors.destructive));
    row->setObjectName(QStringLiteral("configuration-issue-") + issue.instanceId);
    column->addWidget(row);
  }
  if (const std::optional<QString> error = errorText()) {
    auto* alert = new AppAlert(*error, {}, nullptr, FeedbackKind::Error);
    alert->setObjectName(QStringLiteral("sources-error"));
    column->addWidget(alert);
    auto* retry = new AppButton(sourcePageText(this, SPT::Retry), AppButtonVariant::Ghost);
    retry->setObjectName(QStringLiteral("sources-retry"));
    retry->setEnabled(!state.busy);
    connect(retry, &QAbstractButton::clicked, this,
            [this] { detach(load(), QStringLiteral("sources retry")); });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  if (column->count() == 0) strip->setFixedHeight(0);
  return strip;
}

QWidget* SourcePage::buildOverview() {
  const SourcesState& state = controller_->state();
  const QList<SourceConfig> visible = sources_->visibleConfigs();
  const bool connector = showConnectorSection();
  const QList<FileSource> orphans =
      fileSources_ ? controller_->orphanFileSources() : QList<FileSource>{};
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("sources-overview"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(AppSpacing::page(this));
  column->setSpacing(0);
  if (!state.busy && visible.isEmpty() && !connector && orphans.isEmpty()) {
    column->addStretch(1);
    auto* text = new AppText(sourcePageText(this, SPT::EmptyState), AppTextRole::Muted);
    text->setObjectName(QStringLiteral("sources-empty"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addSpacing(16);
    auto* add = new AppButton(sourcePageText(this, SPT::AddMediaSource), AppButtonVariant::Primary);
    add->setIcon(AppIcon(kGlyphPlus));
    add->setObjectName(QStringLiteral("add-source-empty"));
    add->setEnabled(!state.busy);
    connect(add, &QAbstractButton::clicked, this, &SourcePage::openAddSource);
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return content;
  }
  bool first = true;
  for (const SourceConfig& config : visible) {
    if (!first) column->addWidget(sourcePageDivider(AppTheme::of(this)));
    first = false;
    for (QWidget* w : connectionGroup(config)) column->addWidget(w);
  }
  if (!orphans.isEmpty()) {
    column->addSpacing(12);
    column->addWidget(orphanCard());
  }
  if (connector)
    for (QWidget* w : connectorSection()) column->addWidget(w);
  column->addStretch(1);
  return content;
}

QList<QWidget*> SourcePage::connectionGroup(const SourceConfig& config) {
  QList<QWidget*> out;
  const SourcesState& state = controller_->state();
  const AppTheme& theme = AppTheme::of(this);
  const QString id = config.id;
  const bool busy = state.busy;
  const bool expanded = controller_->isExpanded(config);
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  std::optional<QList<FileSource>> files;
  if (fileSources_) files = controller_->fileSourcesOf(id);
  QStringList enabledFiles;
  if (files)
    for (const FileSource& f : *files)
      if (f.enabled) enabledFiles.append(f.id);
  const std::optional<bool> path = sources_->connectionUsesLocal(id);
  SourceApplicationStatus status = SourceApplicationStatus::saved;
  SourceAuthorization authorization = SourceAuthorization::notRequired;
  try {
    status = sources_->applicationStatus(id);
    authorization = sources_->credentialStatus(id).authorization;
  } catch (const std::exception& e) {
    // A source removed meanwhile; the next redraw drops its row.
    CDL_WARN("sources") << "No status for" << id << e.what();
  }

  // Leading: chevron, 8 pixels, kind tile.
  auto* leading = new QWidget;
  auto* lead = new QHBoxLayout(leading);
  lead->setContentsMargins(0, 0, 0, 0);
  lead->setSpacing(8);
  lead->addWidget(sourcePageGlyph(expanded ? kGlyphExpanded : kGlyphCollapsed, 14,
                                  theme.colors.mutedForeground));
  lead->addWidget(new SourceKindIcon(config.kind, 36));

  QString subtitle = SourcePresentation::typeLabel(this, config);
  if (offered) subtitle += QStringLiteral(" · ") + offered->connectorName;
  if (files) subtitle += QStringLiteral(" · ") + sourcePageFileSourceCount(this, files->size());

  QString statusText;
  if (offered && offered->status == QLatin1String("removed"))
    statusText = sourcePageText(this, SPT::ServiceRemoved);
  else if (offered && offered->status == QLatin1String("disabled"))
    statusText = sourcePageText(this, SPT::ServiceDisabled);
  else if (path && *path)
    statusText = sourcePageText(this, SPT::LanConnection);
  else if (path)
    statusText = sourcePageText(this, SPT::RemoteConnection);
  else
    statusText = SourcePresentation::summary(this, status, authorization);
  const bool attention = SourcePresentation::needsAttention(status, authorization);
  auto* meta = sourceRowText(statusText);
  meta->setObjectName(QStringLiteral("source-status-") + id);
  meta->setProperty("attention", attention);
  meta->setColorOverride([attention](const AppTheme& t) {
    return attention ? t.colors.destructive : t.colors.mutedForeground;
  });

  const bool scanning = fileSources_ && fileSources_->scanning();
  QList<SourceRowAction> actions;
  if (fileSources_) {
    SourceRowAction rescan{
        sourcePageText(this, SPT::Rescan), kGlyphRefresh, {}, QStringLiteral("source-scan-") + id};
    if (!busy && config.enabled && !scanning && !enabledFiles.isEmpty())
      rescan.onPressed = [this, enabledFiles] {
        if (fileSources_) fileSources_->scan(enabledFiles);
      };
    actions.append(rescan);
    SourceRowAction addFolder{sourcePageText(this, SPT::AddFolder),
                              kGlyphAddFolder,
                              {},
                              QStringLiteral("source-add-file-") + id};
    if (config.enabled && !scanning)
      addFolder.onPressed = [this, id] {
        if (fileSources_) fileSources_->addFileSource(this, id);
      };
    actions.append(addFolder);
  }
  SourceRowAction browse{sourcePageText(this, SPT::BrowseFiles),
                         kGlyphBrowse,
                         {},
                         QStringLiteral("source-browse-") + id};
  if (config.enabled) browse.onPressed = [this, config] { controller_->browse(config); };
  actions.append(browse);
  if (offered)
    actions.append({sourcePageText(this, SPT::ConnectionSettings), kGlyphSettings, [this, config] {
                      detach(connectionSettings(config), QStringLiteral("connection settings"));
                    }});
  SourceRowAction editAction{sourcePageText(this, offered ? SPT::SignInAndConnect : SPT::Edit),
                             kGlyphEdit,
                             {},
                             QStringLiteral("source-edit-") + id};
  if (!offered || offered->enabled()) editAction.onPressed = [this, config] { edit(config); };
  actions.append(editAction);
  const bool enable = !config.enabled;
  actions.append(
      {sourcePageText(this, config.enabled ? SPT::Disable : SPT::Enable),
       config.enabled ? kGlyphDisable : kGlyphEnable,
       [this, config, enable] { detach(toggle(config, enable), QStringLiteral("source toggle")); },
       QStringLiteral("source-toggle-") + id});
  if (offered) {
    const DiscoveredSource entry = *offered;
    actions.append({sourcePageText(this, SPT::HideOnDevice), kGlyphHide,
                    [this, entry] { detach(hide(entry), QStringLiteral("hide source")); }});
  }
  actions.append({sourcePageText(this, offered ? SPT::ClearDeviceConfiguration : SPT::Delete),
                  kGlyphDelete,
                  [this, config] { detach(remove(config), QStringLiteral("source delete")); },
                  QStringLiteral("source-delete-") + id, true});
  const QString title = SourcePresentation::titleName(this, config);
  auto* menu = new SourceActionsMenu(title, actions, !busy);
  menu->setObjectName(QStringLiteral("source-menu-") + id);

  SourceListRow::Parts parts;
  parts.title = title;
  parts.leading = leading;
  parts.subtitle = sourceRowText(subtitle);
  parts.trailing = menu;
  parts.meta = meta;
  parts.onTap = [this, id, expanded] { controller_->setExpanded(id, !expanded); };
  parts.expanded = expanded;
  auto* row = new SourceListRow(std::move(parts));
  row->setObjectName(QStringLiteral("source-") + id);
  out.append(row);

  // A connection without a folder yet shows its next step in the list, not only in its menu.
  if (fileSources_ && files && files->isEmpty() && config.enabled) {
    auto* next = new AppButton(sourcePageText(this, SPT::AddFolder), AppButtonVariant::Outline);
    next->setIcon(AppIcon(kGlyphAddFolder));
    next->setObjectName(QStringLiteral("source-add-folder-") + id);
    next->setAccessibleName(sourcePageText(this, SPT::AddFolderTo).arg(title));
    next->setEnabled(!scanning);
    connect(next, &QAbstractButton::clicked, this, [this, id] {
      if (fileSources_) fileSources_->addFileSource(this, id);
    });
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(window()->width() < 400 ? 40 : 48, 0, 0, 12);
    line->addWidget(next);
    line->addStretch(1);
    out.append(holder);
  }

  if (expanded && files && fileSources_) {
    const int indent = window()->width() < 400 ? 40 : 48;
    for (const FileSource& file : *files) {
      QWidget* fileRow = fileSources_->row(file, config, onPlay_);
      if (!fileRow) continue;
      auto* holder = new QWidget;
      auto* line = new QHBoxLayout(holder);
      line->setContentsMargins(indent, 0, 0, 0);
      line->addWidget(fileRow);
      out.append(holder);
    }
  }
  return out;
}

QWidget* SourcePage::orphanCard() {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("orphan-card"));
  const AppTheme& theme = AppTheme::of(this);
  card->setStyleSheet(QStringLiteral("QFrame#orphan-card { background: %1; border-radius: %2px; }")
                          .arg(theme.colors.card.name())
                          .arg(theme.cardRadius));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(sourcePageGlyph(kGlyphWarning, 18, theme.colors.destructive));
  head->addWidget(new AppText(sourcePageText(this, SPT::SourceSetupRequired), AppTextRole::Small),
                  1);
  column->addLayout(head);
  for (const FileSource& orphan : controller_->orphanFileSources())
    if (QWidget* row = fileSources_->row(orphan, std::nullopt, onPlay_)) column->addWidget(row);
  return card;
}

QList<QWidget*> SourcePage::connectorSection() {
  QList<QWidget*> out;
  const AppTheme& theme = AppTheme::of(this);
  const QList<DiscoveredSource> pending = sources_->pendingDiscoveredSources();
  out.append(sourcePageDivider(AppTheme::of(this)));

  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("connector-section"));
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(0, 8, 0, 8);
  const QString label = pending.isEmpty()
                            ? sourcePageText(this, SPT::FromConnector)
                            : sourcePageText(this, SPT::FromConnectorCount).arg(pending.size());
  QWidget* title;
  if (!pending.isEmpty()) {
    SourceListRow::Parts parts;
    parts.title = label;
    parts.leading = sourcePageGlyph(connectorCollapsed_ ? kGlyphCollapsed : kGlyphExpanded, 14,
                                    theme.colors.mutedForeground);
    parts.onTap = [this] {
      connectorCollapsed_ = !connectorCollapsed_;
      refresh();
    };
    parts.expanded = !connectorCollapsed_;
    auto* row = new SourceListRow(std::move(parts));
    row->setObjectName(QStringLiteral("connector-section-toggle"));
    title = row;
  } else {
    auto* text = new AppText(label, AppTextRole::Small);
    text->setObjectName(QStringLiteral("connector-section-title"));
    title = text;
  }
  line->addWidget(title, 1);

  auto* sync = new AppButton(AppIcon(kGlyphRefresh), sourcePageText(this, SPT::SyncSources),
                             AppButtonVariant::Ghost);
  sync->setObjectName(QStringLiteral("sync-connector-sources"));
  sync->setButtonHeight(32);
  sync->setFixedSize(32, 32);
  if (syncing_) {
    sync->setIcon(AppIcon::Loader);
    sync->setEnabled(false);
  } else {
    connect(sync, &QAbstractButton::clicked, this,
            [this] { detach(syncDirectory(), QStringLiteral("connector sync")); });
  }
  line->addWidget(sync);
  QList<SourceRowAction> menuActions{
      {sourcePageText(this, SPT::HiddenSources), kGlyphHidden,
       [this] { detach(showHidden(), QStringLiteral("hidden sources")); },
       QStringLiteral("connector-hidden-sources")},
      // The sharing and sync page on its overview; the sources reload when it returns.
      {sourcePageText(this, SPT::SyncSpace), kGlyphSyncSpace,
       SourceRoutes::registered(SourceRoutes::kAccountSyncPage) ? std::function<void()>([this] {
         SourceRouteArgs args;
         args.manager = sources_;
         args.library = library_;
         QPointer<SourcePage> self(this);
         SourceRoutes::push(this, SourceRoutes::kAccountSyncPage, args, [self](std::any) {
           if (self && !self->tornDown_)
             detach(self->load(), QStringLiteral("sources after sync space"));
         });
       })
                                                                : std::function<void()>(),
       QStringLiteral("connector-sync-space")},
  };
  auto* menu = new SourceActionsMenu(sourcePageText(this, SPT::FromConnector), menuActions, true);
  menu->setObjectName(QStringLiteral("connector-section-menu"));
  line->addWidget(menu);
  out.append(header);

  if (sources_->directoryRefreshError()) {
    auto* note = new AppText(sourcePageText(this, SPT::SyncFailedNote), AppTextRole::Muted);
    note->setObjectName(QStringLiteral("connector-sync-failed"));
    note->setWordWrap(true);
    out.append(note);
  }
  if (const std::optional<QString> why = sources_->catalogError()) {
    auto* note =
        new AppText(sourcePageText(this, SPT::CatalogUnreadable).arg(*why), AppTextRole::Muted);
    note->setObjectName(QStringLiteral("connector-catalog-unreadable"));
    note->setWordWrap(true);
    out.append(note);
  }
  if (!(connectorCollapsed_ && !pending.isEmpty()))
    for (const DiscoveredSource& source : pending) out.append(discoveredRow(source));
  return out;
}

QWidget* SourcePage::discoveredRow(const DiscoveredSource& source) {
  const bool busy = controller_->state().busy;
  const SourceKind kind = source.kind().value_or(SourceKind::smb);
  const bool enabled = source.enabled();
  SourceListRow::Parts parts;
  parts.title = source.name;
  parts.leading = new SourceKindIcon(kind, 36);
  parts.subtitle = sourceRowText(SourcePresentation::kindLabel(this, kind) + QStringLiteral(" · ") +
                                 source.connectorName);
  parts.meta =
      sourceRowText(sourcePageText(this, enabled ? SPT::DiscoveredNote : SPT::ServiceDisabled));
  if (enabled && !busy) parts.onTap = [this, source] { setupDiscovered(source); };
  QList<SourceRowAction> actions;
  if (enabled)
    actions.append({sourcePageText(this, SPT::SignInAndConnect), kGlyphSignIn,
                    [this, source] { setupDiscovered(source); },
                    QStringLiteral("discovered-connect-") + source.serviceId});
  actions.append({sourcePageText(this, SPT::HideOnDevice), kGlyphHide,
                  [this, source] { detach(hide(source), QStringLiteral("hide source")); },
                  QStringLiteral("discovered-hide-") + source.serviceId});
  parts.trailing = new SourceActionsMenu(source.name, actions, !busy);
  auto* row = new SourceListRow(std::move(parts));
  row->setObjectName(QStringLiteral("discovered-") + source.serviceId);
  return row;
}

QWidget* SourcePage::buildBrowse() {
  const SourcesState& state = controller_->state();
  const AppTheme& theme = AppTheme::of(this);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("sources-browse"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(AppSpacing::page(this));
  column->setSpacing(4);
  if (!state.busy && !errorText() && state.entries.isEmpty()) {
    auto* none = ContentRow::withText(sourcePageText(this, SPT::NoBrowsableMedia));
    none->setObjectName(QStringLiteral("sources-browse-empty"));
    column->addWidget(none);
  }
  int index = 0;
  for (const SourceEntry& entry : state.entries) {
    const bool folder = entry.isFolder && !entry.isDisc;
    std::function<void()> tap;
    if (!state.busy)
      tap = [this, entry] { detach(select(entry), QStringLiteral("sources select")); };
    auto* row = ContentRow::withText(
        entry.name, {},
        sourcePageGlyph(folder ? kGlyphFolder : kGlyphFile, 20,
                        folder ? QColor(0xF59E0B) : theme.colors.mutedForeground),
        nullptr, tap);
    row->setObjectName(QStringLiteral("source-entry-%1").arg(index++));
    row->setAccessibleName(entry.name);
    column->addWidget(row);
  }
  if (state.nextOffset) {
    auto* more = new AppButton(sourcePageText(this, SPT::LoadMore), AppButtonVariant::Ghost);
    more->setObjectName(QStringLiteral("sources-load-more"));
    more->setEnabled(!state.busy);
    connect(more, &QAbstractButton::clicked, this,
            [this] { detach(load(true), QStringLiteral("sources load more")); });
    column->addWidget(more, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
  return content;
}

// ---- operations -------------------------------------------------------------------------------

QCoro::Task<void> SourcePage::load(bool more) {
  auto loading = controller_->load(more);
  co_await std::move(loading);
}

void SourcePage::openAddSource() {
  SourceRouteArgs args;
  args.manager = sources_;
  args.library = library_;
  QSet<QString> before;
  if (sources_)
    for (const SourceConfig& config : sources_->configs()) before.insert(config.id);
  QPointer<SourcePage> self(this);
  SourceRoutes::push(
      this, SourceRoutes::kSourceInstanceForm, args, [self, before](std::any result) {
        if (!self || self->tornDown_) return;
        const bool* saved = std::any_cast<bool>(&result);
        std::optional<QSet<QString>> added;
        if (saved && *saved) added = before;
        detach(self->afterAddSource(std::move(added)), QStringLiteral("sources after form"));
      });
}

QCoro::Task<void> SourcePage::afterAddSource(std::optional<QSet<QString>> before) {
  QPointer<SourcePage> self(this);
  auto loading = load();
  co_await std::move(loading);
  if (!self || tornDown_ || !before || !sources_ || !fileSources_) co_return;
  for (const SourceConfig& config : sources_->visibleConfigs())
    if (!before->contains(config.id)) focusNextStepOf_ = config.id;
  if (!focusNextStepOf_.isEmpty()) rebuild();
}

void SourcePage::edit(const SourceConfig& config) {
  SourceRouteArgs args;
  args.manager = sources_;
  args.initial = config;
  QPointer<SourcePage> self(this);
  SourceRoutes::push(this, SourceRoutes::kSourceInstanceForm, args, [self](std::any) {
    if (self && !self->tornDown_) detach(self->load(), QStringLiteral("sources after form"));
  });
}

void SourcePage::setupDiscovered(const DiscoveredSource& source) {
  SourceRouteArgs args;
  args.manager = sources_;
  args.library = library_;
  args.discovered = source;
  QPointer<SourcePage> self(this);
  SourceRoutes::push(this, SourceRoutes::kConnectorSourceSetup, args, [self](std::any) {
    if (self && !self->tornDown_) detach(self->load(), QStringLiteral("sources after setup"));
  });
}

void SourcePage::back() { controller_->back(); }

QCoro::Task<void> SourcePage::select(SourceEntry entry) {
  QPointer<SourcePage> self(this);
  auto wanted = [self] { return self && !self->tornDown_; };
  auto opening = controller_->open(entry, wanted);
  std::optional<SourceSelection> selection = co_await std::move(opening);
  if (!selection) co_return;
  if (!self || self->tornDown_ || !self->onPlay_) {
    if (selection->stream) {
      auto releasing = selection->stream->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  self->onPlay_(std::move(*selection));
}

QCoro::Task<void> SourcePage::syncDirectory() {
  QPointer<SourcePage> self(this);
  if (syncing_ || !sources_) co_return;
  syncing_ = true;
  refresh();
  SourceManager* sources = sources_.data();
  auto syncing = sources->syncDiscoveredSources();
  try {
    co_await std::move(syncing);
  } catch (const std::exception& e) {
    // A failed refresh is silent; the section's note shows a kept refresh error.
    CDL_WARN("sources") << "The connector directory was not refreshed:" << e.what();
  }
  if (!self || self->tornDown_) co_return;
  auto loading = self->load();
  co_await std::move(loading);
  if (!self || self->tornDown_) co_return;
  self->syncing_ = false;
  self->refresh();
}

QCoro::Task<void> SourcePage::toggle(SourceConfig config, bool enable) {
  QPointer<SourcePage> self(this);
  const SourceImpact impact = controller_->impact(config.id);
  if (!enable && (impact.openStreams > 0 || impact.runningCalls > 0)) {
    auto asking = confirmSourceDisable(this, impact);
    const bool yes = co_await std::move(asking);
    if (!yes || !self || self->tornDown_) co_return;
  }
  auto switching = self->controller_->setEnabled(config.id, enable);
  co_await std::move(switching);
}

QCoro::Task<void> SourcePage::remove(SourceConfig config) {
  QPointer<SourcePage> self(this);
  const SourceImpact impact = controller_->impact(config.id);
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  auto asking = confirmSourceDeletion(this, config, impact, offered.has_value());
  const bool yes = co_await std::move(asking);
  if (!yes || !self || self->tornDown_) co_return;
  auto removing = self->controller_->remove(config.id);
  co_await std::move(removing);
  if (!self || !offered || !self->sources_) co_return;
  SourceManager* sources = self->sources_.data();
  for (const SourceConfig& c : sources->configs())
    if (c.id == config.id) co_return;  // the removal did not take effect
  auto hiding = sources->hideDiscoveredSource(*offered, true);
  co_await std::move(hiding);
}

QCoro::Task<void> SourcePage::connectionSettings(SourceConfig config) {
  QPointer<SourcePage> self(this);
  if (!config.remote || !sources_) co_return;
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  auto asking = chooseConnectionMode(this, config, offered);
  const std::optional<RemoteConnectionMode> mode = co_await std::move(asking);
  if (!mode || !self || !self->sources_) co_return;
  SourceRemote remote = *config.remote;
  remote.mode = *mode;
  SourceConfigChanges changes;
  changes.remote = remote;
  const SourceConfig updated = config.copyWith(changes);
  SourceManager* sources = self->sources_.data();
  auto saving = sources->save(updated, QString());
  bool saved = true;
  try {
    co_await std::move(saving);
  } catch (const std::exception& e) {
    saved = false;  // the configuration stays as it was; no message here
    CDL_WARN("sources") << "The connection settings were not saved:" << e.what();
  }
  if (!saved || !self || self->tornDown_) co_return;
  auto loading = self->load();
  co_await std::move(loading);
}

QCoro::Task<void> SourcePage::hide(DiscoveredSource source) {
  QPointer<SourcePage> self(this);
  QList<SettingsDialogButton> buttons{
      {sourcePageText(this, SPT::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("source-dialog-cancel")},
      {sourcePageText(this, SPT::HideOnDevice), int(AppButtonVariant::Primary),
       QStringLiteral("source-dialog-confirm")}};
  auto* text = new AppText(sourcePageText(this, SPT::HideText), AppTextRole::P);
  text->setWordWrap(true);
  text->setObjectName(QStringLiteral("source-dialog-text"));
  const QString title = sourcePageText(this, SPT::HideOnDevice);
  auto asking = showSettingsFormDialog(this, title, text, buttons);
  const int answer = co_await std::move(asking);
  if (answer != 1 || !self || !self->sources_) co_return;
  SourceManager* sources = self->sources_.data();
  auto hiding = sources->hideDiscoveredSource(source, true);
  co_await std::move(hiding);
}

QCoro::Task<void> SourcePage::showHidden() {
  QPointer<SourcePage> self(this);
  auto showing = showHiddenConnectorSources(this, sources_.data());
  co_await std::move(showing);
  if (self) self->refresh();
}

}  // namespace cdl
