/*
 * Shows the voice settings form and runs its two asynchronous actions, a connection test and a
 * save. The stored settings fill the fields once, at construction; from then on cloudTab_ holds
 * the mode on screen and activeCloud_ the mode in force, and comparing the two picks the labels,
 * icons and button texts. State changes end in refresh(), which rebuilds the tabs, the mode row
 * and the actions from the members, while the input fields live on and keep their typed text.
 * busy_ admits one action at a time, and test() and save() hold a QPointer because the form may be
 * destroyed while they wait.
 */
#include "features/assistant/voice/voice_settings_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "features/assistant/voice/openai_voice_transcriber.h"
#include "features/assistant/voice/voice_failure.h"
#include "l10n/voice_settings_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {

namespace {

using VST = VoiceSettingsText;

constexpr char32_t kVoiceTabCheck = 0xE06C;
constexpr char32_t kVoiceInUseIcon = 0xE226;
constexpr char32_t kVoiceNotInUseIcon = 0xE076;

QString voiceText(const QWidget* context, VST id) { return voiceSettingsText(context, id); }

// The status glyph, in the accent colour while the shown mode is in use.
class VoiceModeIcon : public IconView, public ThemeAware {
 public:
  explicit VoiceModeIcon(bool inUse)
      : IconView(AppIcon(inUse ? kVoiceInUseIcon : kVoiceNotInUseIcon), 18), inUse_(inUse) {
    // Gives the icon its colour at once, without waiting for a theme change. Inside the
    // constructor the virtual call resolves to this class's own version.
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    setColor(inUse_ ? theme.colors.primary : theme.colors.mutedForeground);
  }

 private:
  // Fixed for the icon's life: a change of mode builds a new icon in buildMode().
  bool inUse_;
};

// An empty container without margins that keeps its place in the list while refresh() swaps the
// widget inside it.
QWidget* voiceHost(QWidget* parent) {
  auto* host = new QWidget(parent);
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  return host;
}

// Answers only whether a key exists, so the loader never hands over the key itself. A key made of
// blanks counts as none. The settings come by value because the coroutine may resume after the
// caller's copy is gone.
QCoro::Task<bool> voiceKeyStored(VoiceSettings settings) {
  QCoro::Task<QString> reading = settings.key();
  const QString key = co_await std::move(reading);
  co_return !key.trimmed().isEmpty();
}

}  // namespace

