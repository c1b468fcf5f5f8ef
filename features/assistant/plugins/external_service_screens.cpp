/*
 * Provides the page that adds an external tool service and the view that shows a stored one. The
 * page probes an address and token, displays what answered, and only then offers to save it; the
 * view lists the service's tools and can check it again or remove it. Both build widgets anew from
 * their members after a state change, so members are set first and refresh() or rebuild() follows.
 * Their coroutines hold a reference to the shared setup object and test a QPointer before using
 * the widget after an await.
 */
#include "features/assistant/plugins/external_service_screens.h"

#include <QEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/assistant/tool_registry.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/assistant/plugins/plugin_screen_kit.h"
#include "l10n/plugin_screen_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {

namespace {

using EST = PluginScreenText;

SettingsRow* externalRow(const QString& label, const QString& value, const QString& key = {},
                         QWidget* trailing = nullptr) {
  SettingsRow::Options o;
  o.description = value;
  o.trailing = trailing;
  auto* row = new SettingsRow(label, o);
  if (!key.isEmpty()) row->setObjectName(key);
  return row;
}

// Swaps the content of a holder. The current pointer is taken by reference, so the caller's
// variable follows the swap, and a null next leaves the holder empty. The theme is broadcast only
// after the new widget has its place in the layout.
void externalReplaceChild(QWidget* holder, QWidget*& current, QWidget* next) {
  if (current) retireWidget(current);
  current = next;
  if (next) {
    holder->layout()->addWidget(next);
    broadcastTheme(next);
  }
}

// A holder keeps a fixed place in the list while its content comes and goes, so the order of form,
// detected service and actions never shifts. Without margins, it adds no border of its own around
// that content.
QWidget* externalHolder() {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  return holder;
}

// Finds the first definition with the given name, or null. The result points into
// service.toolDefs, so it is valid only while that service exists and its definitions are
// unchanged. Entries that are not objects, or whose name is not a string, are passed over; without
// these checks get<std::string>() would throw on a name of another type.
const OrderedJson* externalToolDef(const ExternalService& service, const QString& tool) {
  const std::string name = tool.toStdString();
  for (const OrderedJson& def : service.toolDefs)
    if (def.is_object() && def.contains("name") && def["name"].is_string() &&
        def["name"].get<std::string>() == name)
      return &def;
  return nullptr;
}

// A definition without a usable inputSchema gets {"type": "object"}, which accepts any object, so
// callers can treat each tool as having a schema.
OrderedJson externalToolSchema(const OrderedJson& def) {
  if (def.contains("inputSchema") && def["inputSchema"].is_object()) return def["inputSchema"];
  return OrderedJson{{"type", "object"}};
}

}  // namespace

// ---- Configuration page.

ExternalServiceConfigPage::ExternalServiceConfigPage(std::shared_ptr<ExternalServiceSetup> setup,
                                                     QWidget* parent)
    : AppPage(
          LocalizedText([](const QWidget* c) { return pluginScreenText(c, EST::SetUpExternal); }),
          new SettingsListView, PageContextData{QStringLiteral("external_service_configuration")},
          {}, true, parent),
      setup_(std::move(setup)) {
  setObjectName(QStringLiteral("external-service-config-page"));
  backButton()->setObjectName(QStringLiteral("page-back"));
  // The cast relies on the SettingsListView handed to the AppPage constructor above; changing the
  // body there means changing it here too.
  auto* list = static_cast<SettingsListView*>(body());
  address_ = new SettingsTextInput(QString::fromLatin1(ExternalServiceSetup::kExampleAddress));
  address_->setObjectName(QStringLiteral("external-url"));
  address_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  address_->setAccessibleName(pluginScreenText(this, EST::ServiceAddress));
  token_ = new SecretController(this);
  tokenInput_ = new SecretInput(token_);
  tokenInput_->setObjectName(QStringLiteral("external-token"));
  tokenInput_->field()->setObjectName(QStringLiteral("external-token-field"));
  tokenInput_->field()->setAccessibleName(pluginScreenText(this, EST::AccessToken));
  name_ = new SettingsTextInput;
  name_->setObjectName(QStringLiteral("external-name"));
  name_->setAccessibleName(pluginScreenText(this, EST::NameOptional));
  auto* form =
      new SettingsSection(QString(),
                          {SettingsRow::field(pluginScreenText(this, EST::ServiceAddress), address_,
                                              QStringLiteral("external-url")),
                           SettingsRow::field(pluginScreenText(this, EST::AccessToken), tokenInput_,
                                              QStringLiteral("external-token")),
                           SettingsRow::field(pluginScreenText(this, EST::NameOptional), name_,
                                              QStringLiteral("external-name"))},
                          pluginScreenText(this, EST::ConfigDescription));
  form->setObjectName(QStringLiteral("external-form"));
  // The rows place their control at its own width under the label: room for an address.
  for (QWidget* input : {static_cast<QWidget*>(address_),
                         static_cast<QWidget*>(tokenInput_->field()), static_cast<QWidget*>(name_)})
    input->setMinimumWidth(320);
  list->addChild(form);
  detectedHolder_ = externalHolder();
  list->addChild(detectedHolder_);
  actionsHolder_ = externalHolder();
  list->addChild(actionsHolder_);
  // textEdited reports only what the user types, not setText(), so filling a field from code would
  // not discard a detected service.
  connect(address_, &QLineEdit::textEdited, this, &ExternalServiceConfigPage::fieldEdited);
  connect(name_, &QLineEdit::textEdited, this, &ExternalServiceConfigPage::fieldEdited);
  connect(token_, &SecretController::textChanged, this, &ExternalServiceConfigPage::fieldEdited);
  // Must come last: refresh() uses the three inputs and both holders, and it creates the first
  // action button.
  refresh();
}

