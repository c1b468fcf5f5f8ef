/*
 * Shows the chat model settings and turns user input into calls on the controller. Four permanent
 * host widgets sit in the list. Each rebuild fills the tabs, mode and actions hosts with new
 * widgets made from the controller's state, while the fields host keeps its inputs as long as
 * local mode is shown. Input travels the other way: handlers write to the controller, and its
 * changed signal leads back to rebuild. Test and save run as detached coroutines, so the
 * controller is reached through guarded pointers that turn null when it is gone.
 */
#include "features/assistant/model_settings/assistant_model_settings.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "features/assistant/chat/ai_cloud_failure.h"
#include "features/assistant/chat/ai_message_views.h"
#include "l10n/model_settings_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {

namespace {

using MsText = ModelSettingsText;

constexpr char32_t kModelTabCheck = 0xE06C;
constexpr char32_t kModelInUseIcon = 0xE226;
constexpr char32_t kModelNotInUseIcon = 0xE076;

// A host has no margins or spacing of its own, so one left empty, like the fields host in cloud
// mode, adds no gap from its layout. It has no parent until the constructor adds it to the list.
QWidget* modelSettingsHost() {
  auto* host = new QWidget;
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return host;
}

// Puts next in place of current (retired); next may be null.
void modelSettingsSwap(QWidget* host, QWidget*& current, QWidget* next) {
  // A click on a tab or action can lead here while that same button is still delivering its
  // signal, so the old widget goes to retireWidget instead of being deleted on the spot.
  if (current) retireWidget(current);
  // current refers to the form's own member, so a null next clears that member too. placeFields
  // relies on this to tell whether inputs exist.
  current = next;
  if (!next) return;
  host->layout()->addWidget(next);
  // The new widgets were built without a parent, so a theme read during construction could not
  // come from an ancestor. The theme is sent again once addWidget has put next into the host's
  // tree.
  broadcastTheme(next);
}

// The mode row's glyph: a filled check in the accent colour while the shown mode is in use.
class ModelModeIcon : public IconView, public ThemeAware {
 public:
  // The glyph and the flag are fixed for the icon's lifetime. When the mode in use changes,
  // buildMode makes a new icon instead of updating this one.
  explicit ModelModeIcon(bool inUse)
      : IconView(AppIcon(inUse ? kModelInUseIcon : kModelNotInUseIcon), 18), inUse_(inUse) {
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    setColor(inUse_ ? theme.colors.primary : theme.colors.mutedForeground);
  }

