/*
 * Shows and changes how TMDB is reached, with one tab per mode, a status row and a detail part.
 * The widgets hold no state of their own: build() derives the whole tree from the members and the
 * stored mode, and each change of state ends in rebuild(). A change goes from a button through
 * run(), which guards against overlap and reports failure, to apply(), which writes the settings
 * and the secure store. Coroutines hold a QPointer to the section, because it can be destroyed
 * while they wait. The library is used after those waits too, so it must outlive them.
 */
#include "features/settings/tmdb_settings_section.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "l10n/metadata_settings_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl {

namespace {

constexpr char32_t kTmdbTabCheck = 0xE06C;
constexpr char32_t kTmdbInUseIcon = 0xE226;
constexpr char32_t kTmdbNotInUseIcon = 0xE076;

QString tmdbText(const QWidget* context, MetadataSettingsText id) {
  return metadataSettingsText(context, id);
}

// Completes once the page has left its navigator's stack (or is gone).
QCoro::Task<void> tmdbWaitClosed(QPointer<QWidget> page) {
  QPointer<AppNavigator> navigator = page ? AppNavigator::of(page) : nullptr;
  // The signal also fires for other pages that come and go, so the condition is tested again after
  // each one. A null page, or a navigator that cannot be found, ends the wait at once.
  while (page && navigator && navigator->canPopPage(page)) {
    QCoro::Task<bool> waiting = waitForSignal(navigator.data(), &AppNavigator::stackChanged);
    co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
  }
}

// Marks every item's metadata input as changed: the current time in microseconds, always above
// the stored revision so that two changes within one tick still differ.
void tmdbBumpRevision(LibraryService* library) {
  MetadataRepository& metadata = library->repository().metadata();
  const QString key = QString::fromLatin1(kTmdbRevisionSetting);
  qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  bool ok = false;
  const qint64 previous = metadata.setting(key).toLongLong(&ok);
  // If the stored value is 1000 and the clock also reads 1000, the result is 1001. The same step
  // covers a clock that was set back. A missing or non-numeric value leaves ok false, and the
  // clock value is used as it is.
  if (ok && previous >= micros) micros = previous + 1;
  metadata.setSetting(key, QString::number(micros));
}

// The status glyph, in the accent colour while the shown mode is in use.
class TmdbStatusIcon : public IconView, public ThemeAware {
 public:
  TmdbStatusIcon(bool inUse)
      : IconView(AppIcon(inUse ? kTmdbInUseIcon : kTmdbNotInUseIcon), 18), inUse_(inUse) {
    // Colours the icon at once, so it does not depend on a later theme change to get its first
    // colour.
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    setColor(inUse_ ? theme.colors.primary : theme.colors.mutedForeground);
  }

 private:
  bool inUse_;
};

// What the token form answered: save, remove, or nothing.
enum class TmdbAnswer { none, save, remove };

}  // namespace