ExternalServiceConfigPage::~ExternalServiceConfigPage() { token_->dispose(); }

// A probe result belongs to the address and token it was made with, so an edit discards it and the
// button goes back from saving to detecting. A change of name does the same. With neither a result
// nor an error there is nothing to clear, and returning early spares a rebuild on each keystroke.
void ExternalServiceConfigPage::fieldEdited() {
  if (!detected_ && !error_) return;
  detected_.reset();
  error_.reset();
  refresh();
}

// Requires detected_ to be set. The title falls back from the server's title to its name and then
// to the base URL, so a server that reports neither is still identified. An empty version is left
// out, which leaves the tool count alone in the description.
QWidget* ExternalServiceConfigPage::detectedSection() {
  const ExternalServiceProbe& p = *detected_;
  const QString title = !p.serverTitle.isEmpty()  ? p.serverTitle
                        : !p.serverName.isEmpty() ? p.serverName
                                                  : p.baseUrl;
  QStringList parts;
  if (!p.version.isEmpty())
    parts << pluginScreenText(this, EST::VersionOf).replace(QStringLiteral("{version}"), p.version);
  parts << pluginToolCount(this, int(p.tools.size()));
  QList<QWidget*> rows{
      externalRow(title, pluginJoinParts(parts), QStringLiteral("external-detected-server"))};
  if (!p.tools.isEmpty())
    rows << externalRow(
        pluginScreenText(this, EST::Tools),
        p.tools.join(pluginScreenChinese(this) ? QStringLiteral("、") : QStringLiteral(", ")),
        QStringLiteral("external-detected-tools"));
  auto* section = new SettingsSection(pluginScreenText(this, EST::Detected), rows);
  section->setObjectName(QStringLiteral("external-detected"));
  return section;
}

// Brings the widgets in line with busy_, detected_ and error_. One button serves both steps:
// detected_ decides whether it saves or detects.
void ExternalServiceConfigPage::refresh() {
  const bool idle = !busy_;
  address_->setEnabled(idle);
  tokenInput_->setEnabled(idle);
  name_->setEnabled(idle);
  externalReplaceChild(detectedHolder_, detectedView_, detected_ ? detectedSection() : nullptr);
  FormAction action;
  action.kind = FormActionKind::primary;
  if (detected_) {
    action.label = pluginScreenText(this, EST::Save);
    action.key = QStringLiteral("external-save");
    // While a step runs the action has no handler at all; the busy_ checks in run() and runStep()
    // guard the other ways in.
    if (idle) action.onPressed = [this] { run(Step::save); };
  } else {
    action.label = pluginScreenText(this, EST::ConnectDetect);
    action.key = QStringLiteral("external-connect");
    if (idle) action.onPressed = [this] { run(Step::detect); };
  }
  FormStatus status;
  if (busy_)
    status = {FormStatusKind::busy, *busy_};
  else if (error_)
    status = {FormStatusKind::error, *error_};
  // actions_ is not declared as a plain QWidget pointer, so it cannot bind to the reference
  // parameter. A local variable stands in for it, and the member is assigned after the swap.
  QWidget* current = actions_;
  auto* next = new FormActions({action}, status);
  next->setObjectName(QStringLiteral("external-actions"));
  externalReplaceChild(actionsHolder_, current, next);
  actions_ = next;
}

