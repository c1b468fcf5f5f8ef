/*
 * Turns one file source into a list row and runs the dialogs that add, rename or remove a source.
 * fileSourceRowState condenses the source, its connection and the library's counts into a state,
 * from which the row builds its labels, menu and progress bar. Later count changes pass through
 * the same function, but touch only the status line and the bar. While the row is shown it asks
 * the library to watch its counts. The dialogs are coroutines that can outlive the row or the
 * controller, so they hold both through QPointer and check again after a wait.
 */
#include "features/sources/view/file_source_row.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_errors.h"
#include "data/library/library_scan_store.h"
#include "features/sources/view/file_source_glyph.h"
#include "features/sources/view/scan_scope_page.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "l10n/file_source_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl {

namespace {

constexpr char32_t kRowFolderGlyph = 0xE0D7;
constexpr char32_t kRowRescanGlyph = 0xE145;
constexpr char32_t kRowBrowseGlyph = 0xE247;
constexpr char32_t kRowEditGlyph = 0xE1F9;
constexpr char32_t kRowDisableGlyph = 0xE12E;
constexpr char32_t kRowEnableGlyph = 0xE13C;
constexpr char32_t kRowRemoveGlyph = 0xE18E;

// Serves both as the key of the Save button and as the object name it is looked up by, so the two
// uses have to match.
const QString kNameSaveKey = QStringLiteral("file-source-name-save");

// The message of a failed rename, enable or remove: the library's own text when it has one.
QString fileSourceFailureMessage(std::exception_ptr failure, const QString& fallback) {
  // Rethrowing is how the type of a stored exception is recovered. Clauses are tried in order, so
  // std::exception stays last; it is also the only one that logs, because its text is not shown to
  // the user.
  try {
    std::rethrow_exception(failure);
  } catch (const LibraryStateError& e) {
    return e.message();
  } catch (const LibraryArgumentError& e) {
    return QString::fromStdString(e.what());
  } catch (const std::exception& e) {
    CDL_WARN("file-sources") << "A file-source change failed:" << e.what();
  }
  return fallback;
}

void toastFileSourceFailure(const QWidget* context, std::exception_ptr failure,
                            FileSourceText fallback) {
  showAppToast(context, fileSourceFailureMessage(failure, fileSourceText(context, fallback)),
               FeedbackKind::Error);
}

}  // namespace

// Builds a fresh snapshot and changes nothing. The constructor and applyCounts both use it, so
// first display and later updates word the status line alike.
FileSourceRowState fileSourceRowState(const FileSource& source,
                                      const FileSourceController& controller,
                                      const std::optional<SourceConfig>& config,
                                      const QWidget* context) {
  FileSourceRowState state;
  state.enabled = source.enabled;
  // A disabled source never counts as scanning, even if its stored status still says so.
  state.scanningNow = source.enabled && source.status == scan_status::scanning;
  // The source's own name wins, then the name of its connection. Without either, the row says that
  // setup is required.
  if (source.name && !source.name->isEmpty())
    state.displayName = *source.name;
  else if (config)
    state.displayName = SourcePresentation::displayName(context, *config);
  else
    state.displayName = fileSourceText(context, FileSourceText::SourceSetupRequired);
  LibraryScanner* library = controller.library();
  // Metadata progress is looked up only for an enabled source that is not being scanned; otherwise
  // the three fields keep their defaults and the line below leaves scraping out.
  if (state.enabled && !state.scanningNow && library) {
    if (const auto progress = library->knownMetadataProgress(source.id)) {
      state.scraped = progress->done;
      state.toScrape = progress->total;
      state.waitingForNetwork = progress->waitingForNetwork;
    }
  }
  const QString dot = QStringLiteral(" · ");
  QString line;
  if (state.enabled) {
    line = fileSourceStatusText(context, source.status);
    if (state.scanningNow) {
      // A count the library does not know yet is shown as 0.
      const qint64 found = library ? library->knownScannedMediaCount(source.id).value_or(0) : 0;
      line += dot + fileSourceText(context, FileSourceText::MediaFilesFound).arg(found);
    } else if (state.toScrape > 0) {
      // Waiting for the network is tested before scraping, so a stalled run reports what is
      // unfinished instead of a progress that does not move. With 12 of 40 done and the network
      // there, the scraping text receives 12 and 40.
      if (state.offline())
        line += dot + fileSourceText(context, FileSourceText::WaitingForNetwork)
                          .arg(state.unfinished());
      else if (state.scraping())
        line += dot + fileSourceText(context, FileSourceText::Scraping)
                          .arg(state.scraped)
                          .arg(state.toScrape);
      else
        line += dot + fileSourceText(context, FileSourceText::ScrapingDone);
    }
  } else {
    line = fileSourceText(context, FileSourceText::Disabled);
  }
  // The error is appended for disabled sources too, and its mere presence marks the row as failed,
  // which colours the status text.
  if (const auto shown = fileSourceErrorText(context, source.error)) {
    line += dot + *shown;
    state.failed = true;
  }
  state.statusLine = line;
  // Browsing needs the source and its connection both enabled. Rescanning also needs the
  // controller to be idle: a scan of another source blocks it as well.
  state.browsable = state.enabled && config && config->enabled;
  state.rescannable = state.browsable && !controller.scanning();
  return state;
}