VoiceSettingsSection::VoiceSettingsSection(VoiceSettings settings,
                                           std::function<QCoro::Task<void>()> onSaved,
                                           QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      onSaved_(std::move(onSaved)),
      transcriber_(std::make_unique<OpenAiVoiceTranscriber>()) {
  setObjectName(QStringLiteral("voice-settings"));
  VoiceConfig stored;
  try {
    stored = settings_.load();
  } catch (const std::exception& e) {
    // A damaged row shows the defaults; the next save replaces it.
    CDL_WARN("voice") << "The stored voice settings did not read:" << e.what();
  }
  // Both start equal, so the form opens on the mode in use. After a failed load, stored still
  // holds the defaults of VoiceConfig.
  cloudTab_ = activeCloud_ = stored.usePlatform;

  // The settings pages' column: page insets, centred, at most 640 wide, scrolling.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* list = new SettingsListView;
  list->setObjectName(QStringLiteral("voice-settings-list"));
  layout->addWidget(list);
  tabsHost_ = voiceHost(this);
  list->addChild(tabsHost_);
  modeHost_ = voiceHost(this);
  list->addChild(modeHost_);

  secret_ = new SecretController(this);
  endpoint_ = new SettingsTextInput();
  endpoint_->setObjectName(QStringLiteral("voice-settings-endpoint"));
  endpoint_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  endpoint_->setText(stored.endpoint);
  model_ = new SettingsTextInput();
  model_->setObjectName(QStringLiteral("voice-settings-model"));
  model_->setText(stored.model);
  key_ = new SecretInput(secret_, QString(), true, false);
  key_->setObjectName(QStringLiteral("voice-settings-key"));
  QList<QWidget*> rows;
  const QList<std::pair<VST, QWidget*>> fields{
      {VST::EndpointRow, endpoint_}, {VST::ModelRow, model_}, {VST::KeyRow, key_}};
  for (const auto& [label, field] : fields) {
    // Addresses are long: the fields take the row's width.
    field->setMinimumWidth(360);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rows << SettingsRow::field(voiceText(this, label), field, field->objectName());
  }
  local_ = new SettingsSection(QString(), rows, voiceText(this, VST::UploadDescription), this);
  local_->setObjectName(QStringLiteral("voice-settings-local"));
  list->addChild(local_);
  hint_ = new AppText(voiceText(this, VST::Hint), AppTextRole::Small, this);
  hint_->setObjectName(QStringLiteral("voice-settings-hint"));
  hint_->setWordWrap(true);
  hint_->setColorOverride([](const AppTheme& theme) { return theme.colors.mutedForeground; });
  list->addChild(hint_);
  actionsHost_ = voiceHost(this);
  list->addChild(actionsHost_);

  // textEdited reports typing but not setText(), so filling a field from code does not clear a
  // message.
  connect(endpoint_, &QLineEdit::textEdited, this, &VoiceSettingsSection::edited);
  connect(model_, &QLineEdit::textEdited, this, &VoiceSettingsSection::edited);
  connect(secret_, &SecretController::textChanged, this, &VoiceSettingsSection::edited);
  // The loader captures this copy and not the form, so it does not depend on the form's lifetime.
  VoiceSettings reader = settings_;
  SecretController::Loader loader = [reader] { return voiceKeyStored(reader); };
  detach(secret_->loadStored(loader), QStringLiteral("Loading the voice key"));
  // Fills the three hosts for the first time; until here tabs_, mode_ and actions_ are null.
  refresh();
}

// A test() or save() still suspended when the form is gone finds its QPointer null on resuming and
// returns without touching a member.
VoiceSettingsSection::~VoiceSettingsSection() {
  transcriber_->cancel();
  secret_->dispose();
}

// The texts of the tabs, the mode row and the actions are looked up while those widgets are built,
// so a new language reaches them by a rebuild.
void VoiceSettingsSection::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

// Does not validate: test() calls validate() on the result, save() passes it to settings_.save().
// The local endpoint and model are included even in Cloud, so saving Cloud does not lose them. The
// key is handled apart.
VoiceConfig VoiceSettingsSection::draft() const {
  VoiceConfig config;
  config.usePlatform = cloudTab_;
  config.endpoint = VoiceConfig::normalizeEndpoint(endpoint_->text());
  config.model = model_->text().trimmed();
  return config;
}

void VoiceSettingsSection::chooseTab(bool cloud) {
  // save() reads cloudTab_ again after its wait to set activeCloud_; a switch in between would
  // mark a mode as active that was not the one stored.
  if (busy_) return;
  cloudTab_ = cloud;
  message_.reset();
  refresh();
}

void VoiceSettingsSection::edited() {
  // Without a message nothing on screen would change, so ordinary typing does not rebuild the tabs
  // and buttons.
  if (!message_) return;
  message_.reset();
  refresh();
}

// Only stores the text. It appears with the next refresh(), and only once busy_ is false, since
// buildActions() puts the busy status first.
void VoiceSettingsSection::setMessage(const QString& text, bool error) {
  message_ = text;
  messageIsError_ = error;
}

void VoiceSettingsSection::refresh() {
  replaceContent(tabsHost_, tabs_, buildTabs());
  replaceContent(modeHost_, mode_, buildMode());
  // Hidden fields keep their text, and draft() still reads it.
  local_->setVisible(!cloudTab_);
  for (QWidget* field : {static_cast<QWidget*>(endpoint_), static_cast<QWidget*>(model_),
                         static_cast<QWidget*>(key_)})
    field->setEnabled(!busy_);
  // These widgets are not rebuilt, so their translated texts have to be set again here.
  endpoint_->setAccessibleName(voiceText(this, VST::EndpointRow));
  model_->setAccessibleName(voiceText(this, VST::ModelRow));
  key_->field()->setAccessibleName(voiceText(this, VST::KeyRow));
  hint_->setText(voiceText(this, VST::Hint));
  replaceContent(actionsHost_, actions_, buildActions());
  // Comes last, so a listener finds the rebuilt widgets in place.
  Q_EMIT refreshed();
}

// The checked state follows the shown mode, the check icon the active one. With Cloud stored and
// Local import pressed, the local tab is checked while the icon stays on Cloud.
QWidget* VoiceSettingsSection::buildTabs() {
  auto* tabs = new QWidget;
  tabs->setObjectName(QStringLiteral("voice-mode-tabs"));
  tabs->setAccessibleName(voiceText(this, VST::Modes));
  auto* row = new QHBoxLayout(tabs);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const QList<std::tuple<bool, QString, QString>> list{
      {true, QStringLiteral("voice-tab-cloud"), voiceText(this, VST::Cloud)},
      {false, QStringLiteral("voice-tab-local"), voiceText(this, VST::LocalImport)}};
  for (const auto& [cloud, key, label] : list) {
    auto* tab = new AppButton(
        label, cloud == cloudTab_ ? AppButtonVariant::Secondary : AppButtonVariant::Ghost);
    tab->setObjectName(key);
    tab->setAccessibleName(label);
    // A click on the tab already shown unchecks it; chooseTab() then rebuilds both tabs with the
    // right state.
    tab->setCheckable(true);
    tab->setChecked(cloud == cloudTab_);
    if (cloud == activeCloud_) tab->setIcon(AppIcon(kVoiceTabCheck));
    tab->setEnabled(!busy_);
    const bool value = cloud;
    connect(tab, &QAbstractButton::clicked, this, [this, value] { chooseTab(value); });
    row->addWidget(tab);
  }
  row->addStretch(1);
  return tabs;
}

// The status compares the shown mode with the active one: with activeCloud_ true, the Cloud tab
// reads as in use and the local tab as not in use.
QWidget* VoiceSettingsSection::buildMode() {
  const bool inUse = cloudTab_ == activeCloud_;
  SettingsRow::Options options;
  auto* icon = new VoiceModeIcon(inUse);
  icon->setObjectName(inUse ? QStringLiteral("voice-in-use-icon")
                            : QStringLiteral("voice-not-in-use-icon"));
  options.leading = icon;
  auto* status = new SettingsRow(voiceText(this, inUse ? VST::InUse : VST::NotInUse), options);
  status->setObjectName(QStringLiteral("voice-mode-status"));
  auto* section =
      new SettingsSection(voiceText(this, VST::ModeTitle), {status},
                          cloudTab_ ? voiceText(this, VST::CloudDescription) : QString());
  section->setObjectName(QStringLiteral("voice-mode-section"));
  return section;
}

QWidget* VoiceSettingsSection::buildActions() {
  // Saving the active mode is a plain save; saving the other one also switches to it. With
  // activeCloud_ true and cloudTab_ false the button reads EnableLocal.
  const bool same = cloudTab_ == activeCloud_;
  const QString primary = voiceText(this, same        ? VST::Save
                                          : cloudTab_ ? VST::EnableCloud
                                                      : VST::EnableLocal);
  FormAction testing{voiceText(this, VST::TestButton),
                     {},
                     FormActionKind::secondary,
                     QStringLiteral("voice-settings-test")};
  FormAction saving{primary, {}, FormActionKind::primary, QStringLiteral("voice-settings-save")};
  // While busy the handlers stay empty, so neither button can start a second action.
  if (!busy_) {
    testing.onPressed = [this] { detach(test(), QStringLiteral("Testing the voice settings")); };
    saving.onPressed = [this] { detach(save(), QStringLiteral("Saving the voice settings")); };
  }
  std::optional<FormStatus> status;
  if (busy_)
    status =
        FormStatus{FormStatusKind::busy, voiceText(this, testing_ ? VST::Testing : VST::Saving)};
  else if (message_)
    status =
        FormStatus{messageIsError_ ? FormStatusKind::error : FormStatusKind::success, *message_};
  auto* actions = new FormActions({testing, saving}, status);
  actions->setObjectName(QStringLiteral("voice-settings-actions"));
  return actions;
}

// Picks the key the test should use: the platform's in Cloud, otherwise a newly typed one,
// otherwise the stored one. A new key can thus be tried before it is saved, and an empty field
// tests the key already in use.
QCoro::Task<QString> VoiceSettingsSection::keyForTest() {
  if (cloudTab_) co_return VoiceConfig::platformKey();
  QString typed = secret_->edited();
  if (!typed.isEmpty()) co_return typed;
  QCoro::Task<QString> reading = settings_.key();
  QString stored = co_await std::move(reading);
  co_return stored;
}

QCoro::Task<void> VoiceSettingsSection::test() {
  if (busy_) co_return;
  // Taken before the first wait and checked after each one, before any member is used again.
  QPointer<VoiceSettingsSection> self(this);
  busy_ = testing_ = true;
  message_.reset();
  refresh();
  const VoiceConfig config = draft();
  std::optional<VST> failure;
  bool invalid = false;
  try {
    // Runs before the key is read or anything is sent, so a refused address or model costs no
    // request.
    config.validate();
  } catch (const FormatError&) {
    invalid = true;
  }
  QString key;
  if (!invalid) {
    QCoro::Task<QString> reading = keyForTest();
    try {
      key = co_await std::move(reading);
    } catch (const std::exception& e) {
      // The key stays empty after a failed read, which in local mode ends as MissingKey below.
      CDL_WARN("voice") << "The voice key did not read:" << e.what();
    }
    if (!self) co_return;
    if (!config.usePlatform && key.trimmed().isEmpty()) failure = VST::MissingKey;
  }
  if (!invalid && !failure) {
    QCoro::Task<void> probing = transcriber_->testConnection(config, key);
    // Holds the failure until the self check has passed, because turning it into a message needs a
    // living form.
    std::exception_ptr error;
    try {
      co_await std::move(probing);
    } catch (...) {
      error = std::current_exception();
    }
    if (!self) co_return;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const VoiceFailure& e) {
        // A code not listed here falls through to the general TestFailed text.
        const QString& code = e.code();
        failure = code == QLatin1String("missingKey")       ? VST::MissingKey
                  : code == QLatin1String("authentication") ? VST::Authentication
                  : code == QLatin1String("rateLimited")    ? VST::RateLimited
                  : code == QLatin1String("timeout")        ? VST::TestTimeout
                                                            : VST::TestFailed;
      } catch (const FormatError&) {
        // A format error raised by the probe gets the same message as one raised by validate().
        invalid = true;
      } catch (const std::exception& e) {
        CDL_WARN("voice") << "The transcription test failed:" << e.what();
        failure = VST::TestFailed;
      }
    }
  }
  if (invalid)
    setMessage(voiceText(this, VST::SettingsFailed), true);
  else if (failure)
    setMessage(voiceText(this, *failure), true);
  else
    setMessage(voiceText(this, VST::TestSucceeded), false);
  // Must precede refresh(), otherwise buildActions() would show the busy status instead of the
  // result.
  busy_ = testing_ = false;
  refresh();
}

