/*
 * Shows the folders of one connection as a list and opens the files in it. The current folder
 * comes from path_, the stack of entered entries, and falls back to root_; load() asks the
 * PagedFolderLoader for that folder, and rebuild() replaces the content widget with one drawn from
 * the present state. loading() joins two states, the loader's own and opening_, which covers the
 * time a file's stream is being resolved; rows and buttons are inert while either holds. The page
 * may be deleted during a wait, so the coroutines hold a QPointer to it and test that before they
 * touch members again.
 */
#include "features/sources/view/file_source_browser_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "features/sources/view/file_source_glyph.h"
#include "features/sources/view/paged_folder_loader.h"
#include "l10n/file_source_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

namespace {

constexpr char32_t kBrowserFolderGlyph = 0xE0D7;
constexpr char32_t kBrowserFileGlyph = 0xE080;
constexpr char32_t kBrowserBackGlyph = 0xE04A;

// A stream nobody will play: released without waiting for it.
void releaseUnwanted(const std::shared_ptr<PlayableStream>& stream) {
  // A resolve that threw leaves the pointer null, and then there is nothing to release.
  if (!stream) return;
  detach(stream->release(), QStringLiteral("unwanted stream release"));
}

}  // namespace

// The order of the members matters here: the parameter sourceId has been moved from when the
// loader is made, so the loader is given sourceId_, which must stay declared before folder_. The
// base class gets name as a copy before name_ takes it over.
FileSourceBrowserPage::FileSourceBrowserPage(SourceManager* sources, QString sourceId, QString name,
                                             std::optional<ResourceRef> root, SourcePlay onPlay,
                                             QWidget* parent)
    : AppPage(name, new QWidget, PageContextData{QStringLiteral("file_source_browser")}, {}, true,
              parent),
      sources_(sources),
      sourceId_(std::move(sourceId)),
      name_(std::move(name)),
      root_(std::move(root)),
      onPlay_(std::move(onPlay)),
      folder_(new PagedFolderLoader(sources, sourceId_, FileSourceText::LoadFailed, {}, this)) {
  setObjectName(QStringLiteral("FileSourceBrowserPage"));
  column_ = new QVBoxLayout(body());
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Texts are fixed when the rows are built, so a language switch needs a full rebuild.
  followLanguage(this, [this] { rebuild(); });
  // QCoro tasks start at once, so load() has drawn the first content before the constructor
  // returns.
  detach(load(), QStringLiteral("file browser listing"));
}

std::optional<ResourceRef> FileSourceBrowserPage::node() const {
  if (!path_.isEmpty()) return path_.last().ref;
  return root_;
}

const QList<SourceEntry>& FileSourceBrowserPage::entries() const { return folder_->entries(); }

std::optional<qint64> FileSourceBrowserPage::nextOffset() const { return folder_->nextOffset(); }

std::optional<QString> FileSourceBrowserPage::error() const {
  return playError_ ? playError_ : folder_->error();
}

bool FileSourceBrowserPage::loading() const { return opening_ || folder_->loading(); }

QCoro::Task<void> FileSourceBrowserPage::load(bool more) {
  QPointer<FileSourceBrowserPage> self(this);
  // Drops the message of an earlier failed play, which error() would otherwise keep putting ahead
  // of the listing's own result.
  playError_.reset();
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<bool> listing = folder_->load(node(), more);
  // Drawn between starting the listing and awaiting it, so that the page can show the busy state
  // while the wait lasts.
  rebuild();
  const bool listed = co_await std::move(listing);
  if (!listed || !self) co_return;
  rebuild();
}

// Does not test loading() itself. The callers in this file do: handleBack() before the call, and
// rebuild() by giving the row no tap while busy.
void FileSourceBrowserPage::up() {
  if (path_.isEmpty()) return;
  path_.removeLast();
  detach(load(), QStringLiteral("file browser listing"));
}

// The entry is taken by value so that it lives in the coroutine: rebuild() retires the row whose
// tap passed it.
QCoro::Task<void> FileSourceBrowserPage::open(SourceEntry entry) {
  QPointer<FileSourceBrowserPage> self(this);
  if (loading()) co_return;
  if (entry.isFolder) {
    // The path grows before the load because node() reads its last element. A failed listing
    // leaves the folder entered, so Retry asks for the same one.
    path_ << entry;
    co_await load();
    co_return;
  }
  if (!sources_) co_return;
  opening_ = true;
  playError_.reset();
  rebuild();
  std::shared_ptr<PlayableStream> stream;
  // Three outcomes: no value means the stream was resolved, an empty string asks for the generic
  // play message, and other text is shown as it is.
  std::optional<QString> failure;
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::shared_ptr<PlayableStream>> resolving = sources_->resolve(entry.ref);
  try {
    stream = co_await std::move(resolving);
  } catch (const PluginException& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    CDL_WARN("file-browser") << "Opening a file failed:" << e.what();
    failure = QString();
  }
  // A popped page can outlive its removal until it is deleted, so a live pointer alone does not
  // show that the user still wants the stream.
  if (!self || !self->stillShown()) {
    releaseUnwanted(stream);
    co_return;
  }
  if (failure) {
    playError_ = failure->isEmpty() ? fileSourceText(this, FileSourceText::PlayFailed) : *failure;
  } else if (onPlay_) {
    SourceSelection selection{entry, entry.ref, entry.name, stream};
    onPlay_(std::move(selection));
  } else {
    releaseUnwanted(stream);
  }
  // onPlay_ runs foreign code that may have closed and deleted this page.
  if (!self) co_return;
  opening_ = false;
  rebuild();
}