QString fileSourceStatusText(const QWidget* context, const QString& status) {
  using FST = FileSourceText;
  if (status == scan_status::waiting) return fileSourceText(context, FST::StatusNotScanned);
  if (status == scan_status::scanning) return fileSourceText(context, FST::StatusScanning);
  if (status == scan_status::complete) return fileSourceText(context, FST::StatusComplete);
  if (status == scan_status::failed) return fileSourceText(context, FST::StatusFailed);
  if (status == scan_status::interrupted) return fileSourceText(context, FST::StatusInterrupted);
  // A status outside the known set is shown as it is stored.
  return status;
}

std::optional<QString> fileSourceErrorText(const QWidget* context,
                                           const std::optional<QString>& error) {
  // The error field can hold the scanAgain marker in place of a message, and only that marker is
  // translated. Other text passes through unchanged, and no error stays no error.
  if (error && *error == scan_status::scanAgain)
    return fileSourceText(context, FileSourceText::ScanAgain);
  return error;
}

QString fileSourceFailureText(const QWidget* context, FileSourceFailure failure) {
  return fileSourceText(context, failure == FileSourceFailure::bind ? FileSourceText::FailureBind
                                                                    : FileSourceText::FailureScan);
}

// --- progress bar ------------------------------------------------------------------------------

FileSourceProgressBar::FileSourceProgressBar(qint64 done, qint64 total, QWidget* parent)
    : QWidget(parent), done_(done), total_(total) {
  setFixedHeight(2);
  setAccessibleName(indeterminate() ? QString() : QStringLiteral("%1/%2").arg(done_).arg(total_));
  // Only the indeterminate bar is animated. A tick every 50 ms moves the phase by 2 of 100, so one
  // sweep takes 50 ticks, or 2.5 seconds.
  if (indeterminate()) timer_ = startTimer(50);
}

double FileSourceProgressBar::fraction() const {
  // Guards the division. The clamp below keeps the bar within its track if done runs past total:
  // 45 of 40 gives 1.0.
  if (total_ <= 0) return 0;
  return std::clamp(double(done_) / double(total_), 0.0, 1.0);
}

void FileSourceProgressBar::timerEvent(QTimerEvent* event) {
  // Timers other than the animation's belong to the base class.
  if (event->timerId() != timer_) return QWidget::timerEvent(event);
  phase_ = (phase_ + 2) % 100;
  update();
}

