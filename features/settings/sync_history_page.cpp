/*
 * Shows the resume point and the playback history of one shared resource, and runs the actions on
 * them: sync, mark, clear, restore and replace. The actions are coroutines started from button
 * clicks; each calls the model, and marking and restoring then reload through _load(), which fills
 * progress_, history_ and failure_ and calls rebuild() to make the content anew from them. The
 * page belongs to the account that was current when it opened: once the model reports another one,
 * the content shrinks to a note and late answers are dropped. After an await the page may be gone,
 * so the coroutines test a QPointer before they touch a member again.
 */
#include "features/settings/sync_history_page.h"

#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "l10n/sync_history_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SHT = SyncHistoryText;

// A text field of a record; empty when absent or not a text.
QString historyText(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  // The type is tested first because get<std::string>() throws on any other type; a null or a
  // number therefore reads as empty.
  if (it == record.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// None means that the field is absent or no integer; a text "5" or a fraction 5.0 counts as none
// too. Callers differ in what they make of it: a missing position is shown as 0, a missing version
// stops a restore.
std::optional<qint64> historyInteger(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// A field shown as it comes: a text as it is, any other value in its JSON form.
QString historyShown(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  // Texts are taken out directly, as dump() would put them in quotes.
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// An entry without an event, or with a null one, is labelled as a plain save. An event that is
// present but unknown, or not a text, becomes "other", so a name that is not in the table still
// gets a row.
SHT historyEventLabel(const OrderedJson& entry) {
  const auto it = entry.find("event");
  if (it == entry.end() || it->is_null()) return SHT::EventSaved;
  if (!it->is_string()) return SHT::EventOther;
  static const std::pair<const char*, SHT> kEvents[] = {
      {"start", SHT::EventStart},
      {"background", SHT::EventBackground},
      {"mark_watched", SHT::EventMarkWatched},
      {"mark_unwatched", SHT::EventMarkUnwatched},
      {"clear", SHT::EventClear},
      {"restore_before", SHT::EventRestoreBefore},
      {"restore", SHT::EventRestore},
      {"pause", SHT::EventPause},
      {"complete", SHT::EventComplete},
      {"exit", SHT::EventExit},
      {"seek_before", SHT::EventSeekBefore},
  };
  // A reference into the entry, not a copy; get_ref throws for another type, so it has to stay
  // below the is_string() test.
  const std::string& event = it->get_ref<const std::string&>();
  for (const auto& [name, label] : kEvents)
    if (event == name) return label;
  return SHT::EventOther;
}

// Awaits a model task: the failure code it ended with, or none.
QCoro::Task<std::optional<QString>> historyOutcome(QCoro::Task<void> task) {
  // The failure is carried out of the handler as a value, because C++ allows no co_await inside a
  // catch block and the callers go on to await a reload or show a message.
  std::optional<QString> failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = SpaceModel::failureCode(std::current_exception());
  }
  co_return failure;
}

// Titles and descriptions here come from records. As plain text they appear as written, where Qt's
// automatic format could take a text such as "<b>x</b>" for markup.
SettingsRow* historyPlainRow(const QString& title, SettingsRow::Options options,
                             const QString& name) {
  auto* row = new SettingsRow(title, std::move(options));
  row->labelView()->setTextFormat(Qt::PlainText);
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(name);
  return row;
}

// Buttons with the same text, like the restore button of each history point, can pass a longer
// accessible name to be told apart; without one the text serves.
AppButton* historyButton(const QString& text, const QString& name, bool enabled,
                         const QString& accessibleName = {}) {
  auto* button = new AppButton(text, AppButtonVariant::Outline);
  button->setObjectName(name);
  button->setAccessibleName(accessibleName.isEmpty() ? text : accessibleName);
  button->setEnabled(enabled);
  return button;
}

}  // namespace

// The order in the body matters: _owner has to be set before the first rebuild(), which compares
// it with the model's account. A null model is replaced by SpaceModel::off(), so model_ can be
// used without a test.
SyncHistoryPage::SyncHistoryPage(std::shared_ptr<SpaceModel> model, OrderedJson resource,
                                 ArtworkAction artwork, AfterRestore afterRestore, QWidget* parent)
    : AppPage([](const QWidget* w) { return syncHistoryText(w, SHT::Title); }, new SettingsListView,
              PageContextData{QStringLiteral("sync_history")}, {}, true, parent),
      model_(model ? std::move(model) : SpaceModel::off()),
      resource_(std::move(resource)),
      artwork_(std::move(artwork)),
      afterRestore_(std::move(afterRestore)) {
  setObjectName(QStringLiteral("SyncHistoryPage"));
  _owner = model_->accountId();
  // Only to notice another account: the page's data is loaded by its own actions.
  connect(model_.get(), &SpaceModel::changed, this, [this] {
    // Rebuilds only when the answer differs from what is on screen, that is when the account goes
    // away or comes back. Other changes of the model leave the content alone.
    if (ownerChanged() != shownGone_) rebuild();
  });
  rebuild();
  followLanguage(this, [this] { rebuild(); });
  // Nothing awaits this first load; its failure is kept in failure_ and shown in the content.
  detach(_load(true), QStringLiteral("sync history load"));
}

// A QPointer to the page is still set while the destructor body runs; the flag lets shown() answer
// false from this moment on.
SyncHistoryPage::~SyncHistoryPage() { closed_ = true; }

// Drops the part below a second and does not wrap the hours: 3725000 ms is 3725 s, so 3725 / 3600
// = 1, 62 % 60 = 2 and 3725 % 60 = 5 give "01:02:05", while 100 hours read "100:00:00".
QString SyncHistoryPage::_time(qint64 ms) {
  const qint64 total = ms / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

// Compares afresh on each call, so it turns false again when the model returns to the page's
// account.
bool SyncHistoryPage::ownerChanged() const { return model_->accountId() != _owner; }

bool SyncHistoryPage::shown() const { return !closed_; }

QString SyncHistoryPage::resourceUid() const { return historyText(resource_, "resource_uid"); }

QString SyncHistoryPage::localId() const { return historyText(resource_, "local_id"); }

// Shows the cached records at once with a progress bar, then replaces them. With refresh it asks
// for the progress and after that the history; without it the cached records are read again and
// nothing is awaited, so that path ends within the call.
QCoro::Task<void> SyncHistoryPage::_load(bool refresh) {
  // One load at a time: a call during a running load returns at once, and its caller goes on with
  // what the page holds then.
  if (loading_) co_return;
  QPointer<SyncHistoryPage> self(this);
  // Kept in the coroutine's frame, so the model outlives the awaits below even when the page is
  // destroyed meanwhile.
  std::shared_ptr<SpaceModel> model = model_;
  const QString uid = resourceUid();
  loading_ = true;
  progress_ = model->cachedProgress(uid);
  history_ = model->cachedHistory(uid);
  rebuild();

  std::optional<QString> failure;
  OrderedJson progress;
  std::vector<OrderedJson> history;
  if (refresh) {
    QCoro::Task<OrderedJson> asking = model->currentProgress(uid);
    try {
      progress = co_await std::move(asking);
    } catch (...) {
      failure = SpaceModel::failureCode(std::current_exception());
    }
    // Past an await the members may be gone, and a plain use of one would go through a dangling
    // this. From here on the code uses its locals and self.
    if (!self) co_return;
    // The history is read only after the progress arrived, so one failure is kept and the two
    // records are replaced together or not at all.
    if (!failure) {
      QCoro::Task<std::vector<OrderedJson>> reading = model->history(uid);
      try {
        history = co_await std::move(reading);
      } catch (...) {
        failure = SpaceModel::failureCode(std::current_exception());
      }
      if (!self) co_return;
    }
  } else {
    progress = model->cachedProgress(uid);
    history = model->cachedHistory(uid);
  }
  if (!self->shown()) co_return;
  // What another account answered is not this page's.
  if (!self->ownerChanged()) {
    // A failed load keeps the cached records already on the page and adds the failure to them; a
    // load that succeeds clears an earlier failure.
    if (failure) {
      self->failure_ = failure;
    } else {
      self->progress_ = std::move(progress);
      self->history_ = std::move(history);
      self->failure_.reset();
    }
  }
  // Reset also when the account changed, or later loads would return at once. It has to come
  // before rebuild(), which disables buttons while a load runs.
  self->loading_ = false;
  self->rebuild();
}

// Groups the entries by session in the order in which the sessions first appear, keeping the order
// within each: entries of sessions A, B, A give A with two entries and B with one. Entries without
// a session id share one group with an empty key. A group is never empty.
std::vector<std::pair<QString, std::vector<OrderedJson>>> SyncHistoryPage::_groups() const {
  std::vector<std::pair<QString, std::vector<OrderedJson>>> groups;
  for (const OrderedJson& entry : history_) {
    const QString session = historyText(entry, "session_id");
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&session](const auto& group) { return group.first == session; });
    if (it == groups.end()) {
      groups.emplace_back(session, std::vector<OrderedJson>{});
      // Adding a group may move the vector's storage, so the iterator is taken again before the
      // entry is stored through it.
      it = std::prev(groups.end());
    }
    it->second.push_back(entry);
  }
  return groups;
}

QCoro::Task<void> SyncHistoryPage::restoreOnModel(QString resourceUid, QString checkpointId,
                                                  qint64 baseVersion) {
  // The local copy holds the model until the restore has ended; no member is used after the await,
  // so the page may go away during it.
  std::shared_ptr<SpaceModel> model = model_;
  QCoro::Task<void> restoring = model->restore(resourceUid, checkpointId, baseVersion);
  co_await std::move(restoring);
}

// Sends one of the values "watched", "unwatched" or "clear" from buildBody() for the resource's
// local id. On success the page takes the cached records again; on failure it keeps its content
// and shows a message.
QCoro::Task<void> SyncHistoryPage::setState(QString state) {
  if (ownerChanged()) co_return;
  QPointer<SyncHistoryPage> self(this);
  std::shared_ptr<SpaceModel> model = model_;
  QCoro::Task<std::optional<QString>> saving = historyOutcome(model->setStateFor(localId(), state));
  const std::optional<QString> failure = co_await std::move(saving);
  if (!self || !self->shown()) co_return;
  if (failure) {
    showAppToast(self, syncHistoryFailureText(self, *failure), FeedbackKind::Error);
    co_return;
  }
  QCoro::Task<void> loading = self->_load(false);
  co_await std::move(loading);
}

// Asks for confirmation, restores, reloads and then runs the optional follow-up. The entry is
// taken by value, because a rebuild or a load during the dialog can replace the history it came
// from.
QCoro::Task<void> SyncHistoryPage::_restore(OrderedJson entry) {
  if (ownerChanged() || !progress_) co_return;
  // Read before the dialog opens, so the restore is based on the progress that the page held at
  // the tap. If that has moved on meanwhile, the failure "version_conflict" gets its own text
  // below.
  const std::optional<qint64> version = historyInteger(*progress_, "version");
  if (!version) co_return;
  QPointer<SyncHistoryPage> self(this);
  const QString restoreLabel = syncHistoryText(this, SHT::RestorePoint);
  // The first line of the question is the position to return to, for example "00:12:05", with 0 in
  // place of a missing one.
  const QString message = _time(historyInteger(entry, "position_ms").value_or(0)) +
                          QLatin1Char('\n') + syncHistoryText(this, SHT::RestoreMessage);
  QCoro::Task<bool> asking = showSettingsConfirm(this, syncHistoryText(this, SHT::Cancel),
                                                 restoreLabel, message, restoreLabel);
  const bool confirmed = co_await std::move(asking);
  // The dialog can stay open for long, so the page, the answer and the account are tested again
  // before anything is changed.
  if (!self || !self->shown() || !confirmed || self->ownerChanged()) co_return;

  QCoro::Task<std::optional<QString>> restoring = historyOutcome(
      self->restoreOnModel(self->resourceUid(), historyText(entry, "checkpoint_id"), *version));
  std::optional<QString> failure = co_await std::move(restoring);
  if (!self) co_return;
  if (!failure) {
    QCoro::Task<void> loading = self->_load(false);
    co_await std::move(loading);
    if (!self) co_return;
    if (self->afterRestore_) {
      // A copy in the coroutine's frame: the callback may lead to the page being closed, and its
      // own state must last until its task has ended.
      AfterRestore after = self->afterRestore_;
      QCoro::Task<std::optional<QString>> playing = historyOutcome(after(self->resource_));
      // A failure of the follow-up is reported like a failed restore, although the restore itself
      // went through.
      failure = co_await std::move(playing);
      if (!self) co_return;
    }
    if (!failure) co_return;
  }
  // Reached only with a failure set. The content is brought up to date first, so that the message
  // appears over the current resume point.
  QCoro::Task<void> reloading = self->_load(false);
  co_await std::move(reloading);
  if (!self || !self->shown()) co_return;
  const QString text = *failure == QLatin1String("version_conflict")
                           ? syncHistoryText(self, SHT::VersionConflict)
                           : syncHistoryFailureText(self, *failure);
  showAppToast(self, text, FeedbackKind::Error);
}

// Replaces the resource under its local id once the user has agreed, then closes the page. After a
// failure the page stays open, so the user can try again.
QCoro::Task<void> SyncHistoryPage::confirmReplacement() {
  QPointer<SyncHistoryPage> self(this);
  const QString label = syncHistoryText(this, SHT::ConfirmReplacement);
  QCoro::Task<bool> asking =
      showSettingsConfirm(this, syncHistoryText(this, SHT::Cancel), label,
                          syncHistoryText(this, SHT::ReplacementMessage), label);
  const bool confirmed = co_await std::move(asking);
  if (!self || !self->shown() || !confirmed || self->ownerChanged()) co_return;
  std::shared_ptr<SpaceModel> model = self->model_;
  QCoro::Task<std::optional<QString>> replacing =
      historyOutcome(model->replaceResource(self->localId()));
  const std::optional<QString> failure = co_await std::move(replacing);
  if (!self || !self->shown()) co_return;
  if (failure) {
    // The failure's own code: a missing resource reads "resource_not_found".
    showAppToast(self, syncHistoryFailureText(self, *failure), FeedbackKind::Error);
    co_return;
  }
  self->closePage();
}

void SyncHistoryPage::closePage() {
  AppNavigator* nav = AppNavigator::of(this);
  // Pops only while this page is on top; with another page above it, the pop would close that one
  // instead.
  if (!nav || !nav->top() || nav->top()->page != this) return;
  nav->maybePop();
}

void SyncHistoryPage::runDetached(QCoro::Task<void> task, const QString& what) {
  detach(std::move(task), QStringLiteral("sync history ") + what);
}

// Makes the content anew from the members and swaps it in. It can run inside the click of a button
// in the old content, since "Sync now" starts a load that rebuilds before its first await. The old
// widget is therefore handed to retireWidget() at the end and not deleted here.
void SyncHistoryPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("sync-history-content"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  const auto t = [this](SHT id) { return syncHistoryText(this, id); };
  // Remembers which of the two forms is shown; the handler of SpaceModel::changed compares with it
  // to decide on the next rebuild.
  shownGone_ = ownerChanged();
  if (shownGone_) {
    column->addWidget(AppText::plain(t(SHT::NoSharedRecords), AppTextRole::Muted,
                                     QStringLiteral("sync-history-no-records")));
  } else {
    buildBody(column);
  }
  column->addStretch(1);
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
  emit rebuilt();
}

void SyncHistoryPage::buildBody(QVBoxLayout* column) {
  const auto t = [this](SHT id) { return syncHistoryText(this, id); };
  // A running load disables the state and restore buttons and leaves "Sync now" without a
  // callback, as these work on records that are about to be replaced. Artwork and replacement stay
  // enabled.
  const bool idle = !loading_;
  QPointer<SyncHistoryPage> self(this);

  column->addWidget(AppText::plain(historyText(resource_, "name"), AppTextRole::H4,
                                   QStringLiteral("sync-history-name")));
  if (loading_) {
    auto* bar = new AppProgressBar;
    bar->setObjectName(QStringLiteral("sync-history-loading"));
    column->addWidget(bar);
  }
  if (failure_) {
    const QString text = syncHistoryFailureText(this, *failure_);
    auto* alert = new AppAlert(text, {}, nullptr, FeedbackKind::Error);
    alert->titleView()->setTextFormat(Qt::PlainText);
    alert->setObjectName(QStringLiteral("sync-history-failure"));
    alert->setAccessibleName(text);
    column->addWidget(alert);
  }

  // The current resume point.
  const OrderedJson progress = progress_.value_or(OrderedJson::object());
  SettingsRow::Options resume;
  resume.description = historyText(progress, "device_id");
  auto* resumeRow = historyPlainRow(_time(historyInteger(progress, "position_ms").value_or(0)),
                                    resume, QStringLiteral("sync-history-resume"));
  std::function<void()> syncNow;
  if (idle)
    syncNow = [self] {
      if (self) self->runDetached(self->_load(true), QStringLiteral("sync now"));
    };
  auto* actions = new FormActions({FormAction{t(SHT::SyncNow), syncNow, FormActionKind::secondary,
                                              QStringLiteral("sync-history-sync-now")}});
  auto* current = new SettingsSection(t(SHT::CurrentResumePoint), {resumeRow, actions});
  current->setObjectName(QStringLiteral("sync-history-current"));
  column->addWidget(current);

  // The actions on the shared progress.
  auto* buttons = new QWidget;
  buttons->setObjectName(QStringLiteral("sync-history-actions"));
  auto* flow = new FlowLayout(buttons, 8, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  if (artwork_) {
    auto* artwork =
        historyButton(t(SHT::SharedArtwork), QStringLiteral("sync-history-artwork"), true);
    ArtworkAction action = artwork_;
    connect(artwork, &QAbstractButton::clicked, this, [action] { action(); });
    flow->addWidget(artwork);
  }
  // The second value serves twice: it is the state passed to setState() and the end of the
  // button's object name, as in "sync-history-watched".
  const std::pair<SHT, const char*> states[] = {{SHT::MarkWatched, "watched"},
                                                {SHT::MarkUnwatched, "unwatched"},
                                                {SHT::ClearProgress, "clear"}};
  for (const auto& [label, state] : states) {
    const QString value = QString::fromLatin1(state);
    auto* button = historyButton(t(label), QStringLiteral("sync-history-") + value, idle);
    connect(button, &QAbstractButton::clicked, this,
            [this, value] { runDetached(setState(value), QStringLiteral("state")); });
    flow->addWidget(button);
  }
  auto* replace =
      historyButton(t(SHT::ConfirmReplacement), QStringLiteral("sync-history-replace"), true);
  connect(replace, &QAbstractButton::clicked, this,
          [this] { runDetached(confirmReplacement(), QStringLiteral("replacement")); });
  flow->addWidget(replace);
  column->addWidget(buttons);

  // The note that there is no history waits for a load that ended without failure; before that an
  // empty list says nothing about the resource.
  if (!loading_ && !failure_ && history_.empty()) {
    auto* empty = new AppAlert(t(SHT::NoHistory), {}, nullptr, FeedbackKind::Info);
    empty->setObjectName(QStringLiteral("sync-history-empty"));
    empty->setAccessibleName(t(SHT::NoHistory));
    column->addWidget(empty);
  }

  // One section per playback session, newest first.
  const QString restoreLabel = t(SHT::RestorePoint);
  // Sections are named by position, as an entry may lack a session id: the first one is
  // "sync-history-session-0".
  int index = 0;
  for (const auto& [session, entries] : _groups()) {
    QList<QWidget*> rows;
    for (const OrderedJson& entry : entries) {
      const QString time = _time(historyInteger(entry, "position_ms").value_or(0));
      const QString checkpoint = historyText(entry, "checkpoint_id");
      auto* restore =
          historyButton(restoreLabel, QStringLiteral("sync-history-restore-") + checkpoint, idle,
                        restoreLabel + QStringLiteral(" · ") + time);
      // The entry is captured by value, so the button restores the point it stands for even after
      // history_ was replaced.
      connect(restore, &QAbstractButton::clicked, this,
              [this, entry] { runDetached(_restore(entry), QStringLiteral("restore")); });
      SettingsRow::Options options;
      // The time of receipt is shown as the record has it: a text unchanged, a number in its JSON
      // form, and nothing after the dot when it is absent.
      options.description = syncHistoryText(this, historyEventLabel(entry)) +
                            QStringLiteral(" · ") + historyShown(entry, "received_at");
      options.trailing = restore;
      rows << historyPlainRow(time, options, QStringLiteral("sync-history-point-") + checkpoint);
    }
    // The section is titled with the device of its first entry; front() is valid because _groups()
    // stores an entry in each group it creates.
    const QString device = model_->deviceName(historyText(entries.front(), "device_id"));
    auto* section = new SettingsSection(device, rows);
    if (section->header()) section->header()->setTextFormat(Qt::PlainText);
    section->setObjectName(QStringLiteral("sync-history-session-%1").arg(index++));
    section->setAccessibleName(device);
    column->addWidget(section);
  }
}

SyncHistoryPage* openSyncHistory(QWidget* context, std::shared_ptr<SpaceModel> model,
                                 OrderedJson resource, SyncHistoryPage::ArtworkAction artwork,
                                 SyncHistoryPage::AfterRestore afterRestore) {
  AppNavigator* nav = AppNavigator::of(context);
  // Tested before the page is made, because its constructor already starts a load. Without a
  // navigator the caller gets null and nothing has been started.
  if (!nav) return nullptr;
  auto* page = new SyncHistoryPage(std::move(model), std::move(resource), std::move(artwork),
                                   std::move(afterRestore));
  nav->push(page);
  return page;
}

}  // namespace cdl
