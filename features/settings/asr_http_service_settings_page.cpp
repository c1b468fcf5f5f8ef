/*
 * Shows a form for one HTTP speech service and writes it to the backend registry. The user's input
 * lives in the page's members, not in the widgets, so the whole form can be thrown away and built
 * again after a language or protocol change without losing text. Smaller changes, such as an error
 * or the busy state, replace only the button area. The asynchronous steps hold their own registry
 * pointer and check after each wait whether the page still exists before touching it.
 */
#include "features/settings/asr_http_service_settings_page.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/speech/asr_backend_registry.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SST = SpeechSettingsText;

const QString kAsrOpenAiProtocol = QStringLiteral("openai");
const QString kAsrCinderluxProtocol = QStringLiteral("cinderlux");

// The trimmed text, or the default for an empty one.
QString asrResolved(const QString& text, const char* fallback) {
  // Text of spaces only counts as empty: "  " gives the fallback, while " tiny " gives "tiny".
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? QString::fromLatin1(fallback) : trimmed;
}

}  // namespace

// The base class is initialised before the members, so config still holds its value when the title
// function captures editing; the move into config_ comes later. The title function keeps its own
// copy of that flag and does not read the page.
AsrHttpServiceSettingsPage::AsrHttpServiceSettingsPage(std::shared_ptr<AsrBackendRegistry> registry,
                                                       std::optional<AsrBackendConfig> config,
                                                       QWidget* parent)
    : AppPage(
          [editing = config.has_value()](const QWidget* w) {
            return speechSettingsText(w, editing ? SST::EditService : SST::AddService);
          },
          new SettingsListView, PageContextData{QStringLiteral("asr_service_settings")}, {}, true,
          parent),
      registry_(std::move(registry)),
      config_(std::move(config)),
      token_(new SecretController(this)) {
  setObjectName(QStringLiteral("AsrHttpServiceSettingsPage"));
  if (config_) {
    // A protocol other than the second one falls back to the OpenAI one, so one menu entry is
    // checked even for an unknown stored value.
    protocol_ =
        config_->protocol == kAsrCinderluxProtocol ? kAsrCinderluxProtocol : kAsrOpenAiProtocol;
    name_ = config_->name;
    url_ = config_->url.value_or(QString());
    model_ = config_->modelId;
    language_ = config_->language;
    insecure_ = config_->allowInsecureHttp;
  } else {
    protocol_ = kAsrOpenAiProtocol;
    // A new service cannot have a token yet, so the answer is known at once. When editing, the
    // member stays empty until checkToken() has finished.
    tokenStored_ = false;
  }
  // The form is built before the token check starts, because checkToken() writes its result into
  // the token field that build() creates.
  rebuild();
  followLanguage(this, [this] { rebuild(); });
  if (config_) detach(checkToken(), QStringLiteral("speech service token check"));
}

AsrHttpServiceSettingsPage::~AsrHttpServiceSettingsPage() { token_->dispose(); }

std::optional<QString> AsrHttpServiceSettingsPage::errorText() const {
  // Only the text's identifier is kept in error_, and the sentence is looked up on each call, so
  // it follows a change of language.
  if (!error_) return std::nullopt;
  return speechSettingsText(this, *error_);
}

QCoro::Task<void> AsrHttpServiceSettingsPage::checkToken() {
  // The page can be deleted while the secure store answers. The registry and the config are
  // therefore copied into the coroutine, and members are reached only through this guarded pointer
  // after the wait.
  QPointer<AsrHttpServiceSettingsPage> self(this);
  std::shared_ptr<AsrBackendRegistry> registry = registry_;
  const AsrBackendConfig config = *config_;
  // Only whether one exists: the token itself stays in the secure store.
  QCoro::Task<std::optional<QString>> reading = registry->credential(config);
  const bool stored = (co_await std::move(reading)).has_value();
  if (!self) co_return;
  // Kept as well as shown: a later rebuild() reads this member to choose the placeholder again.
  self->tokenStored_ = stored;
  // In place: a rebuild would take the focus from a field being typed in.
  if (self->tokenInput_ && stored)
    self->tokenInput_->field()->setPlaceholderText(speechSettingsText(self, SST::Saved));
}

