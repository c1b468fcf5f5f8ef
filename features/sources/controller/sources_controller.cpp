/*
 * Runs the operations behind the sources page and publishes their outcome as a SourcesState that
 * is replaced as a whole. An operation marks the state busy, awaits the SourceManager or the
 * PlaybackLauncher, and turns an exception into a failure of the matching kind. Browsing, going
 * back, entering a folder and a successful enable, disable or removal go on to load(), which fills
 * the overview or the current folder. After an await the coroutines check a QPointer to the
 * controller before touching its members again, since it can be deleted while they are suspended.
 * State changes go through set(), which drops them once dispose() has run.
 */
#include "features/sources/controller/sources_controller.h"

#include <QSet>

#include "capabilities/library/library_scanner.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "data/library/library_service.h"

namespace cdl {

namespace {

constexpr int kSourcesPageSize = 100;

// The id decides, not the connection: a source whose id has the prefix counts as a sync one even
// when its source field names an ordinary connection.
bool syncFileSource(const FileSource& source) {
  return source.id.startsWith(QLatin1String("sync:"));
}

}  // namespace

SourcesController::SourcesController(LibraryScanner* library, SourceManager& sources,
                                     QObject* parent)
    : QObject(parent), library_(library), sources_(&sources) {
  // Library changes are heard through the scanner's parent. If that is not a LibraryService there
  // is no subscription, though the file source lists are still read afresh on each request.
  if (library) {
    if (auto* service = qobject_cast<LibraryService*>(library->parent()))
      librarySubscription_ =
          connect(service, &LibraryService::changed, this, &SourcesController::notify);
  }
  sourceSubscription_ =
      connect(&sources, &SourceManager::changed, this, &SourcesController::onSourceChange);
  // An operation waiting on a manager that goes away may never be answered.
  connect(&sources, &QObject::destroyed, this, [this] {
    // This connection is not kept in a member, so dispose() leaves it in place and the flag has to
    // be checked here. busy starts out true, so a manager lost before the first load also ends in
    // a load failure.
    if (!disposed_ && state_.busy) endWithoutManager(SourcesFailureKind::load);
  });
}

SourcesController::~SourcesController() { dispose(); }

void SourcesController::dispose() {
  // The destructor calls this too, so a second call must do nothing. Coroutines already suspended
  // run on, but set() drops what they bring and state_ stays as it was, busy included.
  if (disposed_) return;
  disposed_ = true;
  disconnect(librarySubscription_);
  disconnect(sourceSubscription_);
}

void SourcesController::set(SourcesState next) {
  if (disposed_) return;
  state_ = std::move(next);
  Q_EMIT changed();
}

void SourcesController::endWithoutManager(SourcesFailureKind kind) {
  // Nothing will finish the operation any more: the page must not wait on it for ever.
  set(state_.copyWith({.busy = false, .failure = SourcesFailure{kind, std::nullopt}}));
}

void SourcesController::notify() {
  if (!disposed_) Q_EMIT changed();
}

void SourcesController::onSourceChange(const SourceChange&) {
  if (disposed_) return;
  if (state_.browsing && sources_ && !sources_->sourceVisibleToAccount(state_.browsing->id)) {
    // The browsed source now belongs to another account: leave it without a reload.
    set(state_.copyWith({.browsing = std::optional<SourceConfig>(),
                         .path = QList<SourceEntry>{},
                         .entries = QList<SourceEntry>{},
                         .nextOffset = std::optional<qint64>()}));
    return;
  }
  notify();
}

// The stages share one failure: the manager's load, then its reload for a fresh overview, or one
// page of the listing for a browsed source. A stage is skipped once an earlier one has failed.
// Pass more while nextOffset is set; without it the request starts at 0 and its page goes after
// the entries already held.
QCoro::Task<void> SourcesController::load(bool more) {
  QPointer self(this);
  set(state_.copyWith({.busy = true, .failure = std::optional<SourcesFailure>()}));
  // Copied before the first await, because the state can be replaced while this coroutine is
  // suspended. The request then still matches the place the load was started from.
  const std::optional<SourceConfig> browsing = state_.browsing;
  const QList<SourceEntry> path = state_.path;
  const std::optional<qint64> offset = state_.nextOffset;
  std::optional<SourcesFailure> failure;
  std::optional<BrowseResult> result;
  SourceManager* sources = sources_.data();
  if (!sources) {
    endWithoutManager(SourcesFailureKind::load);
    co_return;
  }
  // g++ 12: see docs/ARCHITECTURE.md
  auto loading = sources->load();
  // A PluginException brings a message for the page, another std::exception leaves it empty.
  // Catching both here matters for browse() and back(), whose detached task has no caller to
  // handle them.
  try {
    co_await std::move(loading);
  } catch (const PluginException& e) {
    failure = SourcesFailure{SourcesFailureKind::load, e.message()};
  } catch (const std::exception&) {
    failure = SourcesFailure{SourcesFailureKind::load, std::nullopt};
  }
  // The order matters: sources_ is a member, so it may be read only once self shows that the
  // controller still exists. A non-null sources_ then also means that the raw pointer sources is
  // still valid.
  if (!self) co_return;
  if (!sources_) {
    endWithoutManager(SourcesFailureKind::load);
    co_return;
  }
  if (!failure && !browsing && !more) {
    auto reloading = sources->reload();
    try {
      co_await std::move(reloading);
    } catch (const PluginException& e) {
      failure = SourcesFailure{SourcesFailureKind::load, e.message()};
    } catch (const std::exception&) {
      failure = SourcesFailure{SourcesFailureKind::load, std::nullopt};
    }
    if (!self) co_return;
    if (!sources_) {
      endWithoutManager(SourcesFailureKind::load);
      co_return;
    }
  }
  if (!failure && browsing) {
    BrowseRequest request;
    if (!path.isEmpty()) request.parent = path.last().ref;
    // For a folder of 250 files the first page asks for offset 0 and limit 100. The nextOffset of
    // 100 in the answer becomes the offset of the next page, then 200, until a page comes without
    // one.
    request.offset = more && offset ? *offset : 0;
    request.limit = kSourcesPageSize;
    auto listing = sources->browse(browsing->id, request);
    try {
      result = co_await std::move(listing);
    } catch (const PluginException& e) {
      failure = SourcesFailure{SourcesFailureKind::load, e.message()};
    } catch (const std::exception&) {
      failure = SourcesFailure{SourcesFailureKind::load, std::nullopt};
    }
    if (!self) co_return;
    if (!sources_) {
      endWithoutManager(SourcesFailureKind::load);
      co_return;
    }
  }
  SourcesState::Changes changes{.busy = false, .failure = failure};
  // Without a result, entries and nextOffset stay out of the changes, so a failed listing leaves
  // the earlier entries on the page.
  if (result) {
    QList<SourceEntry> entries = more ? state_.entries : QList<SourceEntry>{};
    entries.append(result->entries);
    changes.entries = std::move(entries);
    changes.nextOffset = result->nextOffset;
  }
  set(state_.copyWith(std::move(changes)));
}

void SourcesController::browse(const SourceConfig& config) {
  set(state_.copyWith({.browsing = std::optional<SourceConfig>(config),
                       .path = QList<SourceEntry>{},
                       .entries = QList<SourceEntry>{}}));
  // A QCoro task starts at once, so load() reads the browsing and path set above and marks the
  // state busy before browse() returns.
  detach(load(), QStringLiteral("sources browse"));
}

QCoro::Task<std::optional<SourceSelection>> SourcesController::open(SourceEntry entry,
                                                                    std::function<bool()> wanted) {
  QPointer self(this);
  std::optional<SourceSelection> none;
  // A disc is played as one item even when it is a folder. A plain folder joins the path before
  // its listing is known, so after a failed listing the path ends in that folder while entries
  // still holds its parent's.
  if (entry.isFolder && !entry.isDisc) {
    QList<SourceEntry> path = state_.path;
    path.append(entry);
    set(state_.copyWith({.path = std::move(path)}));
    auto loading = load();
    co_await std::move(loading);
    co_return none;
  }
  set(state_.copyWith({.busy = true, .failure = std::optional<SourcesFailure>()}));
  SourceManager* sources = sources_.data();
  if (!sources) {
    endWithoutManager(SourcesFailureKind::play);
    co_return none;
  }
  // The launcher is a local of the coroutine, so it lives on in the frame while select() is
  // awaited.
  PlaybackLauncher launcher(*sources);
  std::optional<SourceSelection> selection;
  std::optional<SourcesFailure> failure;
  auto selecting = launcher.select(entry.ref, entry.name, wanted, entry);
  try {
    selection = co_await std::move(selecting);
  } catch (const PluginException& e) {
    failure = SourcesFailure{SourcesFailureKind::play, e.message()};
  } catch (const std::exception&) {
    failure = SourcesFailure{SourcesFailureKind::play, std::nullopt};
  }
  if (!self) {
    // Nobody is left to hand the stream to.
    if (selection && selection->stream) {
      // The coroutine frame outlives the controller, so the release can still be awaited here.
      // none is returned afterwards, so that no caller receives a stream already released.
      auto releasing = selection->stream->release();
      co_await std::move(releasing);
    }
    co_return none;
  }
  if (failure)
    set(state_.copyWith({.busy = false, .failure = failure}));
  else
    set(state_.copyWith({.busy = false}));
  co_return selection;
}

void SourcesController::back() {
  // From the path [Movies, Old] one step gives [Movies], the next gives the source's root, and a
  // third clears browsing. Entries are emptied at once, so that the files of the folder just left
  // are not shown under the new path while load() runs.
  if (!state_.path.isEmpty()) {
    QList<SourceEntry> path = state_.path;
    path.removeLast();
    set(state_.copyWith({.path = std::move(path),
                         .entries = QList<SourceEntry>{},
                         .nextOffset = std::optional<qint64>()}));
  } else {
    set(state_.copyWith({.browsing = std::optional<SourceConfig>(),
                         .entries = QList<SourceEntry>{},
                         .nextOffset = std::optional<qint64>()}));
  }
  detach(load(), QStringLiteral("sources back"));
}

bool SourcesController::isExpanded(const SourceConfig& config) const {
  return state_.expanded.value(config.id, false);
}

void SourcesController::setExpanded(const QString& id, bool expanded) {
  QHash<QString, bool> next = state_.expanded;
  // A group collapsed again is stored as false, which isExpanded() reads the same way as an absent
  // id.
  next.insert(id, expanded);
  set(state_.copyWith({.expanded = std::move(next)}));
}

QList<FileSource> SourcesController::userFileSources() const {
  QList<FileSource> out;
  if (!library_) return out;
  for (const FileSource& source : library_->fileSourceList())
    if (!syncFileSource(source)) out.append(source);
  return out;
}

QList<FileSource> SourcesController::fileSourcesOf(const QString& sourceId) const {
  QList<FileSource> out;
  for (const FileSource& source : userFileSources())
    if (source.source == sourceId) out.append(source);
  return out;
}

QList<FileSource> SourcesController::orphanFileSources() const {
  QList<FileSource> out;
  if (!sources_) return out;
  QSet<QString> configured;
  // An id missing from the configurations is not enough for an orphan: the loop below also leaves
  // out ids that the manager says are not visible to the account.
  for (const SourceConfig& config : sources_->configs()) configured.insert(config.id);
  for (const FileSource& source : userFileSources())
    if (!configured.contains(source.source) && sources_->sourceVisibleToAccount(source.source))
      out.append(source);
  return out;
}

SourceImpact SourcesController::impact(const QString& sourceId) const {
  SourceImpact out;
  out.fileSources = int(fileSourcesOf(sourceId).size());
  // Without a manager these two counts stay 0, while fileSources is still counted from the
  // library.
  if (sources_) {
    const SourceInstanceImpact running = sources_->impact(sourceId);
    out.openStreams = running.openStreams;
    out.runningCalls = running.runningCalls;
  }
  return out;
}

QCoro::Task<void> SourcesController::setEnabled(QString id, bool enabled) {
  QPointer self(this);
  set(state_.copyWith({.busy = true}));
  SourceManager* sources = sources_.data();
  if (!sources) {
    endWithoutManager(SourcesFailureKind::toggle);
    co_return;
  }
  std::optional<SourcesFailure> failure;
  auto switching = sources->setEnabled(id, enabled);
  try {
    co_await std::move(switching);
  } catch (const PluginException& e) {
    failure = SourcesFailure{SourcesFailureKind::toggle, e.message()};
  } catch (const std::exception&) {
    failure = SourcesFailure{SourcesFailureKind::toggle, std::nullopt};
  }
  if (!self) co_return;
  // A failure returns without a reload, because load() begins by clearing the failure and the page
  // would lose it.
  if (failure) {
    set(state_.copyWith({.busy = false, .failure = failure}));
    co_return;
  }
  auto loading = load();
  co_await std::move(loading);
}

QCoro::Task<void> SourcesController::remove(QString id) {
  QPointer self(this);
  set(state_.copyWith({.busy = true}));
  SourceManager* sources = sources_.data();
  if (!sources) {
    endWithoutManager(SourcesFailureKind::remove);
    co_return;
  }
  // The revision read here goes along with the removal; an id that is not among the configurations
  // is sent with -1.
  qint64 revision = -1;
  for (const SourceConfig& config : sources->configs())
    if (config.id == id) revision = config.revision;
  bool failed = false;
  auto removing = sources->remove(id, revision);
  try {
    co_await std::move(removing);
  } catch (const std::exception&) {
    failed = true;  // removals keep no message, whatever the error said
  }
  if (!self) co_return;
  if (failed) {
    set(state_.copyWith(
        {.busy = false, .failure = SourcesFailure{SourcesFailureKind::remove, std::nullopt}}));
    co_return;
  }
  auto loading = load();
  co_await std::move(loading);
}

}  // namespace cdl