void FileSourceProgressBar::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF box = rect();
  const double radius = box.height() / 2;
  p.setBrush(t.colors.muted);
  p.drawRoundedRect(box, radius, radius);
  QRectF filled = box;
  if (indeterminate()) {
    const double w = box.width() * 0.3;
    // The segment starts fully left of the track and travels the track's width plus its own. At
    // width 100 it is 30 wide: phase 0 puts its left edge at -30, phase 50 at 35 and phase 98 at
    // 97.4. The intersection cuts off what sticks out at either end.
    filled = QRectF(box.left() + (box.width() + w) * phase_ / 100.0 - w, box.top(), w, box.height())
                 .intersected(box);
  } else {
    filled.setWidth(box.width() * fraction());
  }
  p.setBrush(t.colors.primary);
  // Nothing is drawn at zero width, as at phase 0 or with nothing done.
  if (filled.width() > 0) p.drawRoundedRect(filled, radius, radius);
}

// --- row ---------------------------------------------------------------------------------------

FileSourceRow::FileSourceRow(FileSource source, FileSourceController* controller,
                             std::optional<SourceConfig> config, SourcePlay onPlay, QWidget* parent)
    : QWidget(parent),
      source_(std::move(source)),
      controller_(controller),
      config_(std::move(config)),
      onPlay_(std::move(onPlay)) {
  // Copied so that the lambdas below can hold the id by value and need no access to the row.
  const QString id = source_.id;
  setObjectName(QStringLiteral("file-source-") + id);
  // Comes before the widgets, since names, texts, colours and menu actions below are all read from
  // it.
  state_ = fileSourceRowState(source_, *controller, config_, this);
  setAccessibleName(state_.displayName);

  auto* leading = new FileSourceGlyph(kRowFolderGlyph, 20);
  leading->setAccessibleName(state_.displayName);

  auto* subtitle = new QWidget;
  auto* column = new QVBoxLayout(subtitle);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QString root = source_.root.value_or(QString());
  auto* rootText =
      sourceRowText(root.isEmpty() ? fileSourceText(this, FileSourceText::RootFolder) : root);
  rootText->setObjectName(QStringLiteral("file-source-root-") + id);
  // Room for two lines of a long path plus 2 pixels; a longer one does not make the row taller.
  rootText->setMaximumHeight(rootText->fontMetrics().lineSpacing() * 2 + 2);
  column->addWidget(rootText);
  column->addSpacing(4);
  status_ = sourceRowText(state_.statusLine);
  status_->setObjectName(QStringLiteral("file-source-status-") + id);
  status_->setAccessibleName(state_.statusLine);
  if (state_.failed)
    status_->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
  column->addWidget(status_);
  statusColumn_ = column;
  // Has to follow the status label: the bar is appended to the end of the column, and its removal
  // relies on being last there.
  placeProgressBar();
  // The counts come from the library's query thread: the row takes them in as they arrive.
  if (LibraryScanner* library = controller->library())
    connect(library, &LibraryScanner::fileSourceCountsChanged, this,
            [this, id](const QStringList& ids) {
              if (ids.contains(id)) applyCounts();
            });

  // The menu actions may fire after the row or the controller is gone, so they capture guarded
  // pointers and test them when run.
  QPointer<FileSourceRow> self(this);
  QPointer<FileSourceController> ctl(controller);
  QList<SourceRowAction> actions;
  SourceRowAction rescan{fileSourceText(this, FileSourceText::Rescan),
                         kRowRescanGlyph,
                         {},
                         QStringLiteral("file-source-scan-") + id};
  // When a rescan is not possible the action stays in the menu without a handler. The handler
  // itself needs only the controller, not the row.
  if (state_.rescannable)
    rescan.onPressed = [ctl, id] {
      if (ctl) detach(ctl->scan(QStringList{id}), QStringLiteral("file source rescan"));
    };
  actions << rescan;
  SourceRowAction browseAction{fileSourceText(this, FileSourceText::BrowseFiles),
                               kRowBrowseGlyph,
                               {},
                               QStringLiteral("file-source-browse-") + id};
  // Same pattern as the rescan: the entry is listed either way, but gets a handler only when
  // browsing is possible.
  if (state_.browsable)
    browseAction.onPressed = [self] {
      if (self) self->browse();
    };
  actions << browseAction;
  const QString shownName = state_.displayName;
  actions << SourceRowAction{fileSourceText(this, FileSourceText::Edit), kRowEditGlyph,
                             [self, ctl, id, shownName] {
                               if (self && ctl)
                                 detach(renameFileSourcePrompt(self, ctl, id, shownName),
                                        QStringLiteral("file source rename"));
                             },
                             QStringLiteral("file-source-edit-") + id};
  // Fixed at construction, so the action asks for the opposite of the state its label was chosen
  // from.
  const bool enabled = source_.enabled;
  actions << SourceRowAction{
      fileSourceText(this, enabled ? FileSourceText::Disable : FileSourceText::Enable),
      enabled ? kRowDisableGlyph : kRowEnableGlyph,
      [self, ctl, id, enabled] {
        if (!ctl) return;
        try {
          // Runs synchronously, so a failure arrives here as an exception. The row is tested only
          // afterwards, because the change itself does not need it, just the toast.
          ctl->setEnabled(id, !enabled);
        } catch (...) {
          if (self)
            toastFileSourceFailure(self, std::current_exception(), FileSourceText::EnableFailed);
        }
      },
      QStringLiteral("file-source-toggle-") + id};
  actions << SourceRowAction{fileSourceText(this, FileSourceText::Remove), kRowRemoveGlyph,
                             [self, ctl, id] {
                               if (self && ctl)
                                 detach(removeFileSourceConfirmed(self, ctl, id),
                                        QStringLiteral("file source removal"));
                             },
                             QStringLiteral("file-source-delete-") + id, true};
  menu_ = new SourceActionsMenu(state_.displayName, actions, !controller->scanning());
  menu_->setObjectName(QStringLiteral("file-source-menu-") + id);

  SourceListRow::Parts parts;
  parts.title = state_.displayName;
  parts.leading = leading;
  parts.subtitle = subtitle;
  parts.trailing = menu_;
  // A tap on the row does the same as the browse action, and is left unset under the same
  // condition.
  if (state_.browsable)
    parts.onTap = [self] {
      if (self) self->browse();
    };
  row_ = new SourceListRow(std::move(parts));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(row_);
}