// Stores the service first and the token second, since the token is filed under the id of the
// saved service. The page closes only when both steps have succeeded; with no token typed, the
// second step is skipped and nothing is awaited.
QCoro::Task<void> AsrHttpServiceSettingsPage::save() {
  // A second press during the token write ends here, even if it comes from a button that was built
  // before the page became busy.
  if (busy_) co_return;
  QPointer<AsrHttpServiceSettingsPage> self(this);
  std::shared_ptr<AsrBackendRegistry> registry = registry_;
  AsrBackendConfig config;
  // Keeping the id makes an edit replace the existing entry; only an added service gets a new one.
  config.id = config_ ? config_->id : registry->newId();
  config.kind = QStringLiteral("http");
  config.protocol = protocol_;
  // The registry trims the name and falls back to the URL's host.
  config.name = name_;
  config.url = url_.trimmed();
  // A blank model is saved as "whisper-large-v3" and a blank language as "auto", the same values
  // the two fields show as hints.
  config.modelId = asrResolved(model_, kDefaultModel);
  config.language = asrResolved(language_, kDefaultLanguage);
  config.allowInsecureHttp = insecure_;
  // The registry keeps the consent only while URL and protocol stay the same.
  if (config_) config.uploadConsentAt = config_->uploadConsentAt;
  AsrBackendConfig saved;
  // Only a refused input is handled here, and nothing has been marked busy yet, so the page simply
  // stays usable. Other exceptions leave the coroutine. The default is selected inside the same
  // block because it needs the id that save() returned.
  try {
    saved = registry->save(config);
    registry->selectDefault(saved.id);
  } catch (const FormatError& e) {
    // The exception's message serves as a code: exactly "url" points to the address, and
    // everything else to the model or language text.
    error_ = e.message() == QLatin1String("url") ? SST::UrlError : SST::ModelLanguageError;
    refreshActions();
    co_return;
  }
  error_.reset();
  const QString edited = token_->edited();
  if (!edited.isEmpty()) {
    busy_ = true;
    refreshActions();
    // An empty field leaves a stored token as it is: clearing it never deletes one.
    QCoro::Task<void> storing = registry->setToken(saved.id, edited);
    bool stored = false;
    try {
      co_await std::move(storing);  // g++ 12: see docs/ARCHITECTURE.md
      stored = true;
    } catch (const std::exception& e) {
      CDL_WARN("speech") << "The service's token could not be stored:" << e.what();
    }
    // The wait may have outlived the page; from here on only self may be used, not the members
    // directly.
    if (!self) co_return;
    self->busy_ = false;
    if (!stored) {
      self->refreshActions();
      co_return;
    }
    self->token_->markSaved();
  }
  self->close();
}

QCoro::Task<void> AsrHttpServiceSettingsPage::removeService() {
  // An added service has no stored entry yet, so there is nothing to remove.
  if (busy_ || !config_) co_return;
  QPointer<AsrHttpServiceSettingsPage> self(this);
  std::shared_ptr<AsrBackendRegistry> registry = registry_;
  busy_ = true;
  refreshActions();
  // The registry removes the token with the service.
  QCoro::Task<void> removing = registry->remove(config_->id);
  co_await std::move(removing);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  self->close();
}

// Pops only while this page is on top. During a wait the user may have left it or opened another
// page, and popping then would close the wrong one.
void AsrHttpServiceSettingsPage::close() {
  AppNavigator* navigator = AppNavigator::of(this);
  if (navigator && navigator->top() && navigator->top()->page == this) navigator->maybePop();
}

// Builds the new form from the members before retiring the old one. The theme has to be sent to
// the new widgets because they were created after the last broadcast.
void AsrHttpServiceSettingsPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = build();
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
  emit rebuilt();
}