void ExternalServiceConfigPage::run(Step step) {
  if (busy_) return;
  detach(runStep(step), QStringLiteral("external service setup"));
}

// Performs one step from the guards to the final refresh. Saving needs a detected service because
// it dereferences detected_. The state moves from busy to either a detected service, an error or,
// after a successful save, a closed page.
QCoro::Task<void> ExternalServiceConfigPage::runStep(Step step) {
  if (busy_) co_return;
  if (step == Step::save && !detected_) co_return;
  QPointer<ExternalServiceConfigPage> self(this);
  // Own reference to the setup object: the page, and setup_ with it, may be destroyed while the
  // request is still under way.
  std::shared_ptr<ExternalServiceSetup> setup = setup_;
  // busy_ carries the text to show as well as the fact that a step runs. It is set before
  // refresh(), which reads it to disable the inputs and display the status.
  busy_ = pluginScreenText(this, step == Step::detect ? EST::Connecting : EST::Saving);
  error_.reset();
  refresh();
  std::optional<QString> failure;
  try {
    if (step == Step::detect) {
      QCoro::Task<ExternalServiceProbe> probing = setup->probe(address_->text(), token_->text());
      ExternalServiceProbe found = co_await std::move(probing);
      // If the page was closed meanwhile, the probe's answer is simply discarded.
      if (self) detected_ = std::move(found);
    } else {
      QCoro::Task<ExternalService> saving = setup->save(*detected_, token_->text(), name_->text());
      const ExternalService saved = co_await std::move(saving);
      if (self) {
        showAppToast(this,
                     pluginScreenText(this, EST::Added)
                         .replace(QStringLiteral("{name}"), saved.displayName()),
                     FeedbackKind::Success);
        *outcome_ = true;
        // The page is idle again by the time the navigator is asked to pop it. The return skips
        // the refresh at the end, which a page about to close does not need.
        busy_.reset();
        if (AppNavigator* navigator = AppNavigator::of(this)) navigator->maybePop();
        co_return;
      }
    }
  } catch (const ExternalServiceException& e) {
    // Messages of this type and of std::invalid_argument are shown to the user as they are, while
    // other exceptions are logged and replaced by a general text. std::invalid_argument derives
    // from std::exception, so its handler has to come first.
    failure = e.message();
  } catch (const std::invalid_argument& e) {
    failure = QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    CDL_WARN("plugins") << "The external service setup failed:" << e.what();
    failure = pluginScreenText(self, EST::SomethingWrong);
  }
  if (!self) co_return;
  // A failed save leaves detected_ in place, so the button still offers to save and the user can
  // retry without detecting again. Editing a field clears both.
  if (failure) error_ = failure;
  busy_.reset();
  refresh();
}

// ---- Detail view.