// Gives back a watch that is still held when the row is destroyed while visible.
FileSourceRow::~FileSourceRow() { watchCounts(false); }

void FileSourceRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  watchCounts(true);
}

void FileSourceRow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  watchCounts(false);
}

void FileSourceRow::watchCounts(bool watching) {
  // A non-null counts_ means this row is watching. A repeated show or hide therefore returns here,
  // and each watch taken is released at most once.
  if (watching == !counts_.isNull()) return;
  if (watching) {
    LibraryScanner* library = controller_ ? controller_->library() : nullptr;
    if (!library) return;
    // Remembers which scanner was asked, so the release goes to that same one without going
    // through controller_ again.
    counts_ = library;
    library->watchCounts(source_.id, true);
  } else {
    counts_->watchCounts(source_.id, false);
    counts_.clear();
  }
}

// Replaces the bar instead of updating it, because its amounts are set at construction. It can be
// called at any time after the column exists, and leaves no bar when there is neither a scan nor
// scraping.
void FileSourceRow::placeProgressBar() {
  if (progress_) {
    // Deleting the widget also takes it out of the layout, which makes the spacing the last item.
    // The takeAt below depends on this order; it hands over ownership of the item, hence the
    // delete.
    delete progress_;
    progress_ = nullptr;
    // The spacing above the bar goes with it.
    delete statusColumn_->takeAt(statusColumn_->count() - 1);
  }
  if (!state_.scanningNow && !state_.scraping()) return;
  statusColumn_->addSpacing(8);
  // A scan has no known total, so 0 of 0 asks for the moving bar. Scraping gets real amounts.
  progress_ = state_.scanningNow ? new FileSourceProgressBar(0, 0)
                                 : new FileSourceProgressBar(state_.scraped, state_.toScrape);
  progress_->setObjectName(QStringLiteral("file-source-progress-") + source_.id);
  statusColumn_->addWidget(progress_);
}