// Stacks a label over its control and names both for lookup: the name "asr-service-url" goes to
// the control and "asr-service-url-row" to the row around it.
QWidget* AsrHttpServiceSettingsPage::field(const QString& label, QWidget* control,
                                           const QString& name) {
  auto* row = new QWidget;
  row->setObjectName(name + QStringLiteral("-row"));
  auto* column = new QVBoxLayout(row);
  // The card pads the rows that are not settings rows itself.
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* title = new AppText(label, AppTextRole::P);
  column->addWidget(title);
  column->addWidget(control);
  control->setObjectName(name);
  control->setAccessibleName(label);
  return row;
}

// Fills each widget from its member and connects it back to the same member, so save() never has
// to read a widget. A new field needs both directions, or its text is lost at the next rebuild.
QWidget* AsrHttpServiceSettingsPage::build() {
  auto t = [this](SST id) { return speechSettingsText(this, id); };
  auto* root = new QWidget;
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  QList<QWidget*> rows;

  // Protocol: the rebuild waits until the menu that chose has closed.
  QList<SettingsMenuItem> protocols;
  for (const auto& [value, text] : {std::pair{kAsrOpenAiProtocol, SST::ProtocolOpenAi},
                                    std::pair{kAsrCinderluxProtocol, SST::ProtocolCinderlux}}) {
    // The loop's value refers into a temporary list, and before C++20 a lambda cannot capture a
    // structured binding, so the handler takes a plain copy.
    const QString chosen = value;
    protocols << SettingsMenuItem{t(text),
                                  [this, chosen] {
                                    protocol_ = chosen;
                                    // With the page as context object, the pending call is dropped
                                    // if the page is destroyed first.
                                    QTimer::singleShot(0, this, [this] { rebuild(); });
                                  },
                                  protocol_ == value};
  }
  auto* protocol = new SettingsMenuRow(
      t(SST::Protocol), protocols,
      t(protocol_ == kAsrCinderluxProtocol ? SST::ProtocolCinderlux : SST::ProtocolOpenAi));
  protocol->setObjectName(QStringLiteral("asr-service-protocol"));
  protocol->row()->setObjectName(QStringLiteral("asr-service-protocol-row"));
  rows << protocol;

  auto* name = new SettingsTextInput;
  name->setText(name_);
  // textEdited reports only the user's typing, not setText(), so filling the field does not write
  // back into the member. The other text fields rely on this too.
  connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { name_ = text; });
  rows << field(t(SST::Name), name, QStringLiteral("asr-service-name"));

  auto* url = new SettingsTextInput(QStringLiteral("https://asr.example.com/v1"));
  url->setText(url_);
  url->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  connect(url, &QLineEdit::textEdited, this, [this](const QString& text) { url_ = text; });
  rows << field(t(SST::ServiceUrl), url, QStringLiteral("asr-service-url"));

  // "Saved" only while a token is stored; the stored token itself is never loaded.
  const QString placeholder = editing() && tokenStored_.value_or(false) ? t(SST::Saved) : QString();
  // The controller belongs to the page and not to this input, and save() reads the typed token
  // from it, so the text does not depend on the widget that a rebuild replaces.
  auto* token = new SecretInput(token_, placeholder, true, false);
  // Points to the newest input after each build. Being a QPointer, it turns null by itself when an
  // old one is deleted.
  tokenInput_ = token;
  rows << field(t(SST::AccessToken), token, QStringLiteral("asr-service-token"));
  // field() named the outer widget; the inner edit is what takes the keyboard focus, so it gets
  // the same name.
  token->field()->setAccessibleName(t(SST::AccessToken));

  auto* model =
      new SettingsTextInput(QString::fromLatin1(kDefaultModel), QString::fromLatin1(kDefaultModel));
  model->setText(model_);
  connect(model, &QLineEdit::textEdited, this, [this](const QString& text) { model_ = text; });
  rows << field(t(SST::Model), model, QStringLiteral("asr-service-model"));

  auto* language = new SettingsTextInput(QString::fromLatin1(kDefaultLanguage),
                                         QString::fromLatin1(kDefaultLanguage));
  language->setText(language_);
  connect(language, &QLineEdit::textEdited, this,
          [this](const QString& text) { language_ = text; });
  rows << field(t(SST::Language), language, QStringLiteral("asr-service-language"));

  auto* insecure = new AppSwitch(insecure_);
  insecure->setObjectName(QStringLiteral("asr-service-insecure"));
  insecure->setAccessibleName(t(SST::AllowHttp));
  insecure->setAccessibleDescription(t(SST::AllowHttpDescription));
  connect(insecure, &QAbstractButton::toggled, this, [this](bool on) { insecure_ = on; });
  SettingsRow::Options switchRow;
  switchRow.description = t(SST::AllowHttpDescription);
  switchRow.trailing = insecure;
  auto* insecureRow = new SettingsRow(t(SST::AllowHttp), switchRow);
  insecureRow->setObjectName(QStringLiteral("asr-service-insecure-row"));
  rows << insecureRow;

  auto* section = new SettingsSection({}, rows, t(SST::ServiceDescription));
  section->setObjectName(QStringLiteral("asr-service-form"));
  column->addWidget(section);

  // A fixed holder marks the place of the buttons, so refreshActions() can exchange its contents
  // without touching the fields above.
  actions_ = new QWidget;
  actions_->setObjectName(QStringLiteral("asr-service-actions-holder"));
  auto* holder = new QVBoxLayout(actions_);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(buildActions());
  column->addWidget(actions_);
  return root;
}