ExternalServiceDetailView::ExternalServiceDetailView(std::shared_ptr<ExternalServiceSetup> setup,
                                                     QString serviceId,
                                                     std::function<void()> onRemoved,
                                                     QWidget* parent)
    : QWidget(parent),
      setup_(std::move(setup)),
      serviceId_(std::move(serviceId)),
      onRemoved_(std::move(onRemoved)) {
  setObjectName(QStringLiteral("external-detail-view"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Each registry change rebuilds the view, including the removal of this service, which then
  // shows as the removed state.
  changes_ = connect(&setup_->registry(), &ExternalServiceRegistry::changes, this,
                     &ExternalServiceDetailView::rebuild);
  rebuild();
}

ExternalServiceDetailView::~ExternalServiceDetailView() { disconnect(changes_); }

void ExternalServiceDetailView::changeEvent(QEvent* event) {
  // The texts are resolved when the rows are created, so a new language reaches them only through
  // a rebuild.
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

// Describes one tool, with the most serious obstacle first: no stored definition asks for a new
// detection, a schema that JsonSchemaLite does not support gives the reason, and otherwise the
// note joins the description with the confirmation hint.
QString ExternalServiceDetailView::toolNote(const QWidget* context, const ExternalService& service,
                                            const QString& tool) {
  const OrderedJson* def = externalToolDef(service, tool);
  if (!def) return pluginScreenText(context, EST::NeedsRedetection);
  if (const std::optional<QString> reason = JsonSchemaLite::unsupported(externalToolSchema(*def)))
    return pluginScreenText(context, EST::NotForAi).replace(QStringLiteral("{reason}"), *reason);
  QStringList parts;
  if (def->contains("description") && (*def)["description"].is_string())
    parts << QString::fromStdString((*def)["description"].get<std::string>());
  // Only a literal true counts as read-only. A tool without annotations, or with the string
  // "true", is still marked as asking for confirmation. Each contains() must precede its lookup,
  // since operator[] on a const JSON object requires the key to exist.
  const bool readOnly = def->contains("annotations") && (*def)["annotations"].is_object() &&
                        (*def)["annotations"].contains("readOnlyHint") &&
                        (*def)["annotations"]["readOnlyHint"] == true;
  if (!readOnly) parts << pluginScreenText(context, EST::AsksConfirmation);
  return pluginJoinParts(parts);
}

QString ExternalServiceDetailView::assistantSummary(const QWidget* context,
                                                    const ExternalService& service) {
  if (!service.available) return pluginScreenText(context, EST::ServiceUnavailable);
  // Tool names without any definitions mean there is nothing to judge the schemas by, so the user
  // is asked to detect again instead of being told that zero tools are usable.
  if (service.toolDefs.empty() && !service.tools.isEmpty())
    return pluginScreenText(context, EST::TapRedetect);
  // The two numbers come from different lists: five tool names with three supported definitions
  // read as 3 of 5. An empty optional from unsupported() means the schema can be used.
  int usable = 0;
  for (const OrderedJson& def : service.toolDefs)
    if (def.is_object() && !JsonSchemaLite::unsupported(externalToolSchema(def))) ++usable;
  return pluginScreenText(context, EST::AiCanCall)
      .replace(QStringLiteral("{usable}"), QString::number(usable))
      .replace(QStringLiteral("{count}"), QString::number(service.tools.size()));
}

// Replaces the whole content from the registry's current state. The scroll position is taken from
// the old content before it is retired and given to the new list at the end, so a rebuild does not
// throw the reader back to the top.
void ExternalServiceDetailView::rebuild() {
  scroll_.leave(content_);
  if (content_) retireWidget(content_);
  // Held in a local optional for the whole rebuild, so the reference s below stays valid until the
  // rows are built.
  const std::optional<ExternalService> found = setup_->registry().get(serviceId_);
  if (!found) {
    auto* gone = new ContentState(pluginScreenText(this, EST::ServiceRemoved), false);
    gone->setObjectName(QStringLiteral("external-removed"));
    content_ = gone;
    layout()->addWidget(content_);
    // Unparented, it would be styled dark first; its owner themes it once it is placed.
    if (parentWidget()) broadcastTheme(content_);
    return;
  }
  const ExternalService& s = *found;
  auto* list = new SettingsListView;
  if (error_) {
    auto* alert = new AppAlert(*error_, {}, nullptr, FeedbackKind::Error);
    alert->setObjectName(QStringLiteral("external-error"));
    list->addChild(alert);
  }
  const QString server = !s.serverTitle.isEmpty() ? s.serverTitle : s.serverName;
  QStringList identity{server};
  if (!s.version.isEmpty())
    identity
        << pluginScreenText(this, EST::VersionOf).replace(QStringLiteral("{version}"), s.version);
  auto* ai = externalRow(pluginScreenText(this, EST::AiCalls), assistantSummary(this, s),
                         QStringLiteral("external-ai"));
  auto* overview = new SettingsSection(
      pluginScreenText(this, EST::Overview),
      {externalRow(s.displayName(), pluginJoinParts(identity), QStringLiteral("external-identity"),
                   externalServiceBadges(this, s.available)),
       externalRow(pluginScreenText(this, EST::Address), s.endpoint,
                   QStringLiteral("external-address")),
       ai});
  overview->setObjectName(QStringLiteral("external-overview"));
  list->addChild(overview);

  QList<QWidget*> tools;
  // The rows follow the list of names, not the definitions, so a tool whose definition is absent
  // still appears, with the note that asks for a new detection.
  for (const QString& tool : s.tools)
    tools << externalRow(tool, toolNote(this, s, tool), QStringLiteral("external-tool-") + tool);
  if (s.tools.isEmpty())
    tools << externalRow(pluginScreenText(this, EST::NoTools), {},
                         QStringLiteral("external-no-tools"));
  auto* toolSection =
      new SettingsSection(pluginScreenText(this, EST::ToolsCount)
                              .replace(QStringLiteral("{count}"), QString::number(s.tools.size())),
                          tools);
  toolSection->setObjectName(QStringLiteral("external-tools"));
  list->addChild(toolSection);

  // The tap handlers hold a QPointer, as they may not assume that the view still exists, and check
  // busy_ at the moment of the tap. The enabled state set below only reflects the time of this
  // rebuild.
  QPointer<ExternalServiceDetailView> self(this);
  SettingsRow::Options recheck;
  recheck.emphasised = true;
  recheck.onTap = [self] {
    if (self && !self->busy_) detach(self->redetect(), QStringLiteral("external recheck"));
  };
  auto* recheckRow = new SettingsRow(pluginScreenText(this, EST::Redetect), recheck);
  recheckRow->setObjectName(QStringLiteral("external-recheck"));
  recheckRow->setEnabled(!busy_);
  SettingsRow::Options remove;
  remove.destructive = true;
  remove.onTap = [self] {
    if (self && !self->busy_) detach(self->removeService(), QStringLiteral("external removal"));
  };
  auto* removeRow = new SettingsRow(pluginScreenText(this, EST::Remove), remove);
  removeRow->setObjectName(QStringLiteral("external-remove"));
  removeRow->setEnabled(!busy_);
  auto* actions = new SettingsSection(QString(), {recheckRow, removeRow});
  actions->setObjectName(QStringLiteral("external-actions"));
  list->addChild(actions);

  content_ = list;
  layout()->addWidget(content_);
  // Unparented, it would be styled dark first; its owner themes it once it is placed.
  if (parentWidget()) broadcastTheme(content_);
  scroll_.restore(list);
}

QCoro::Task<void> ExternalServiceDetailView::redetect() {
  if (busy_) co_return;
  // This local lives in the coroutine's frame, so the service passed to recheck() stays valid even
  // if the view is destroyed during the check.
  const std::optional<ExternalService> service = setup_->registry().get(serviceId_);
  if (!service) co_return;
  QPointer<ExternalServiceDetailView> self(this);
  std::shared_ptr<ExternalServiceSetup> setup = setup_;
  // Set before the rebuild, so the new rows come out disabled and the previous error is already
  // gone from the page.
  busy_ = true;
  error_.reset();
  rebuild();
  try {
    QCoro::Task<ExternalService> checking = setup->recheck(*service);
    // The returned service is not used; the rebuild at the end reads the registry again.
    co_await std::move(checking);
    if (self) showAppToast(this, pluginScreenText(this, EST::ConnectionOk), FeedbackKind::Success);
  } catch (const ExternalServiceException& e) {
    if (self) error_ = e.message();
  } catch (const std::exception& e) {
    CDL_WARN("plugins") << "The external service check failed:" << e.what();
  }
  if (!self) co_return;
  // Has to precede the rebuild, otherwise the recheck and remove rows would stay disabled.
  busy_ = false;
  rebuild();
}

QCoro::Task<void> ExternalServiceDetailView::removeService() {
  const std::optional<ExternalService> service = setup_->registry().get(serviceId_);
  if (!service || busy_) co_return;
  QPointer<ExternalServiceDetailView> self(this);
  std::shared_ptr<ExternalServiceSetup> setup = setup_;
  auto* body = new AppText(pluginScreenText(this, EST::RemoveDescription), AppTextRole::P);
  body->setWordWrap(true);
  body->setObjectName(QStringLiteral("external-remove-description"));
  QCoro::Task<int> asking = showSettingsFormDialog(
      this,
      pluginScreenText(this, EST::RemoveTitle)
          .replace(QStringLiteral("{name}"), service->displayName()),
      body,
      {SettingsDialogButton{pluginScreenText(this, EST::Cancel), int(AppButtonVariant::Ghost),
                            QStringLiteral("external-remove-cancel")},
       SettingsDialogButton{pluginScreenText(this, EST::Remove), int(AppButtonVariant::Primary),
                            QStringLiteral("external-remove-confirm")}});
  const int chosen = co_await std::move(asking);
  // The answer is a position in the button list above: Cancel is 0 and Remove is 1. Anything other
  // than 1 leaves the service alone, so reordering the buttons means changing this test.
  if (chosen != 1) co_return;
  // The owner may replace this view when the registry signals the removal: the callback is
  // the owner's own, guarded by it.
  const std::function<void()> removed = self ? onRemoved_ : std::function<void()>();
  try {
    // Uses only locals, so a removal the user has confirmed goes through even if the view
    // disappeared while the dialog was open.
    QCoro::Task<void> removing = setup->registry().remove(service->id);
    co_await std::move(removing);
  } catch (const std::exception& e) {
    CDL_WARN("plugins") << "The external service was not removed:" << e.what();
    if (self) showPluginError(this, pluginScreenText(this, EST::SomethingWrong));
    co_return;
  }
  // Reached only after the registry has removed the service. The check matters because calling an
  // empty std::function throws, and the copy is empty when the view was already gone or no
  // callback was given.
  if (removed) removed();
}

}  // namespace cdl::assistant