void FileSourceRow::applyCounts() {
  if (!controller_) return;
  // Computed from the source and connection the row was built with. Only counts and status line
  // are taken over; name, menu and the browsable and rescannable flags stay as the constructor set
  // them.
  const FileSourceRowState next = fileSourceRowState(source_, *controller_, config_, this);
  const bool barMoved = next.scraped != state_.scraped || next.toScrape != state_.toScrape ||
                        next.waitingForNetwork != state_.waitingForNetwork;
  state_.scraped = next.scraped;
  state_.toScrape = next.toScrape;
  state_.waitingForNetwork = next.waitingForNetwork;
  // Compared first, so a signal that changes nothing visible leaves the label and its accessible
  // name alone.
  if (next.statusLine != state_.statusLine) {
    state_.statusLine = next.statusLine;
    status_->setText(next.statusLine);
    status_->setAccessibleName(next.statusLine);
  }
  // A bar for a running scan shows no amounts, and rebuilding it would send its animation back to
  // the start. Otherwise going from 12 to 13 of 40 swaps the bar, and reaching a state without
  // scraping removes it.
  if (barMoved && !state_.scanningNow) placeProgressBar();
}

void FileSourceRow::browse() {
  // The connection and the controller are dereferenced below, so both are tested here and not only
  // the flag.
  if (!state_.browsable || !config_ || !controller_) return;
  std::optional<ResourceRef> root;
  // An empty root is treated like a missing one: the browser gets no root, matching the root
  // folder label the row shows.
  if (source_.root && !source_.root->isEmpty()) root = ResourceRef{config_->id, *source_.root};
  SourceRouteArgs args;
  args.manager = controller_->sources();
  args.library = controller_->library();
  args.sourceId = config_->id;
  args.title = state_.displayName;
  args.root = root;
  args.onPlay = onPlay_;
  SourceRoutes::push(this, SourceRoutes::kFileSourceBrowserPage, args);
}

// --- operations --------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> promptFileSourceName(QWidget* context, QString title,
                                                         QString initial) {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  auto* input = new SettingsTextInput(fileSourceText(context, FileSourceText::NameField));
  input->setObjectName(QStringLiteral("file-source-name-input"));
  input->setAccessibleName(fileSourceText(context, FileSourceText::NameField));
  input->setText(initial);
  column->addWidget(input);
  // The typed text is mirrored into shared storage because the input belongs to the dialog and may
  // no longer exist when the coroutine resumes.
  auto text = std::make_shared<QString>(initial);
  QObject::connect(input, &QLineEdit::textChanged, input,
                   [text](const QString& value) { *text = value; });
  // The order matters: the dialog's result is compared with 1 below, the index of Save.
  QList<SettingsDialogButton> buttons{
      {fileSourceText(context, FileSourceText::Cancel), int(AppButtonVariant::Outline),
       QStringLiteral("file-source-name-cancel")},
      {fileSourceText(context, FileSourceText::Save), int(AppButtonVariant::Primary),
       kNameSaveKey}};
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<int> asking = showSettingsFormDialog(context, title, body, buttons);
  // The dialog is up now: Save stays inert while the name is blank.
  if (QWidget* card = body->parentWidget()) {
    if (auto* save = card->findChild<QAbstractButton*>(kNameSaveKey)) {
      // Set once by hand, since textChanged reports only later edits and the initial text was put
      // in before this connection was made.
      save->setEnabled(!initial.trimmed().isEmpty());
      QObject::connect(input, &QLineEdit::textChanged, save, [save](const QString& value) {
        save->setEnabled(!value.trimmed().isEmpty());
      });
    }
  }
  const int chosen = co_await std::move(asking);
  std::optional<QString> name;
  // Any other result yields no name, and so does a blank one, even if the dialog closed through
  // Save. Outer spaces are dropped: "  Films " becomes "Films".
  if (chosen == 1 && !text->trimmed().isEmpty()) name = text->trimmed();
  co_return name;
}