TmdbSettingsSection::TmdbSettingsSection(LibraryService* library, SystemSourceSecureStore secure,
                                         QWidget* parent)
    : QWidget(parent), library_(library), secure_(std::move(secure)) {
  setObjectName(QStringLiteral("tmdb-settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  // No token has been read yet, so this first choice rests on the stored mode and an empty token.
  // load() corrects it once the token is known.
  cloudTab_ = config().cloud;
  rebuild();
  detach(load(), QStringLiteral("TMDB settings load"));
}

// Gives an empty string both without a library and when reading throws. Callers such as config()
// and build() therefore need no error handling, and TmdbConfig::of decides what an absent mode
// means.
QString TmdbSettingsSection::mode() const {
  if (!library_) return {};
  try {
    return library_->repository().metadata().setting(QString::fromLatin1(kTmdbModeSetting));
  } catch (const std::exception&) {
    CDL_WARN("tmdb") << "Reading the TMDB mode failed:" << currentExceptionText();
    return {};
  }
}

// Computed anew on each call, so a mode that apply() has just written shows in the next build()
// without a cached copy to update.
TmdbConfig TmdbSettingsSection::config() const { return TmdbConfig::of(token_, mode()); }

QCoro::Task<void> TmdbSettingsSection::load() {
  QPointer<TmdbSettingsSection> self(this);
  // The reader and writer below capture this local pointer instead of the section, so they stay
  // usable if the section is destroyed during the wait.
  LibraryService* library = library_;
  bool known = false;
  TmdbConfig loaded;
  if (library) {
    // Reading also moves a token left in the plain setting by an earlier version.
    TmdbSettingReader reader = [library](const QString& key, const QString& fallback) {
      return library->repository().metadata().setting(key, fallback);
    };
    TmdbSettingWriter writer = [library](const QString& key, const QString& value) {
      library->repository().metadata().setSetting(key, value);
    };
    QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(reader, writer, secure_);
    try {
      loaded = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
      known = true;
    } catch (const std::exception&) {
      CDL_WARN("tmdb") << "Reading the TMDB settings failed:" << currentExceptionText();
    }
  }
  if (!self) co_return;
  // A failed read and a missing library both count as "no token". hasToken_ still gets a value,
  // which ends the unknown state and lets the user open the token form.
  self->token_ = known ? loaded.token : QString();
  self->hasToken_ = !self->token_.isEmpty();
  // A tab the user picked while the read was running stays; otherwise the section moves to the
  // mode that turned out to be in effect.
  if (!self->tabChosen_) self->cloudTab_ = self->config().cloud;
  self->rebuild();
}

// Changes the view only: no setting is written here. Switching is refused during a change, and
// tabChosen_ stops a load that finishes later from moving the user back.
void TmdbSettingsSection::chooseTab(bool cloud) {
  if (busy_) return;
  tabChosen_ = true;
  cloudTab_ = cloud;
  rebuild();
}

// Replaces the whole content, so pointers to child widgets taken before this call must not be used
// afterwards.
void TmdbSettingsSection::rebuild() {
  replaceContent(this, content_, build());
  emit rebuilt();
}

QWidget* TmdbSettingsSection::build() {
  using T = MetadataSettingsText;
  auto* root = new QWidget;
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  const TmdbConfig effective = config();
  // The shown tab and the mode in effect are independent: looking at the local tab while cloud is
  // in effect makes this false, and the status row then reads as not in use.
  const bool shownInUse = cloudTab_ == effective.cloud;
  const QString description = tmdbText(this, cloudTab_ ? T::CloudDescription : T::LocalDescription);
  // False only for the cloud tab while cloud is in effect, since that mode then has nothing to
  // configure or enable. The local tab has its token row in either case.
  const bool detailShown = !cloudTab_ || !effective.cloud;

  // 1. Tabs.
  auto* tabs = new QWidget;
  tabs->setObjectName(QStringLiteral("tmdb-mode-tabs"));
  tabs->setAccessibleName(tmdbText(this, T::ConfigureTmdb));
  auto* tabRow = new QHBoxLayout(tabs);
  tabRow->setContentsMargins(0, 0, 0, 0);
  tabRow->setSpacing(8);
  const QList<std::tuple<bool, QString, QString>> tabList{
      {true, QStringLiteral("tmdb-tab-cloud"), tmdbText(this, T::Cloud)},
      {false, QStringLiteral("tmdb-tab-local"), tmdbText(this, T::LocalImport)}};
  for (const auto& [cloud, key, label] : tabList) {
    auto* tab = new AppButton(
        label, cloud == cloudTab_ ? AppButtonVariant::Secondary : AppButtonVariant::Ghost);
    tab->setObjectName(key);
    tab->setAccessibleName(label);
    // The check icon marks the mode in effect, while the button variant above marks the shown tab.
    // The two sit on different buttons when the user looks at the other mode.
    if (cloud == effective.cloud) tab->setIcon(AppIcon(kTmdbTabCheck));
    tab->setEnabled(!busy_);
    // The click comes long after tabList is gone, so the lambda needs its own copy of the flag.
    const bool value = cloud;
    connect(tab, &QAbstractButton::clicked, this, [this, value] { chooseTab(value); });
    tabRow->addWidget(tab);
  }
  tabRow->addStretch(1);
  column->addWidget(tabs);

  // 2. The status of the shown tab's mode.
  SettingsRow::Options status;
  auto* icon = new TmdbStatusIcon(shownInUse);
  icon->setObjectName(shownInUse ? QStringLiteral("tmdb-in-use-icon")
                                 : QStringLiteral("tmdb-not-in-use-icon"));
  status.leading = icon;
  if (failed_) status.description = tmdbText(this, T::ReadFailed);
  auto* statusRow = new SettingsRow(tmdbText(this, shownInUse ? T::InUse : T::NotInUse), status);
  statusRow->setObjectName(QStringLiteral("tmdb-status"));
  // The description appears once: as the footnote here when there is no detail part, otherwise as
  // the footnote of the detail section below.
  auto* tmdb = new SettingsSection(QStringLiteral("TMDB"), {statusRow},
                                   detailShown ? QString() : description);
  tmdb->setObjectName(QStringLiteral("tmdb-section"));
  column->addWidget(tmdb);

  // 3. The detail of the shown tab.
  if (detailShown) {
    QList<QWidget*> rows;
    if (!cloudTab_) {
      SettingsRow::Options o;
      o.chevron = true;
      QString value;
      // Before the first load finishes the value stays empty, because neither "saved" nor "not
      // set" is known to be true yet.
      if (hasToken_) value = tmdbText(this, *hasToken_ ? T::Saved : T::NotSet);
      auto* valueText = new AppText(value, AppTextRole::Muted);
      valueText->setObjectName(QStringLiteral("tmdb-token-value"));
      o.trailing = valueText;
      const bool enabled = !busy_ && hasToken_.has_value();
      o.onTap = [this] {
        // Tests the state again at the moment of the tap instead of relying on the row's enabled
        // flag from the last build.
        if (!busy_ && hasToken_) detach(configure(), QStringLiteral("TMDB token form"));
      };
      auto* row = new SettingsRow(tmdbText(this, T::TokenRow), o);
      row->setObjectName(QStringLiteral("tmdb-configure"));
      row->setEnabled(enabled);
      rows << row;
    }
    if (!shownInUse) {
      // Cloud can be enabled without a token, local import needs a stored one. With hasToken_
      // still unknown, value_or(false) keeps the local button disabled.
      const bool enabled = !busy_ && (cloudTab_ || hasToken_.value_or(false));
      FormAction action{tmdbText(this, cloudTab_ ? T::EnableCloud : T::EnableLocal),
                        {},
                        FormActionKind::primary,
                        QStringLiteral("tmdb-enable-mode")};
      // An action without a handler appears as a disabled button, so the handler is set only when
      // the change is allowed.
      if (enabled)
        action.onPressed = [this] {
          detach(run(Change::enableMode, {}), QStringLiteral("TMDB mode change"));
        };
      rows << new FormActions({action});
    }
    auto* detail = new SettingsSection({}, rows, description);
    detail->setObjectName(QStringLiteral("tmdb-detail"));
    column->addWidget(detail);
  }
  return root;
}

// Asks for a token on a pushed page in a compact window and in a dialog otherwise. Both ways end
// in one TmdbAnswer, which is handled after the form has closed, so the busy rebuild in run() does
// not happen under an open form.
QCoro::Task<void> TmdbSettingsSection::configure() {
  using T = MetadataSettingsText;
  QPointer<TmdbSettingsSection> self(this);
  // The stored token never comes back into the form: the field starts empty with "Saved" as its
  // placeholder, and an untouched field keeps the stored token.
  auto* controller = new SecretController;
  // Read once before the form opens. The remove button and the index arithmetic after the dialog
  // must agree, even if the token state changes meanwhile.
  const bool stored = hasToken_.value_or(false);
  const QString description = tmdbText(this, T::ConfigureDescription);
  auto makeInput = [this, controller, stored] {
    auto* input =
        new SecretInput(controller, stored ? tmdbText(this, T::Saved) : QString(), true, false);
    input->setObjectName(QStringLiteral("tmdb-token"));
    input->field()->setAccessibleName(tmdbText(this, T::TokenRow));
    return input;
  };
  TmdbAnswer answer = TmdbAnswer::none;
  if (isCompactSettings(this)) {
    // Shared between this coroutine and the page's button handlers. It starts as none, so leaving
    // the page by its back button counts as no answer.
    auto chosen = std::make_shared<TmdbAnswer>(TmdbAnswer::none);
    AppPage* page = pushSettingsPage(
        this, tmdbText(this, T::ConfigureTmdb),
        [this, makeInput, chosen, stored, description](QWidget* page) {
          SettingsRow::Options field;
          field.stacked = true;
          field.trailing = makeInput();
          auto* fieldRow = new SettingsRow(tmdbText(this, T::TokenRow), field);
          QPointer<QWidget> guard(page);
          auto close = [guard, chosen](TmdbAnswer value) {
            *chosen = value;
            // The answer is stored before the pop, because the pop is what ends the wait in
            // tmdbWaitClosed(). The guard covers a page that is already gone.
            if (guard)
              if (AppNavigator* navigator = AppNavigator::of(guard)) navigator->maybePop();
          };
          QList<FormAction> actions;
          if (stored)
            actions << FormAction{tmdbText(this, T::RemoveCredential),
                                  [close] { close(TmdbAnswer::remove); },
                                  FormActionKind::destructive, QStringLiteral("tmdb-forget")};
          actions << FormAction{tmdbText(this, T::Save), [close] { close(TmdbAnswer::save); },
                                FormActionKind::primary, QStringLiteral("tmdb-save")};
          auto* form = new SettingsSection({}, {fieldRow, new FormActions(actions)}, description);
          form->setObjectName(QStringLiteral("tmdb-token-form"));
          return QList<QWidget*>{form};
        });
    if (page) broadcastTheme(page);
    // Without a page the wait ends at once and the answer stays none.
    QCoro::Task<void> closing = tmdbWaitClosed(page);
    co_await std::move(closing);
    answer = *chosen;
  } else {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* text = new AppText(description, AppTextRole::Muted);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addWidget(makeInput());
    QList<SettingsDialogButton> buttons;
    if (stored)
      buttons << SettingsDialogButton{tmdbText(this, T::RemoveCredential),
                                      int(AppButtonVariant::Destructive),
                                      QStringLiteral("tmdb-forget")};
    buttons << SettingsDialogButton{tmdbText(this, T::Cancel), int(AppButtonVariant::Ghost),
                                    QStringLiteral("tmdb-cancel")};
    buttons << SettingsDialogButton{tmdbText(this, T::Save), int(AppButtonVariant::Primary),
                                    QStringLiteral("tmdb-save")};
    QCoro::Task<int> dialog =
        showSettingsFormDialog(this, tmdbText(this, T::ConfigureTmdb), body, buttons);
    const int index = co_await std::move(dialog);
    // With a stored token the buttons are remove 0, cancel 1, save 2; without one they are cancel
    // 0, save 1. Save is therefore offset + 1 in both cases. Cancel, or an index outside the list,
    // leaves the answer at none.
    const int offset = stored ? 1 : 0;
    if (stored && index == 0) answer = TmdbAnswer::remove;
    if (index == offset + 1) answer = TmdbAnswer::save;
  }
  // The text must be read before the controller is disposed. Both steps come before the check of
  // self, so the controller is also released when the section has gone.
  const QString edited = controller->edited();
  controller->dispose();
  if (!self || answer == TmdbAnswer::none) co_return;
  if (answer == TmdbAnswer::remove) {
    QCoro::Task<void> forgetting = self->run(Change::forget, {});
    co_await std::move(forgetting);
    co_return;
  }
  QCoro::Task<void> saving = self->run(Change::saveToken, edited);
  co_await std::move(saving);
}

QCoro::Task<void> TmdbSettingsSection::run(Change change, QString token) {
  // One change at a time: a second call while the first is waiting returns without effect.
  if (busy_) co_return;
  QPointer<TmdbSettingsSection> self(this);
  busy_ = true;
  failed_ = false;
  // This first rebuild shows the controls disabled and the old failure cleared while the change is
  // under way.
  rebuild();
  QCoro::Task<void> applying = apply(change, token);
  try {
    co_await std::move(applying);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    CDL_WARN("tmdb") << "Changing the TMDB settings failed:" << currentExceptionText();
    if (self) self->failed_ = true;
  }
  if (!self) co_return;
  // busy_ must fall before the rebuild, since build() reads it to enable the controls. This point
  // is reached after success and failure alike.
  self->busy_ = false;
  self->rebuild();
}

QCoro::Task<void> TmdbSettingsSection::apply(Change change, QString token) {
  QPointer<TmdbSettingsSection> self(this);
  LibraryService* library = library_;
  // Thrown inside the coroutine, so it surfaces at the co_await in run() and is shown as a
  // failure.
  if (!library) throw std::runtime_error("no library");
  MetadataRepository& metadata = library->repository().metadata();
  const QString modeKey = QString::fromLatin1(kTmdbModeSetting);
  const QString secureKey = QString::fromLatin1(kTmdbTokenSecureKey);
  const bool cloudBefore = config().cloud;
  // The mode in effect can depend on whether a token exists when no mode is stored: without a
  // token it is cloud, with one it is local. Taking the mode before the token changes and storing
  // it keeps it fixed. A first token saved on a fresh installation thus stores "cloud".
  const QString pinned = cloudBefore ? QStringLiteral("cloud") : QStringLiteral("local");
  switch (change) {
    case Change::enableMode:
      // The shown tab names the mode to enable, as the button exists only on the tab that is not
      // in use.
      metadata.setSetting(modeKey, cloudTab_ ? QStringLiteral("cloud") : QStringLiteral("local"));
      tmdbBumpRevision(library);
      co_return;
    case Change::saveToken: {
      // An untouched field keeps the stored token.
      if (token.isEmpty()) co_return;
      // Saving a token never switches the mode by itself.
      metadata.setSetting(modeKey, pinned);
      // The store is written first, then the revision, then the members. If the write throws, the
      // revision stays as it was and the section keeps its former token state.
      QCoro::Task<void> writing = secure_.write(secureKey, token);
      co_await std::move(writing);
      tmdbBumpRevision(library);
      // The stored data is complete by now; a destroyed section merely has no members left to
      // update.
      if (!self) co_return;
      self->token_ = token;
      self->hasToken_ = true;
      co_return;
    }
    case Change::forget: {
      metadata.setSetting(modeKey, pinned);
      QCoro::Task<void> removing = secure_.remove(secureKey);
      co_await std::move(removing);
      // A plain copy that an earlier version left must not bring the token back.
      MetadataRepository& again = library->repository().metadata();
      const QString plainKey = QString::fromLatin1(kTmdbPlainTokenSetting);
      // Written only when something is there, so a plain setting that never existed is not created
      // as an empty entry.
      if (!again.setting(plainKey).isEmpty()) again.setSetting(plainKey, QString());
      tmdbBumpRevision(library);
      if (!self) co_return;
      self->token_.clear();
      self->hasToken_ = false;
      co_return;
    }
  }
}

}  // namespace cdl