 private:
  bool inUse_;
};

// The guarded pointer is passed by value so that it lives in the coroutine frame. The bool from
// test() is dropped, because the form reads the outcome from the controller's result when it
// rebuilds.
QCoro::Task<void> modelSettingsRunTest(QPointer<ModelConfigController> controller) {
  if (!controller) co_return;
  QCoro::Task<bool> testing = controller->test();
  co_await std::move(testing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

// The controller is not given this form as its parent, so its end is arranged by the destructor.
// The hosts are created once and keep their order in the list, so refilling one never moves a
// section.
AssistantModelSettings::AssistantModelSettings(AssistantStore& store,
                                               ModelConfigController::OnSaved onSaved,
                                               ModelConfigSeams seams, QWidget* parent)
    : QWidget(parent),
      c_(new ModelConfigController(store, std::move(onSaved), std::move(seams))),
      tabsHost_(modelSettingsHost()),
      modeHost_(modelSettingsHost()),
      fieldsHost_(modelSettingsHost()),
      actionsHost_(modelSettingsHost()) {
  setObjectName(QStringLiteral("ai-model-settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* list = new SettingsListView;
  list->setObjectName(QStringLiteral("ai-model-settings-list"));
  for (QWidget* host : {tabsHost_, modeHost_, fieldsHost_, actionsHost_}) list->addChild(host);
  layout->addWidget(list);
  connect(c_, &ModelConfigController::changed, this, &AssistantModelSettings::rebuild);
  followLanguage(this, [this] {
    // Existing inputs carry labels in the old language, so they are dropped and built again first.
    // Typed text survives because buildFields reads it back from the controller. The rebuild that
    // follows then retexts the other parts and keeps these new inputs.
    placeFields(true);
    rebuild();
  });
  rebuild();
}

AssistantModelSettings::~AssistantModelSettings() {
  // A running task finishes without notifying; the controller then deletes itself.
  if (c_) c_->dispose();
}

// The tabs, mode and actions are thrown away and made anew, so they hold no state that could drift
// from the controller. The build methods use the controller without checking it, which makes the
// early return necessary. The signal goes out last, when all four parts agree.
void AssistantModelSettings::rebuild() {
  if (!c_) return;
  modelSettingsSwap(tabsHost_, tabs_, buildTabs());
  modelSettingsSwap(modeHost_, mode_, buildMode());
  placeFields(false);
  modelSettingsSwap(actionsHost_, actions_, buildActions());
  emit rebuilt();
}

// Two states are shown at once: the button variant marks the tab being viewed, the check icon
// marks the mode in use. With cloud in use and the local tab open, local is Secondary without an
// icon and cloud is Ghost with the check.
QWidget* AssistantModelSettings::buildTabs() {
  auto* tabs = new QWidget;
  tabs->setObjectName(QStringLiteral("ai-mode-tabs"));
  tabs->setAccessibleName(modelSettingsText(this, MsText::ModeTabs));
  auto* row = new QHBoxLayout(tabs);
  row->setContentsMargins(0, 0, 0, 12);
  row->setSpacing(8);
  const QList<std::tuple<bool, QString, MsText>> entries{
      {true, QStringLiteral("ai-tab-cloud"), MsText::Cloud},
      {false, QStringLiteral("ai-tab-local"), MsText::LocalImport}};
  for (const auto& [value, key, text] : entries) {
    const QString label = modelSettingsText(this, text);
    auto* tab = new AppButton(
        label, value == c_->usePlatform() ? AppButtonVariant::Secondary : AppButtonVariant::Ghost);
    tab->setObjectName(key);
    tab->setAccessibleName(label);
    if (value == c_->activeUsePlatform()) tab->setIcon(AppIcon(kModelTabCheck));
    tab->setEnabled(!busy());
    // The click handler outlives the loop and the entries list, so it captures a plain copy, not a
    // structured binding that refers into the list.
    const bool chosen = value;
    QPointer<ModelConfigController> controller = c_;
    connect(tab, &QAbstractButton::clicked, this, [controller, chosen] {
      if (controller) controller->setUsePlatform(chosen);
    });
    row->addWidget(tab);
  }
  row->addStretch(1);
  return tabs;
}

QWidget* AssistantModelSettings::buildMode() {
  // Compares the viewed mode with the active one, so local can be "in use" just as cloud can.
  // Viewing local (false) while cloud is active (true) gives false. The description below depends
  // on the viewed mode alone.
  const bool inUse = c_->usePlatform() == c_->activeUsePlatform();
  SettingsRow::Options o;
  auto* icon = new ModelModeIcon(inUse);
  icon->setObjectName(inUse ? QStringLiteral("ai-in-use-icon")
                            : QStringLiteral("ai-not-in-use-icon"));
  o.leading = icon;
  auto* status =
      new SettingsRow(modelSettingsText(this, inUse ? MsText::InUse : MsText::NotInUse), o);
  status->setObjectName(QStringLiteral("ai-mode-status"));
  auto* section =
      new SettingsSection(QString(), {status},
                          modelSettingsText(this, c_->usePlatform() ? MsText::CloudDescription
                                                                    : MsText::LocalDescription));
  section->setObjectName(QStringLiteral("ai-mode"));
  return section;
}

// Inputs exist exactly while local mode is viewed. With fresh set, existing inputs are replaced
// even if still wanted; otherwise they stay and just their enabled state is updated, which keeps
// focus and cursor in place.
void AssistantModelSettings::placeFields(bool fresh) {
  if (!c_) return;
  const bool wanted = !c_->usePlatform();
  if (fields_ && (fresh || !wanted)) {
    // The storedChanged connection lasts as long as the old key input, so refreshKeyPlaceholder
    // may still be called after the swap. A null key_ makes it return early.
    endpoint_ = nullptr;
    model_ = nullptr;
    key_ = nullptr;
    modelSettingsSwap(fieldsHost_, fields_, nullptr);
  }
  if (wanted && !fields_) modelSettingsSwap(fieldsHost_, fields_, buildFields());
  // buildFields sets all three input pointers, so a non-null fields_ is enough to use them below.
  if (!fields_) return;
  const bool idle = !busy();
  endpoint_->setEnabled(idle);
  model_->setEnabled(idle);
  key_->setEnabled(idle);
}

QWidget* AssistantModelSettings::buildFields() {
  endpoint_ = new SettingsTextInput(QString::fromUtf8(kEndpointPlaceholder));
  endpoint_->setObjectName(QStringLiteral("ai-endpoint"));
  endpoint_->setAccessibleName(modelSettingsText(this, MsText::Endpoint));
  endpoint_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase |
                                 Qt::ImhNoPredictiveText);
  endpoint_->setText(c_->endpointText());
  model_ = new SettingsTextInput(QString::fromUtf8(kModelPlaceholder));
  model_->setObjectName(QStringLiteral("ai-model"));
  model_->setAccessibleName(modelSettingsText(this, MsText::ModelName));
  model_->setText(c_->modelText());
  // The key takes a different path from the other two inputs: SecretInput works directly on the
  // controller's SecretController, so this form never copies the key's text.
  key_ = new SecretInput(c_->key(), QString::fromUtf8(kKeyPlaceholder));
  key_->setObjectName(QStringLiteral("ai-key"));
  key_->field()->setObjectName(QStringLiteral("ai-key-field"));
  key_->field()->setAccessibleName(modelSettingsText(this, MsText::ApiKey));
  // After the input's own handler, so this text replaces its stored-key mask.
  connect(c_->key(), &SecretController::storedChanged, key_, [this] { refreshKeyPlaceholder(); });
  // The stored state may already have been known before this input existed, in which case no
  // signal would follow to set the placeholder.
  refreshKeyPlaceholder();
  for (QWidget* input : {static_cast<QWidget*>(endpoint_), static_cast<QWidget*>(model_),
                         static_cast<QWidget*>(key_->field())})
    input->setMinimumWidth(320);
  QPointer<ModelConfigController> controller = c_;
  // textEdited fires for user edits but not for setText, so filling the input from the controller
  // does not count as an edit.
  connect(endpoint_, &QLineEdit::textEdited, this, [controller](const QString& text) {
    if (!controller) return;
    controller->setEndpointText(text);
    controller->edited();
  });
  connect(model_, &QLineEdit::textEdited, this, [controller](const QString& text) {
    if (!controller) return;
    controller->setModelText(text);
    controller->edited();
  });
  // Using key_ as context ends the connection with the input. The SecretController outlives
  // rebuilt inputs, and connections left behind would call edited() several times per keystroke.
  connect(c_->key(), &SecretController::textChanged, key_, [controller] {
    if (controller) controller->edited();
  });
  auto* section = new SettingsSection(
      modelSettingsText(this, MsText::FieldsTitle),
      {SettingsRow::field(modelSettingsText(this, MsText::Endpoint), endpoint_,
                          QStringLiteral("ai-endpoint")),
       SettingsRow::field(modelSettingsText(this, MsText::ModelName), model_,
                          QStringLiteral("ai-model")),
       SettingsRow::field(modelSettingsText(this, MsText::ApiKey), key_, QStringLiteral("ai-key"))},
      modelSettingsText(this, MsText::FieldsDescription));
  section->setObjectName(QStringLiteral("ai-model-fields"));
  return section;
}

void AssistantModelSettings::refreshKeyPlaceholder() {
  if (!key_ || !c_ || !c_->key()) return;
  key_->field()->setPlaceholderText(c_->key()->hasStored()
                                        ? modelSettingsText(this, MsText::KeyStored)
                                        : QString::fromUtf8(kKeyPlaceholder));
}

QWidget* AssistantModelSettings::buildActions() {
  const bool idle = !busy();
  FormAction test{modelSettingsText(this, MsText::TestConnection),
                  {},
                  FormActionKind::secondary,
                  QStringLiteral("ai-test")};
  // Viewing the mode already in use gives Save. Otherwise the label names the switch that saving
  // would make: EnableCloud when cloud is viewed while local is active, EnableLocal in the
  // opposite case.
  const MsText primaryText = c_->usePlatform() == c_->activeUsePlatform() ? MsText::Save
                             : c_->usePlatform()                          ? MsText::EnableCloud
                                                                          : MsText::EnableLocal;
  FormAction save{
      modelSettingsText(this, primaryText), {}, FormActionKind::primary, QStringLiteral("ai-save")};
  // During a task both actions are passed on without a handler, so neither button can start a
  // second one.
  if (idle) {
    QPointer<ModelConfigController> controller = c_;
    test.onPressed = [controller] {
      detach(modelSettingsRunTest(controller), QStringLiteral("model connection test"));
    };
    save.onPressed = [this] { detach(saveAndToast(), QStringLiteral("model settings save")); };
  }
  FormStatus status;
  QList<FormAction> actions{test, save};
  // This case must come before the general result switch, which would ask for a key that cloud
  // mode has no input for. The same keyRequired result in local mode falls through to that switch.
  // A missing failure code is tested as an empty string.
  if (const std::optional<ModelConfigResult>& result = c_->result();
      result && !c_->task() && c_->usePlatform() &&
      (result->outcome == ModelConfigOutcome::keyRequired ||
       (result->outcome == ModelConfigOutcome::modelFailure &&
        aiCloudFieldFailure(result->code.value_or(QString()))))) {
    // Cloud mode has no key or domain to fix: the service is out of reach from this build.
    status = {FormStatusKind::error, modelSettingsText(this, MsText::CloudUnreachable)};
    QPointer<ModelConfigController> controller = c_;
    // Becomes the first of three buttons. Its handler needs no idle check, since this branch is
    // taken only when no task is running.
    actions.prepend(FormAction{modelSettingsText(this, MsText::UseLocalImport),
                               [controller] {
                                 if (controller) controller->setUsePlatform(false);
                               },
                               FormActionKind::secondary, QStringLiteral("ai-use-local")});
  } else if (const std::optional<ModelConfigTask> task = c_->task()) {
    // A running task outranks the last result, so an earlier message is not shown beside it.
    status = {FormStatusKind::busy,
              modelSettingsText(
                  this, *task == ModelConfigTask::testing ? MsText::Testing : MsText::Saving)};
  } else if (const std::optional<ModelConfigResult>& result = c_->result()) {
    // With neither a task nor a result, none of the branches runs and status keeps its default
    // value.
    switch (result->outcome) {
      case ModelConfigOutcome::connectionOk:
        status = {FormStatusKind::success, modelSettingsText(this, MsText::ConnectionOk)};
        break;
      case ModelConfigOutcome::connectionOkNoTools:
        status = {FormStatusKind::success, modelSettingsText(this, MsText::ConnectionOkNoTools)};
        break;
      case ModelConfigOutcome::invalidSettings:
        status = {FormStatusKind::error, modelSettingsText(this, MsText::InvalidSettings)};
        break;
      case ModelConfigOutcome::keyRequired:
        status = {FormStatusKind::error, modelSettingsText(this, MsText::KeyRequired)};
        break;
      case ModelConfigOutcome::modelFailure:
        status = {FormStatusKind::error, aiFailureMessage(this, result->code.value_or(QString()))};
        break;
      case ModelConfigOutcome::timeout:
        status = {FormStatusKind::error, modelSettingsText(this, MsText::Timeout)};
        break;
      case ModelConfigOutcome::saveFailed:
        status = {FormStatusKind::error, modelSettingsText(this, MsText::SaveFailed)};
        break;
    }
  }
  auto* row = new FormActions(actions, status);
  row->setObjectName(QStringLiteral("ai-actions"));
  return row;
}

QCoro::Task<void> AssistantModelSettings::saveAndToast() {
  // The form can be destroyed while the save is suspended, so after the await it is reached
  // through self alone. Testing self first also keeps isVisible() from being called on a null
  // pointer. A failed save gets no toast because the status line reports it, and a hidden form
  // stays silent even after a successful save.
  QPointer<AssistantModelSettings> self(this);
  if (!c_) co_return;
  QCoro::Task<bool> saving = c_->save();
  const bool saved = co_await std::move(saving);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self || !saved || !self->isVisible()) co_return;
  showAppToast(self, modelSettingsText(self, MsText::Saved), FeedbackKind::Success);
}

}  // namespace cdl::assistant