bool FileSourceBrowserPage::stillShown() const {
  AppNavigator* nav = AppNavigator::of(this);
  if (!nav) return isVisible();
  // The top page counts as shown even when canPopPage() refuses it.
  return nav->canPopPage(this) || (nav->top() && nav->top()->page == this);
}

// At the top level the answer is true even during a load, and open() then releases a stream that
// comes too late. Inside a folder the back action is absorbed, and during a load it has no other
// effect.
bool FileSourceBrowserPage::handleBack() {
  if (path_.isEmpty()) return true;
  if (!loading()) up();
  return false;
}

void FileSourceBrowserPage::publishContext() {
  PageContextData context{QStringLiteral("file_source_browser")};
  context.entity = OrderedJson{{"source_id", sourceId_.toStdString()}};
  // The entry count covers what has been loaded so far: a folder of 250 reports 100 after its
  // first page.
  context.state = OrderedJson{{"folderDepth", path_.size()},
                              {"loading", loading()},
                              {"visibleEntryCount", entries().size()}};
  setPageContext(std::move(context));
}

void FileSourceBrowserPage::rebuild() {
  setTitle(path_.isEmpty() ? name_ : path_.last().name);
  publishContext();
  // A rebuild can run inside a click on this same content (tap, open(), rebuild()), hence
  // retireWidget() and no plain delete.
  if (content_) retireWidget(content_);
  const bool busy = loading();
  const std::optional<QString> error = this->error();
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("file-browser-content"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (busy) {
    auto* bar = new AppProgressBar;
    bar->setObjectName(QStringLiteral("file-browser-progress"));
    column->addWidget(bar);
  }
  if (error) {
    auto* retry =
        new AppButton(fileSourceText(this, FileSourceText::Retry), AppButtonVariant::Ghost);
    retry->setObjectName(QStringLiteral("file-browser-retry"));
    retry->setAccessibleName(retry->text());
    retry->setEnabled(!busy);
    connect(retry, &QAbstractButton::clicked, this, [this] {
      // Loading is tested again at click time because the enabled state dates from the last draw.
      // After a failed play this lists the folder again and clears the message; it does not replay
      // the file.
      if (!loading()) detach(load(), QStringLiteral("file browser listing"));
    });
    auto* alert = new AppAlert(*error, {}, retry, FeedbackKind::Error);
    alert->setObjectName(QStringLiteral("file-browser-error"));
    auto* holder = new QWidget;
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(16, 8, 16, 8);
    holderLayout->addWidget(alert);
    column->addWidget(holder);
  }

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("file-browser-list"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  auto* listBody = new QWidget;
  auto* list = new QVBoxLayout(listBody);
  list->setContentsMargins(AppSpacing::page(this));
  list->setSpacing(0);
  if (!path_.isEmpty()) {
    std::function<void()> tap;
    if (!busy) tap = [this] { up(); };
    auto* back = ContentRow::withText(fileSourceText(this, FileSourceText::BackToParent), {},
                                      new FileSourceGlyph(kBrowserBackGlyph, 20), nullptr, tap);
    back->setObjectName(QStringLiteral("file-browser-up"));
    back->surface()->setAccessibleName(fileSourceText(this, FileSourceText::BackToParent));
    list->addWidget(back);
  }
  for (const SourceEntry& entry : entries()) {
    std::function<void()> tap;
    // The entry is captured by copy, since the loader's list can change while the row exists.
    if (!busy) tap = [this, entry] { detach(open(entry), QStringLiteral("file browser open")); };
    auto* row = ContentRow::withText(
        entry.name, {},
        new FileSourceGlyph(entry.isFolder ? kBrowserFolderGlyph : kBrowserFileGlyph, 20), nullptr,
        tap);
    row->setObjectName(QStringLiteral("file-browser-entry-") + entry.ref.id);
    row->surface()->setAccessibleName(entry.name);
    list->addWidget(row);
  }
  // The note waits for a finished listing without an error, so that a pending or failed one is not
  // reported as an empty folder.
  if (entries().isEmpty() && !busy && !error) {
    auto* empty = ContentRow::withText(fileSourceText(this, FileSourceText::NoBrowsableMedia), {});
    empty->setObjectName(QStringLiteral("file-browser-empty"));
    list->addWidget(empty);
  }
  if (folder_->nextOffset()) {
    auto* more =
        new AppButton(fileSourceText(this, FileSourceText::LoadMore), AppButtonVariant::Ghost);
    more->setObjectName(QStringLiteral("file-browser-load-more"));
    more->setAccessibleName(more->text());
    more->setEnabled(!busy);
    connect(more, &QAbstractButton::clicked, this, [this] {
      if (!loading()) detach(load(true), QStringLiteral("file browser listing"));
    });
    list->addWidget(more, 0, Qt::AlignHCenter);
  }
  list->addStretch(1);
  scroll->setWidget(listBody);
  column->addWidget(scroll, 1);
  column_->addWidget(content_);
  broadcastTheme(content_);
}

QWidget* makeFileSourceBrowserPage(const SourceRouteArgs& args) {
  return new FileSourceBrowserPage(args.manager, args.sourceId, args.title, args.root, args.onPlay);
}

}  // namespace cdl