QCoro::Task<void> VoiceSettingsSection::save() {
  if (busy_) co_return;
  QPointer<VoiceSettingsSection> self(this);
  busy_ = true;
  testing_ = false;
  message_.reset();
  refresh();
  const VoiceConfig config = draft();
  const QString key = secret_->text();
  QCoro::Task<void> saving = settings_.save(config, key);
  bool saved = false;
  try {
    co_await std::move(saving);
    saved = true;
  } catch (const std::exception& e) {
    CDL_WARN("voice") << "The voice settings were not saved:" << e.what();
  }
  if (!self) co_return;
  if (saved) {
    // Runs while message_ is still empty: if the controller reports a text change here, edited()
    // returns early and cannot remove the success text set below.
    secret_->markSaved();
    // Moves only after a successful save, so a failed one leaves the old mode marked as in use.
    activeCloud_ = cloudTab_;
    setMessage(voiceText(this, VST::Saved), false);
    // busy_ stays true during this callback, so the success text appears only after the callback
    // has ended, whether or not it failed.
    if (onSaved_) {
      // The settings are stored and in force whatever the refresh does.
      QCoro::Task<void> refreshing = onSaved_();
      try {
        co_await std::move(refreshing);
      } catch (const std::exception& e) {
        CDL_WARN("voice") << "The plugin list did not refresh after a save:" << e.what();
      }
      // The callback is a second wait during which the form may have been destroyed.
      if (!self) co_return;
    }
  } else {
    setMessage(voiceText(this, VST::SettingsFailed), true);
  }
  busy_ = false;
  refresh();
}

}  // namespace cdl::assistant
