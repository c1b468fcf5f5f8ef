/*
 * Lets the user walk through one connection's folders and confirm the one being shown as the scan
 * scope. path_ holds the folders entered so far; its last entry, or the root when it is empty, is
 * what load() requests from the PagedFolderLoader. enter() and leaveFolder() change the path and
 * reload, and rebuild() redraws the whole content from the path and the loader's state. confirm()
 * finishes the route with a SourceEntry, which reaches the coroutine waiting in chooseScanScope()
 * through a promise.
 */
#include "features/sources/view/scan_scope_page.h"

#include <QCoroFuture>
#include <QPromise>
#include <QScrollArea>
#include <QVBoxLayout>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "data/sources/config/source_config.h"
#include "features/sources/view/file_source_glyph.h"
#include "features/sources/view/paged_folder_loader.h"
#include "l10n/file_source_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

namespace {

constexpr char32_t kScopeFolderGlyph = 0xE0D7;
constexpr char32_t kScopeFileGlyph = 0xE080;

QWidget* scopeGlyph(char32_t glyph) { return new FileSourceGlyph(glyph, 20); }

// Folders to walk into and the media a scan of them would index.
PagedFolderLoader::Keep scopeKeeps(QPointer<SourceManager> sources) {
  // The filter outlives this call inside the loader, so it holds a guarded pointer. The extensions
  // are asked for anew for each file, and an empty list is used once the manager is gone.
  return [sources](const SourceEntry& entry) {
    if (entry.isFolder || entry.isDisc) return true;
    return matchesScanExtension(entry.name, sources ? sources->scanExtensions() : QStringList());
  };
}

}  // namespace

// sourceId_ is declared before folder_, so it already holds the moved id when the loader takes its
// copy. The loader is a child of the page and is destroyed with it. The first content is drawn by
// the load() at the end, which needs column_ to exist.
ScanScopePage::ScanScopePage(SourceManager* sources, QString sourceId, bool addToHome,
                             bool requireFolder, QWidget* parent)
    : AppPage(fileSourceText(parent, FileSourceText::ChooseScope), new QWidget,
              PageContextData{QStringLiteral("scan_scope_picker")}, {}, true, parent),
      sources_(sources),
      sourceId_(std::move(sourceId)),
      addToHome_(addToHome),
      requireFolder_(requireFolder),
      folder_(new PagedFolderLoader(sources, sourceId_, FileSourceText::BrowseFailed,
                                    scopeKeeps(sources), this)) {
  setObjectName(QStringLiteral("ScanScopePage"));
  column_ = new QVBoxLayout(body());
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  followLanguage(this, [this] { rebuild(); });
  detach(load(), QStringLiteral("scan scope listing"));
}

QList<SourceEntry> ScanScopePage::folders() const {
  QList<SourceEntry> out;
  for (const SourceEntry& entry : folder_->entries())
    if (entry.isFolder) out << entry;
  return out;
}

QList<SourceEntry> ScanScopePage::files() const {
  QList<SourceEntry> out;
  for (const SourceEntry& entry : folder_->entries())
    if (!entry.isFolder) out << entry;
  return out;
}

std::optional<qint64> ScanScopePage::nextOffset() const { return folder_->nextOffset(); }

const std::optional<QString>& ScanScopePage::error() const { return folder_->error(); }

bool ScanScopePage::loading() const { return folder_->loading(); }

// With requireFolder_ set, the root cannot be confirmed: an empty path gives false, and one
// entered folder gives true once its listing has ended without an error. A failed further page
// blocks confirming too, until a new listing succeeds.
bool ScanScopePage::canConfirm() const {
  return !loading() && !error() && !(requireFolder_ && path_.isEmpty());
}

QCoro::Task<void> ScanScopePage::load(bool more) {
  QPointer<ScanScopePage> self(this);
  std::optional<ResourceRef> shown;
  if (!path_.isEmpty()) shown = path_.last().ref;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<bool> listing = folder_->load(shown, more);
  // A QCoro task starts running when it is called, so the loader has already set loading and, for
  // a fresh listing, dropped the old entries. This first rebuild therefore shows the progress bar
  // and locks the rows, unless the listing ended without suspending.
  rebuild();
  const bool listed = co_await std::move(listing);
  // False means the loader is gone, and self covers the page; in both cases there is nothing left
  // to redraw.
  if (!listed || !self) co_return;
  rebuild();
}