// Reads busy_, error_ and config_ once; the result does not change by itself. Code that changes
// one of them must call refreshActions() or rebuild() to make it visible.
QWidget* AsrHttpServiceSettingsPage::buildActions() {
  auto t = [this](SST id) { return speechSettingsText(this, id); };
  QList<FormAction> actions;
  if (editing()) {
    FormAction removing{
        t(SST::Remove), {}, FormActionKind::destructive, QStringLiteral("asr-service-remove")};
    // While busy, both actions are left without a handler, which keeps a removal and a save from
    // overlapping.
    if (!busy_)
      removing.onPressed = [this] {
        detach(removeService(), QStringLiteral("speech service removal"));
      };
    actions << removing;
  }
  FormAction saving{t(SST::Save), {}, FormActionKind::primary, QStringLiteral("asr-service-save")};
  if (!busy_) saving.onPressed = [this] { detach(save(), QStringLiteral("speech service save")); };
  actions << saving;
  std::optional<FormStatus> status;
  if (error_) status = FormStatus{FormStatusKind::error, t(*error_)};
  auto* buttons = new FormActions(actions, status);
  buttons->setObjectName(QStringLiteral("asr-service-actions"));
  return buttons;
}

void AsrHttpServiceSettingsPage::refreshActions() {
  // Only the buttons and the status: the fields keep their text, focus and cursor.
  if (!actions_) return rebuild();
  QWidget* old = actions_->findChild<FormActions*>(QStringLiteral("asr-service-actions"));
  // Must be read before the old buttons are retired, as the focus may move then. With no focused
  // widget the answer is false.
  const bool focused = old && old->isAncestorOf(QApplication::focusWidget());
  QWidget* fresh = buildActions();
  // The holder stays in the page's layout, so the new buttons appear in the same place.
  actions_->layout()->addWidget(fresh);
  broadcastTheme(fresh);
  if (old) retireWidget(old);
  // The pressed button's place keeps the focus, not the top of the page.
  if (focused)
    if (auto* save = fresh->findChild<QWidget*>(QStringLiteral("asr-service-save")))
      save->setFocus(Qt::OtherFocusReason);
  emit rebuilt();
}

}  // namespace cdl
