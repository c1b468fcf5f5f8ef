#include "features/sources/view/source_page.h"

#include <QApplication>
#include <QElapsedTimer>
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
#include "features/sources/view/source_page_parts.h"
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

namespace {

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
    return;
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
  // A build still running left them as they were; it gives way to this one.
  if (!building_) {
    placedScroll_ = scrolled;
    placedFocus_ = sourcePageFocusPath(scroll_);
  }
  if (building_ && !buildingShown_) retireWidget(building_);
  building_ = nullptr;
  buildSteps_.clear();
  ++buildTurn_;
  if (state.browsing) {
    install(buildBrowse());
    return;
  }
  building_ = buildOverview();
  buildingShown_ = false;
  buildMore(true);
}

void SourcePage::buildMore(bool first) {
  // The first rows come at once (a page of a few sources is whole on its first paint); the rest
  // a frame's worth per turn, so a page of many sources never holds the window.
  constexpr int kSourceStepsAtOnce = 4;
  constexpr int kSourceStepBudgetMs = 8;
  QWidget* content = building_;
  if (!content || !sources_) return;
  auto* column = static_cast<QVBoxLayout*>(content->layout());
  QElapsedTimer spent;
  spent.start();
  int done = 0;
  while (!buildSteps_.isEmpty() && done < kSourceStepsAtOnce &&
         (first || spent.elapsed() < kSourceStepBudgetMs)) {
    const int before = column->count();
    buildSteps_.takeFirst()(column);
    if (buildingShown_)
      for (int i = before - 1; i < column->count() - 1; ++i)
        if (QWidget* w = column->itemAt(i)->widget()) broadcastTheme(w);
    ++done;
  }
  if (buildSteps_.isEmpty()) {
    building_ = nullptr;
    if (buildingShown_)
      install(nullptr);
    else
      install(content);
    return;
  }
  // Nothing shown yet: the first rows stand while the others are made.
  if (!buildingShown_ && !scroll_->widget()) {
    buildingShown_ = true;
    scroll_->setWidget(content);
    broadcastTheme(content);
  }
  const int turn = buildTurn_;
  QMetaObject::invokeMethod(
      this,
      [this, turn] {
        if (!tornDown_ && turn == buildTurn_) buildMore(false);
      },
      Qt::QueuedConnection);
}

void SourcePage::install(QWidget* content) {
  // Null: the content already stands (its rows came over several turns).
  if (content) {
    if (QWidget* old = scroll_->takeWidget()) retireWidget(old);
    scroll_->setWidget(content);
    broadcastTheme(this);
  } else {
    content = scroll_->widget();
  }
  const int scrolled = placedScroll_;
  scroll_->verticalScrollBar()->setValue(scrolled);
  keptScroll_ = scroll_->verticalScrollBar()->value() == scrolled ? -1 : scrolled;
  QWidget* again = nullptr;
  if (!focusNextStepOf_.isEmpty()) {
    again = content->findChild<QWidget*>(QStringLiteral("source-add-folder-") + focusNextStepOf_);
    focusNextStepOf_.clear();
    if (again) scroll_->ensureWidgetVisible(again);
  }
  if (!again) again = sourcePageFocusTarget(content, placedFocus_);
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

}  // namespace cdl