// The loading check keeps listings from overlapping. The loader has no such guard itself, and two
// running at once would mix their entries in one list.
void ScanScopePage::enter(const SourceEntry& folder) {
  if (loading()) return;
  path_ << folder;
  detach(load(), QStringLiteral("scan scope listing"));
}

// Does nothing at the root. The parent is listed again from its first page, because the loader
// holds the entries of one folder only.
void ScanScopePage::leaveFolder() {
  if (loading() || path_.isEmpty()) return;
  path_.removeLast();
  detach(load(), QStringLiteral("scan scope listing"));
}

void ScanScopePage::confirm() {
  if (!canConfirm()) return;
  SourceEntry entry;
  if (!path_.isEmpty()) {
    entry = path_.last();
  } else {
    entry.ref = ResourceRef{sourceId_, QString()};
    entry.name = fileSourceText(this, FileSourceText::RootFolder);
    entry.isFolder = true;
    entry.isDisc = false;
  }
  chosen_ = entry;
  // The any must hold exactly a SourceEntry, since chooseScanScope() casts to that type and treats
  // anything else as no choice.
  SourceRoutes::finish(this, std::any(entry));
}

// Runs when a listing starts, when it ends and through the language callback. Only content_ is
// replaced, while column_ stays for the life of the page.
void ScanScopePage::rebuild() {
  setTitle(path_.isEmpty() ? fileSourceText(this, FileSourceText::ChooseScope) : path_.last().name);
  // A tapped row gets here through enter() and load() while its own callback is still running, so
  // the old content goes to retireWidget() and is not deleted directly.
  if (content_) retireWidget(content_);
  const bool busy = loading();
  const std::optional<QString>& error = this->error();
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("scan-scope-content"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* intro = new AppText(fileSourceText(this, FileSourceText::ScopeIntro), AppTextRole::Muted);
  intro->setObjectName(QStringLiteral("scan-scope-intro"));
  intro->setWordWrap(true);
  intro->setContentsMargins(16, 16, 16, 16);
  column->addWidget(intro);
  if (busy) {
    auto* bar = new AppProgressBar;
    bar->setObjectName(QStringLiteral("scan-scope-progress"));
    bar->setAccessibleName(fileSourceText(this, FileSourceText::ChooseScope));
    column->addWidget(bar);
  }
  if (error) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(16, 4, 16, 4);
    auto* text = new AppText(*error, AppTextRole::Small);
    text->setObjectName(QStringLiteral("scan-scope-error"));
    text->setWordWrap(true);
    text->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
    row->addWidget(text, 1);
    auto* retry =
        new AppButton(fileSourceText(this, FileSourceText::Retry), AppButtonVariant::Ghost);
    retry->setObjectName(QStringLiteral("scan-scope-retry"));
    retry->setAccessibleName(retry->text());
    retry->setEnabled(!busy);
    // Retry lists the folder from its first page even when a later page failed, so the entries
    // gathered so far are dropped.
    connect(retry, &QAbstractButton::clicked, this,
            [this] { detach(load(), QStringLiteral("scan scope listing")); });
    row->addWidget(retry);
    column->addWidget(line);
  }
  if (!path_.isEmpty()) {
    auto* up = ContentRow::withText(
        fileSourceText(this, FileSourceText::ParentFolder), {}, scopeGlyph(0xE04A), nullptr,
        busy ? std::function<void()>() : std::function<void()>([this] { leaveFolder(); }));
    up->setObjectName(QStringLiteral("scan-scope-parent"));
    up->surface()->setAccessibleName(fileSourceText(this, FileSourceText::ParentFolder));
    column->addWidget(up);
  }

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("scan-scope-list"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listBody = new QWidget;
  listBody->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(listBody);
  list->setContentsMargins(AppSpacing::page(this));
  list->setSpacing(0);
  for (const SourceEntry& folder : folders()) {
    std::function<void()> tap;
    // While a listing runs the callback stays empty, in step with the check in enter(). The entry
    // is copied into the lambda because folders() returns a temporary list.
    if (!busy) tap = [this, folder] { enter(folder); };
    auto* row = ContentRow::withText(folder.name, {}, scopeGlyph(kScopeFolderGlyph), nullptr, tap);
    row->setObjectName(QStringLiteral("scan-scope-folder-") + folder.ref.id);
    row->surface()->setAccessibleName(folder.name);
    list->addWidget(row);
  }
  for (const SourceEntry& file : files()) {
    auto* row = ContentRow::withText(file.name, {}, scopeGlyph(kScopeFileGlyph));
    row->setObjectName(QStringLiteral("scan-scope-file-") + file.ref.id);
    row->surface()->setAccessibleName(file.name);
    list->addWidget(row);
  }
  // While a further page loads, the old offset is still set, so the button stays visible but
  // disabled. A listing from the start resets the offset, and the button disappears until the
  // result brings a new one.
  if (folder_->nextOffset()) {
    auto* more =
        new AppButton(fileSourceText(this, FileSourceText::LoadMore), AppButtonVariant::Ghost);
    more->setObjectName(QStringLiteral("scan-scope-load-more"));
    more->setAccessibleName(more->text());
    more->setEnabled(!busy);
    connect(more, &QAbstractButton::clicked, this,
            [this] { detach(load(true), QStringLiteral("scan scope listing")); });
    list->addWidget(more, 0, Qt::AlignHCenter);
  }
  list->addStretch(1);
  scroll->setWidget(listBody);
  column->addWidget(scroll, 1);

  auto* confirmLine = new QWidget;
  auto* confirmRow = new QHBoxLayout(confirmLine);
  confirmRow->setContentsMargins(16, 16, 16, 16);
  auto* confirmButton = new AppButton(
      fileSourceText(this, addToHome_ ? FileSourceText::AddToHome : FileSourceText::ScanThisScope),
      AppButtonVariant::Primary);
  confirmButton->setObjectName(QStringLiteral("scan-scope-confirm"));
  confirmButton->setAccessibleName(confirmButton->text());
  // Evaluated once per rebuild, which is enough because each load() rebuilds at its start and end;
  // confirm() checks again anyway.
  confirmButton->setEnabled(canConfirm());
  connect(confirmButton, &QAbstractButton::clicked, this, [this] { confirm(); });
  confirmRow->addWidget(confirmButton, 1);
  column->addWidget(confirmLine);

  column_->addWidget(content_);
  broadcastTheme(content_);
}

QCoro::Task<std::optional<SourceEntry>> chooseScanScope(QWidget* context, SourceManager* sources,
                                                        SourceConfig connection, bool addToHome,
                                                        bool requireFolder) {
  SourceRouteArgs args;
  args.manager = sources;
  args.config = std::move(connection);
  args.addToHome = addToHome;
  args.requireFolder = requireFolder;
  // QPromise cannot be copied, so a shared pointer lets both this coroutine and the route's
  // callback hold it.
  auto promise = std::make_shared<QPromise<std::optional<SourceEntry>>>();
  promise->start();
  // The future is taken before the push, so even a result delivered during the push is kept for
  // the await below.
  QFuture<std::optional<SourceEntry>> returned = promise->future();
  const bool pushed =
      SourceRoutes::push(context, SourceRoutes::kScanScopePage, args, [promise](std::any result) {
        std::optional<SourceEntry> entry;
        // The pointer form of any_cast gives null for an empty or differently typed result, which
        // leaves entry unset. The unset optional is still added to the promise, because the
        // waiting coroutine needs a value to resume with.
        if (const auto* chosen = std::any_cast<SourceEntry>(&result)) entry = *chosen;
        promise->addResult(std::move(entry));
        promise->finish();
      });
  // Without a page no result will arrive, and this coroutine's own hold on the promise would keep
  // the await waiting.
  if (!pushed) co_return std::nullopt;
  // g++ 12: see docs/ARCHITECTURE.md
  std::optional<SourceEntry> entry = co_await returned;
  co_return entry;
}

// Only the connection's id is passed on, and arguments without a connection give no page. The page
// is created without a parent.
QWidget* makeScanScopePage(const SourceRouteArgs& args) {
  if (!args.config) return nullptr;
  return new ScanScopePage(args.manager, args.config->id, args.addToHome, args.requireFolder);
}

}  // namespace cdl