QCoro::Task<void> addFileSource(QWidget* context, FileSourceController* controller,
                                QString connectionId) {
  // Two dialogs follow, and either object may be destroyed while one is open. Both pointers are
  // therefore tested after each dialog before they are used again.
  QPointer<QWidget> view(context);
  QPointer<FileSourceController> ctl(controller);
  if (!ctl) co_return;
  // g++ 12: see docs/ARCHITECTURE.md
  std::optional<SourceConfig> connection;
  // The matching configuration is copied, so nothing below points into the manager's list while
  // the coroutine is suspended. If the connection is no longer listed, the flow ends without a
  // dialog.
  if (SourceManager* sources = ctl->sources())
    for (const SourceConfig& config : sources->configs())
      if (config.id == connectionId) connection = config;
  if (!connection) co_return;
  QCoro::Task<std::optional<SourceEntry>> picking =
      chooseScanScope(context, ctl->sources(), *connection, false, false);
  const std::optional<SourceEntry> entry = co_await std::move(picking);
  // Cancelling the folder choice ends the flow here, as cancelling the name does further down; in
  // both cases nothing has been added yet.
  if (!entry || !view || !ctl) co_return;
  const QString title = fileSourceText(view, FileSourceText::NameTitle);
  // Only a suggestion: it prefills the name field, and the user can change it before saving.
  const QString suggested = ctl->suggestedName(connectionId, *entry);
  QCoro::Task<std::optional<QString>> naming = promptFileSourceName(view, title, suggested);
  const std::optional<QString> name = co_await std::move(naming);
  if (!name || !view || !ctl) co_return;
  const SourceEntry chosen = *entry;
  const QString chosenName = *name;
  QCoro::Task<void> adding = ctl->add(connectionId, chosen, chosenName);
  co_await std::move(adding);
}

QCoro::Task<void> removeFileSourceConfirmed(QWidget* context, FileSourceController* controller,
                                            QString id) {
  QPointer<QWidget> view(context);
  QPointer<FileSourceController> ctl(controller);
  if (!ctl) co_return;
  // Read before asking, because the number is part of the question. It is not read again after the
  // answer.
  const qint64 impact = ctl->impact(id);
  const QString message = fileSourceText(context, FileSourceText::DeleteText).arg(impact);
  const QString title = fileSourceText(context, FileSourceText::DeleteTitle);
  const QString cancel = fileSourceText(context, FileSourceText::Cancel);
  const QString remove = fileSourceText(context, FileSourceText::Remove);
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<bool> asking = showSettingsConfirm(context, cancel, remove, message, title, true);
  const bool confirmed = co_await std::move(asking);
  // The row is not required here: a confirmed removal goes ahead even if the view has gone, as
  // long as the controller is alive.
  if (!confirmed || !ctl) co_return;
  // Keeps the failure past the catch block, so the toast is raised after the removal has ended and
  // only if the view still exists.
  std::exception_ptr failure;
  QCoro::Task<void> removing = ctl->remove(id);
  try {
    co_await std::move(removing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && view) toastFileSourceFailure(view, failure, FileSourceText::RemoveFailed);
}

QCoro::Task<void> renameFileSourcePrompt(QWidget* context, FileSourceController* controller,
                                         QString id, QString currentName) {
  QPointer<QWidget> view(context);
  QPointer<FileSourceController> ctl(controller);
  const QString title = fileSourceText(context, FileSourceText::NameTitle);
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::optional<QString>> naming = promptFileSourceName(context, title, currentName);
  const std::optional<QString> name = co_await std::move(naming);
  // As with removal, only the controller is needed to go on. The name arrives trimmed and not
  // blank, since the prompt returns nothing otherwise.
  if (!name || !ctl) co_return;
  try {
    // Not awaited: a failure is thrown straight from the call, and the toast can be built inside
    // the handler.
    ctl->rename(id, *name);
  } catch (...) {
    if (view) toastFileSourceFailure(view, std::current_exception(), FileSourceText::RenameFailed);
  }
}

}  // namespace cdl
