#include "features/sources/view/source_instance_form.h"

#include <QApplication>
#include <QCoroFuture>
#include <QEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "l10n/source_form_texts.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using SFT = SourceFormText;
using Field = SourceFormController::Field;

constexpr char32_t kFormFolderGlyph = 0xE0D7;
constexpr char32_t kFormCheckGlyph = 0xE06C;
constexpr char32_t kFormChevronDown = 0xE06D;
constexpr char32_t kFormChevronRight = 0xE06F;
constexpr char32_t kFormServerGlyph = 0xE153;
constexpr char32_t kFormBackGlyph = 0xE04A;
constexpr char32_t kFormSearchGlyph = 0xE155;
constexpr char32_t kFormLogInGlyph = 0xE10D;
constexpr char32_t kFormUnlinkGlyph = 0xE19E;

bool formKindIsCloud(SourceKind kind) { return source_kind::oauth(kind); }

QString formModeName(RemoteConnectionMode mode) { return remote_mode::name(mode); }

// A trailing glyph of a form row in a colour of the theme it is shown in: IconView alone paints
// white, which vanishes on the light theme's card.
class SourceFormGlyph : public IconView, public ThemeAware {
 public:
  SourceFormGlyph(char32_t glyph, bool accent) : IconView(AppIcon(glyph), 18), accent_(accent) {}
  void applyTheme(const AppTheme& theme) override {
    setColor(accent_ ? theme.colors.primary : theme.colors.mutedForeground);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Polish || e->type() == QEvent::ParentChange)
      applyTheme(AppTheme::of(this));
    return IconView::event(e);
  }

 private:
  bool accent_;
};

}  // namespace

SourceInstanceForm::SourceInstanceForm(SourceFormArgs args, QWidget* parent)
    : AppPage([title = args.initial ? SFT::EditTitle : SFT::AddTitle](
                  const QWidget* w) { return sourceFormText(w, title); },
              new SettingsListView, PageContextData{QStringLiteral("source_configuration")}, {},
              true, parent),
      args_(std::move(args)),
      result_(std::make_shared<QPromise<bool>>()) {
  setObjectName(QStringLiteral("SourceInstanceForm"));
  result_->start();
  QPointer<SourceInstanceForm> self(this);
  controller_ = new SourceFormController(
      args_.initial, args_.kind, args_.secret, args_.manager,
      [self](const QString& message) {
        if (self) self->onMessage(message);
      },
      args_.services, this);
  connect(controller_, &SourceFormController::changed, this, &SourceInstanceForm::scheduleRebuild);
  connect(controller_, &SourceFormController::addressEdited, this,
          &SourceInstanceForm::refreshAction);
  rebuild();
  followLanguage(this, [this] { rebuild(); });
}

SourceInstanceForm::~SourceInstanceForm() {
  controller_->dispose();
  settle();
}

void SourceInstanceForm::settle() {
  if (settled_) return;
  settled_ = true;
  result_->addResult(resultValue_);
  result_->finish();
}

bool SourceInstanceForm::managed() const {
  return args_.initial && args_.initial->remote && args_.initial->remote->accountId;
}

bool SourceInstanceForm::bindsOnSave() const {
  return args_.onSaved && (!args_.onSavedOnlyFor || controller_->kind() == *args_.onSavedOnlyFor);
}

bool SourceInstanceForm::mayLeave() const {
  if (closing_) return true;
  if (saving_) return false;
  return !controller_->busy() || controller_->signingIn();
}

void SourceInstanceForm::showEvent(QShowEvent* event) {
  AppPage::showEvent(event);
  if (!firstShow_) return;
  firstShow_ = false;
  if (bindsOnSave() && controller_->kind() == SourceKind::local) {
    QPointer<SourceInstanceForm> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) detach(self->controller_->pickDirectory(), QStringLiteral("folder choice"));
    });
  }
}

void SourceInstanceForm::onMessage(const QString& message) {
  if (!bindsOnSave()) {
    showAppToast(this, message, FeedbackKind::Error);
    return;
  }
  error_ = message;
  scheduleRebuild();
}

void SourceInstanceForm::closeWith(bool result) {
  resultValue_ = result;
  closing_ = true;
  settle();
  // Pushed by route name, the page leaves its result with the route too.
  SourceRoutes::finish(this, std::any(result));
}

void SourceInstanceForm::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QPointer<SourceInstanceForm> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->rebuildQueued_ = false;
    self->rebuild();
  });
}

bool SourceInstanceForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == addressInput_ && event->type() == QEvent::FocusOut && !rebuilding_ &&
      !controller_->disposed())
    controller_->normalizeAddress(true);
  return AppPage::eventFilter(watched, event);
}

// ---- texts

QString SourceInstanceForm::kindName(SourceKind kind) const {
  return SourcePresentation::kindLabel(this, kind);
}

QString SourceInstanceForm::addressHint() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
    case SourceKind::ftp:
    case SourceKind::sftp:
      return QStringLiteral("192.168.1.10");
    case SourceKind::s3:
      return QStringLiteral("s3.amazonaws.com");
    default:
      return sourceFormText(this, SFT::AddressHintServer);
  }
}

QString SourceInstanceForm::pathHint() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
      return sourceFormText(this, SFT::PathHintSmb);
    case SourceKind::s3:
      return sourceFormText(this, SFT::PathHintS3);
    case SourceKind::webdav:
    case SourceKind::ftp:
    case SourceKind::sftp:
      return sourceFormText(this, SFT::PathHintFiles);
    default:
      return sourceFormText(this, SFT::PathHintServer);
  }
}

QString SourceInstanceForm::usernameHelp() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
      return sourceFormText(this, SFT::UsernameHelpSmb);
    case SourceKind::webdav:
    case SourceKind::ftp:
      return sourceFormText(this, SFT::UsernameHelpAnonymous);
    case SourceKind::s3:
      return sourceFormText(this, SFT::UsernameHelpS3);
    default:
      return {};
  }
}

QString SourceInstanceForm::nameHint() const {
  if (controller_->selectedServer() && !controller_->selectedServer()->name.isEmpty())
    return controller_->selectedServer()->name;
  if (controller_->selectedDevice() && !controller_->selectedDevice()->name.isEmpty())
    return controller_->selectedDevice()->name;
  const QString address = controller_->text(Field::address).trimmed();
  QString where = address;
  // A folder not chosen yet: no network address stands in for it.
  if (where.isEmpty())
    where = controller_->kind() == SourceKind::local ? sourceFormText(this, SFT::ChosenFolderHint)
                                                     : addressHint();
  return kindName(controller_->kind()) + QStringLiteral(" · ") + where;
}

// ---- rows

QWidget* SourceInstanceForm::field(const QString& label, Field which, const QString& hint,
                                   const QString& help, bool number) {
  auto* input = new SettingsTextInput(hint);
  input->setObjectName(label);
  input->setAccessibleName(label);
  input->setText(controller_->text(which));
  input->setEnabled(!controller_->busy());
  if (number) input->setInputMethodHints(Qt::ImhDigitsOnly);
  QPointer<SourceFormController> c(controller_);
  connect(input, &QLineEdit::textEdited, this, [c, which](const QString& text) {
    if (c) c->setText(which, text);
  });
  if (which == Field::address) {
    addressInput_ = input;
    input->installEventFilter(this);
  }
  if (which == Field::name) nameInput_ = input;
  SettingsRow::Options options;
  options.description = help;
  options.trailing = input;
  options.stacked = true;
  auto* row = new SettingsRow(label, options);
  // The input takes the row's width under its label.
  if (row->layout()) row->layout()->setAlignment(input, Qt::Alignment());
  return row;
}

QWidget* SourceInstanceForm::secretField(const QString& label, SecretController* secret,
                                         const QString& help) {
  auto* input = new SecretInput(secret, label, !controller_->busy());
  input->setObjectName(label);
  input->setAccessibleName(label);
  input->field()->setAccessibleName(label);
  connect(input->field(), &QLineEdit::textEdited, secret, &SecretController::setText);
  SettingsRow::Options options;
  options.description = help;
  options.trailing = input;
  options.stacked = true;
  auto* row = new SettingsRow(label, options);
  if (row->layout()) row->layout()->setAlignment(input, Qt::Alignment());
  return row;
}

QWidget* SourceInstanceForm::switchRow(const QString& label, const QString& key, bool value,
                                       std::function<void(bool)> onChanged) {
  auto* toggle = new AppSwitch(value);
  toggle->setObjectName(key);
  toggle->setAccessibleName(label);
  const bool enabled = !controller_->busy();
  toggle->setEnabled(enabled);
  connect(toggle, &QAbstractButton::clicked, this,
          [onChanged](bool checked) { onChanged(checked); });
  SettingsRow::Options options;
  options.trailing = toggle;
  if (enabled) options.onTap = [onChanged, value] { onChanged(!value); };
  auto* row = new SettingsRow(label, options);
  row->setObjectName(key + QStringLiteral("-row"));
  row->setEnabled(enabled);
  return row;
}

QWidget* SourceInstanceForm::pickRow(const QString& name, const QString& key, bool chosen,
                                     std::function<void()> onPick) {
  SettingsRow::Options options;
  if (chosen) {
    auto* check = new SourceFormGlyph(kFormCheckGlyph, true);
    check->setObjectName(key + QStringLiteral("-check"));
    options.trailing = check;
  }
  const bool enabled = !controller_->busy();
  if (enabled) options.onTap = std::move(onPick);
  auto* row = new SettingsRow(name, options);
  row->setObjectName(key);
  row->setAccessibleName(name);
  row->setEnabled(enabled);
  return row;
}

QWidget* SourceInstanceForm::actionRow(const QString& label, const QString& key, char32_t icon,
                                       bool enabled, std::function<void()> onTap,
                                       const QString& description) {
  SettingsRow::Options options;
  options.icon = icon;
  options.description = description;
  options.emphasised = true;
  if (enabled) options.onTap = std::move(onTap);
  auto* row = new SettingsRow(label, options);
  row->setObjectName(key);
  row->setAccessibleName(label);
  row->setEnabled(enabled);
  return row;
}

QWidget* SourceInstanceForm::advancedToggle() {
  const bool open = controller_->advanced();
  SettingsRow::Options options;
  auto* chevron = new SourceFormGlyph(open ? kFormChevronDown : kFormChevronRight, false);
  chevron->setObjectName(QStringLiteral("advanced-chevron"));
  options.trailing = chevron;
  QPointer<SourceInstanceForm> self(this);
  options.onTap = [self, open] {
    if (!self) return;
    // Losing the focus normalises a typed address before the section opens.
    if (!open)
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    self->controller_->toggleAdvanced();
  };
  auto* row = new SettingsRow(sourceFormText(this, SFT::Advanced), options);
  row->setObjectName(QStringLiteral("advanced-") + source_kind::name(controller_->kind()));
  row->setAccessibleName(sourceFormText(this, SFT::Advanced));
  return row;
}

// ---- sections

QList<QWidget*> SourceInstanceForm::identitySection() {
  SourceFormController* c = controller_;
  if (managed()) {
    SettingsRow::Options identity;
    identity.description = kindName(c->kind());
    auto* row = new SettingsRow(args_.initial->name, identity);
    row->setObjectName(QStringLiteral("managed-identity"));
    auto* name = field(sourceFormText(this, SFT::NameOptional), Field::name, args_.initial->name);
    return {new SettingsSection({}, {row, name}, sourceFormText(this, SFT::ManagedNote))};
  }
  SettingsChoiceRow::Options options;
  std::vector<SourceKind> kinds = source_kind::available();
  if (c->editing() && std::find(kinds.begin(), kinds.end(), c->kind()) == kinds.end())
    kinds.push_back(c->kind());
  for (SourceKind kind : kinds) options.append({source_kind::name(kind), kindName(kind)});
  QPointer<SourceFormController> guard(c);
  auto* type = new SettingsChoiceRow(
      sourceFormText(this, SFT::Type), source_kind::name(c->kind()), options,
      [guard](const QString& value) {
        const std::optional<SourceKind> kind = source_kind::fromName(value);
        if (guard && kind && *kind != guard->kind()) guard->changeKind(*kind);
      },
      {}, !c->editing() && !c->busy(),
      [](const QString& value) -> QWidget* {
        const std::optional<SourceKind> kind = source_kind::fromName(value);
        return kind ? new SourceKindIcon(*kind, 28) : nullptr;
      });
  type->setObjectName(QStringLiteral("source-kind"));
  type->setAccessibleName(sourceFormText(this, SFT::Type));
  auto* name = field(sourceFormText(this, SFT::NameOptional), Field::name, nameHint());
  return {new SettingsSection({}, {type, name})};
}

QList<QWidget*> SourceInstanceForm::managedCredentialSection() {
  SourceFormController* c = controller_;
  if (c->kind() == SourceKind::plex) {
    const QString help =
        c->hasStoredSecret() ? sourceFormText(this, SFT::LeaveBlankKeep) : QString();
    return {new SettingsSection(
        {}, {secretField(sourceFormText(this, SFT::AccessToken), c->token(), help)})};
  }
  QList<QWidget*> rows{
      field(sourceFormText(this, SFT::Username), Field::username, {}, usernameHelp()),
      secretField(sourceFormText(this, SFT::Password), c->password())};
  if (c->kind() == SourceKind::smb)
    rows << field(sourceFormText(this, SFT::WorkgroupOptional), Field::domain);
  return {new SettingsSection({}, rows, sourceFormText(this, SFT::ManagedCredentialNote))};
}

QList<QWidget*> SourceInstanceForm::networkSections() {
  SourceFormController* c = controller_;
  const SourceKind kind = c->kind();
  QList<QWidget*> out;
  QPointer<SourceFormController> guard(c);
  if (kind == SourceKind::webdav) {
    SettingsChoiceRow::Options presets{
        {QString(), sourceFormText(this, SFT::CustomWebdav)},
        {source_preset::name(SourcePreset::jianguoyun), sourceFormText(this, SFT::Jianguoyun)},
        {source_preset::name(SourcePreset::cloud123), sourceFormText(this, SFT::Cloud123)}};
    auto* preset = new SettingsChoiceRow(
        sourceFormText(this, SFT::WebdavPreset),
        c->preset() ? source_preset::name(*c->preset()) : QString(), presets,
        [guard](const QString& value) {
          if (guard) guard->changePreset(source_preset::byId(value));
        },
        {}, !c->editing() && !c->busy());
    preset->setObjectName(QStringLiteral("webdav-preset"));
    out << new SettingsSection({}, {preset},
                               c->preset() ? source_preset::help(*c->preset()) : QString());
  }
  const bool s3 = kind == SourceKind::s3;
  QList<QWidget*> connection{
      field(sourceFormText(this, SFT::Address), Field::address, addressHint()),
      field(sourceFormText(this, s3 ? SFT::AccessKeyId : SFT::Username), Field::username, {},
            usernameHelp()),
      secretField(sourceFormText(this, s3 ? SFT::SecretAccessKey : SFT::Password), c->password(),
                  c->editing() ? sourceFormText(this, SFT::LeaveBlankKeep) : QString())};
  if (s3) {
    connection << field(sourceFormText(this, SFT::RegionOptional), Field::domain,
                        QStringLiteral("us-east-1"));
    connection << field(sourceFormText(this, SFT::PathOptional), Field::path, pathHint());
  }
  // Media servers take the credentials over plain http when the server speaks nothing else.
  const bool plain = (kind == SourceKind::jellyfin || kind == SourceKind::emby) && !c->https();
  auto* main = new SettingsSection({}, connection,
                                   plain ? sourceFormText(this, SFT::NotEncrypted) : QString());
  main->setObjectName(QStringLiteral("source-connection"));
  if (main->footnote()) main->footnote()->setObjectName(QStringLiteral("source-not-encrypted"));
  out << main;

  QList<QWidget*> advanced{advancedToggle()};
  if (c->advanced()) {
    if (kind == SourceKind::smb) {
      SettingsRow::Options fixed;
      fixed.trailing = new AppText(QStringLiteral("445"), AppTextRole::Muted);
      auto* port = new SettingsRow(sourceFormText(this, SFT::Port), fixed);
      port->setObjectName(QStringLiteral("smb-port"));
      advanced << port;
    } else if (source_kind::isHttp(kind)) {
      advanced << switchRow(sourceFormText(this, SFT::Https), QStringLiteral("https-switch"),
                            c->https(), [guard](bool on) {
                              if (guard) guard->setHttps(on);
                            });
      const QString hint = c->https()
                               ? QStringLiteral("443")
                               : QString::number(source_kind::httpDefaultPort(kind).value_or(80));
      advanced << field(sourceFormText(this, SFT::Port), Field::port, hint, {}, true);
    } else {
      const std::optional<int> port = source_kind::defaultPort(kind);
      advanced << field(sourceFormText(this, SFT::Port), Field::port,
                        port ? QString::number(*port) : QString(), {}, true);
    }
    if (!s3) advanced << field(sourceFormText(this, SFT::PathOptional), Field::path, pathHint());
    if (kind == SourceKind::smb)
      advanced << field(sourceFormText(this, SFT::WorkgroupOptional), Field::domain);
    if (kind == SourceKind::jellyfin || kind == SourceKind::emby || kind == SourceKind::smb ||
        kind == SourceKind::sftp)
      advanced << remoteRows();
  }
  out << new SettingsSection({}, advanced);
  return out;
}

QList<QWidget*> SourceInstanceForm::remoteRows() {
  SourceFormController* c = controller_;
  QPointer<SourceFormController> guard(c);
  QList<QWidget*> rows{switchRow(sourceFormText(this, SFT::HomeRemoteAccess),
                                 QStringLiteral("remote-switch"), c->remoteEnabled(),
                                 [guard](bool on) {
                                   if (guard) guard->setRemoteEnabled(on);
                                 })};
  if (!c->remoteEnabled()) return rows;
  const auto proxies = c->remoteProxies();
  if (proxies.isEmpty()) {
    auto* none = new SettingsRow(sourceFormText(this, SFT::NoRemoteServices));
    none->setObjectName(QStringLiteral("remote-no-proxies"));
    rows << none;
  } else {
    SettingsChoiceRow::Options options;
    if (!c->proxy()) options.append({QString(), QStringLiteral("—")});
    for (const auto& [name, proxy] : proxies) {
      if (proxy)
        options.append({name, proxy->label.value_or(proxy->name) + QStringLiteral(" · ") +
                                  QString::number(proxy->remotePort)});
      else
        options.append({name, name + sourceFormText(this, SFT::NotInConfiguration)});
    }
    auto* choice = new SettingsChoiceRow(
        sourceFormText(this, SFT::ServiceProxy), c->proxy().value_or(QString()), options,
        [guard](const QString& value) {
          if (!guard) return;
          guard->setRemoteProxy(value.isEmpty() ? std::nullopt : std::optional<QString>(value));
        },
        {}, !c->busy());
    choice->setObjectName(QStringLiteral("remote-proxy"));
    rows << choice;
  }
  // SMB and SFTP reach home only through the relay.
  const bool remoteOnly = c->kind() == SourceKind::smb || c->kind() == SourceKind::sftp;
  SettingsChoiceRow::Options modes;
  const auto label = [this](RemoteConnectionMode mode) {
    switch (mode) {
      case RemoteConnectionMode::automatic:
        return sourceFormText(this, SFT::ModeAutomatic);
      case RemoteConnectionMode::localOnly:
        return sourceFormText(this, SFT::ModeLocalOnly);
      case RemoteConnectionMode::remoteOnly:
        break;
    }
    return sourceFormText(this, SFT::ModeRemoteOnly);
  };
  if (!remoteOnly)
    for (RemoteConnectionMode mode :
         {RemoteConnectionMode::automatic, RemoteConnectionMode::localOnly})
      modes.append({formModeName(mode), label(mode)});
  modes.append(
      {formModeName(RemoteConnectionMode::remoteOnly), label(RemoteConnectionMode::remoteOnly)});
  auto* mode = new SettingsChoiceRow(
      sourceFormText(this, SFT::ConnectionMode), formModeName(c->connectionMode()), modes,
      [guard](const QString& value) {
        const std::optional<RemoteConnectionMode> chosen = remote_mode::fromName(value);
        if (guard && chosen) guard->setConnectionMode(*chosen);
      },
      {}, !remoteOnly && !c->busy());
  mode->setObjectName(QStringLiteral("remote-mode"));
  rows << mode;
  if (c->connectionMode() != RemoteConnectionMode::remoteOnly) {
    rows << field(sourceFormText(this, SFT::PairedLanAddress), Field::localAddress,
                  QStringLiteral("https://nas.example.com:8920"));
    rows << field(sourceFormText(this, SFT::LanCertificate), Field::localTlsSha256, {},
                  sourceFormText(this, SFT::LanCertificateHelp));
  }
  return rows;
}

QList<QWidget*> SourceInstanceForm::localSections() {
  SourceFormController* c = controller_;
  QPointer<SourceFormController> guard(c);
  const QString folder = c->text(Field::address);
  return {new SettingsSection({}, {actionRow(
                                      sourceFormText(this, SFT::ChooseFolder),
                                      QStringLiteral("choose-folder"), kFormFolderGlyph, !c->busy(),
                                      [guard] {
                                        if (guard)
                                          detach(guard->pickDirectory(),
                                                 QStringLiteral("folder choice"));
                                      },
                                      folder)})};
}

QList<QWidget*> SourceInstanceForm::cloudSections() {
  SourceFormController* c = controller_;
  QPointer<SourceFormController> guard(c);
  const bool enabled = !c->busy();
  QList<QWidget*> out;
  out << new SettingsSection(
      {},
      {actionRow(sourceFormText(this, SFT::SignInWithBrowser), QStringLiteral("cloud-sign-in"),
                 kFormLogInGlyph, enabled,
                 [guard] {
                   if (guard) detach(guard->loginCloud(), QStringLiteral("cloud sign-in"));
                 })},
      sourceFormText(this, c->kind() == SourceKind::dropbox ? SFT::CloudNoteDropbox
                           : c->kind() == SourceKind::baidu ? SFT::CloudNoteBaidu
                                                            : SFT::CloudNote));
  if (c->cloudTokens() || (c->initial() && c->initial()->hasSecret)) {
    QList<QWidget*> rows;
    SettingsRow::Options root;
    root.description = c->cloudFolderName();
    root.icon = kFormFolderGlyph;
    if (enabled)
      root.onTap = [guard] {
        if (guard) detach(guard->browseCloudFolder(), QStringLiteral("cloud folder"));
      };
    auto* rootRow = new SettingsRow(sourceFormText(this, SFT::SelectedRootFolder), root);
    rootRow->setObjectName(QStringLiteral("cloud-root"));
    rootRow->setEnabled(enabled);
    rows << rootRow;
    if (c->kind() == SourceKind::baidu)
      rows << actionRow(sourceFormText(this, SFT::SelectAllFiles),
                        QStringLiteral("cloud-select-all"), kFormFolderGlyph, enabled, [guard] {
                          if (guard)
                            detach(guard->selectAllCloudFiles(), QStringLiteral("cloud folder"));
                        });
    if (c->cloudCanBack())
      rows << actionRow(sourceFormText(this, SFT::BackToParent), QStringLiteral("cloud-back"),
                        kFormBackGlyph, enabled, [guard] {
                          if (guard)
                            detach(guard->browseCloudFolder(std::nullopt, true),
                                   QStringLiteral("cloud folder"));
                        });
    for (const SourceEntry& entry : c->cloudFolders()) {
      SettingsRow::Options options;
      options.icon = kFormFolderGlyph;
      if (enabled)
        options.onTap = [guard, entry] {
          if (guard) detach(guard->browseCloudFolder(entry), QStringLiteral("cloud folder"));
        };
      auto* row = new SettingsRow(entry.name, options);
      row->setObjectName(QStringLiteral("cloud-folder-") + entry.ref.id);
      row->setAccessibleName(entry.name);
      row->setEnabled(enabled);
      rows << row;
    }
    out << new SettingsSection({}, rows, sourceFormText(this, SFT::CloudRootNote));
  }
  if (c->editing()) {
    QPointer<SourceInstanceForm> self(this);
    out << new SettingsSection(
        {},
        {actionRow(sourceFormText(this, SFT::DisconnectAccount), QStringLiteral("cloud-disconnect"),
                   kFormUnlinkGlyph, enabled,
                   [self] {
                     if (self) detach(self->runDisconnect(), QStringLiteral("cloud disconnect"));
                   })},
        sourceFormText(this, c->kind() == SourceKind::dropbox ? SFT::DisconnectNoteDropbox
                             : c->kind() == SourceKind::baidu ? SFT::DisconnectNoteBaidu
                                                              : SFT::DisconnectNote));
  }
  return out;
}

QList<QWidget*> SourceInstanceForm::plexSections() {
  SourceFormController* c = controller_;
  QPointer<SourceFormController> guard(c);
  QList<QWidget*> out;
  QList<QWidget*> signIn;
  if (c->editing() && c->servers().isEmpty()) {
    SettingsRow::Options current;
    current.description = QUrl(c->initial()->address).host();
    current.icon = kFormServerGlyph;
    auto* row = new SettingsRow(SourcePresentation::titleName(this, *c->initial()), current);
    row->setObjectName(QStringLiteral("plex-current"));
    signIn << row;
  }
  const SFT label = c->signingIn() ? SFT::WaitingForPlex
                    : c->editing() ? SFT::SignInPlexAgain
                                   : SFT::SignInPlex;
  signIn << actionRow(sourceFormText(this, label), QStringLiteral("plex-sign-in"), kFormLogInGlyph,
                      !c->busy(), [guard] {
                        if (guard) detach(guard->loginPlex(), QStringLiteral("Plex sign-in"));
                      });
  if (c->signingIn() && c->signInUri())
    signIn << actionRow(sourceFormText(this, SFT::ReopenSignIn), QStringLiteral("plex-reopen"),
                        kFormLogInGlyph, true, [guard] {
                          if (guard) guard->reopenSignIn();
                        });
  out << new SettingsSection({}, signIn, sourceFormText(this, SFT::PlexNote));
  if (!c->servers().isEmpty()) {
    QList<QWidget*> rows;
    for (const sources::PlexServer& server : c->servers()) {
      const bool chosen =
          c->selectedServer() && c->selectedServer()->clientIdentifier == server.clientIdentifier;
      rows << pickRow(server.name, QStringLiteral("plex-server-") + server.clientIdentifier, chosen,
                      [guard, server] {
                        if (guard) guard->selectServer(server);
                      });
    }
    out << new SettingsSection(sourceFormText(this, SFT::Server), rows);
  }
  QList<QWidget*> advanced{advancedToggle()};
  if (c->advanced()) {
    advanced << switchRow(sourceFormText(this, SFT::ConnectManually), QStringLiteral("plex-manual"),
                          c->manualPlex(), [guard](bool on) {
                            if (guard) guard->setManualPlex(on);
                          });
    if (c->manualPlex()) {
      advanced << field(sourceFormText(this, SFT::ServerAddress), Field::address,
                        QStringLiteral("http://192.168.1.10:32400"),
                        sourceFormText(this, SFT::ServerAddressHelp));
      advanced << secretField(sourceFormText(this, SFT::AccessToken), c->token(),
                              c->editing() ? sourceFormText(this, SFT::LeaveBlankKeep) : QString());
    }
    advanced << remoteRows();
  }
  out << new SettingsSection({}, advanced);
  return out;
}

QList<QWidget*> SourceInstanceForm::dlnaSections() {
  SourceFormController* c = controller_;
  QPointer<SourceFormController> guard(c);
  QList<QWidget*> rows{actionRow(
      sourceFormText(this, c->searching() ? SFT::Searching : SFT::SearchLocalNetwork),
      QStringLiteral("dlna-search"), kFormSearchGlyph, !c->busy() && !c->searching(), [guard] {
        if (guard) detach(guard->searchDlna(), QStringLiteral("DLNA search"));
      })};
  if (c->devices())
    for (const sources::DlnaDevice& device : *c->devices()) {
      const bool chosen = c->selectedDevice() && c->selectedDevice()->location == device.location;
      rows << pickRow(device.name, QStringLiteral("dlna-device-") + device.location.toString(),
                      chosen, [guard, device] {
                        if (guard) guard->selectDevice(device);
                      });
    }
  const bool none = c->devices() && c->devices()->isEmpty();
  auto* search =
      new SettingsSection({}, rows, none ? sourceFormText(this, SFT::NoMediaServers) : QString());
  search->setObjectName(QStringLiteral("dlna-search-section"));
  return {search, new SettingsSection(
                      {},
                      {field(sourceFormText(this, SFT::DeviceDescriptionUrl), Field::address,
                             QStringLiteral("http://192.168.1.10:8200/rootDesc.xml"))},
                      sourceFormText(this, SFT::DlnaNote))};
}

void SourceInstanceForm::rebuild() {
  rebuilding_ = true;
  // Keep the focus on the same input across a rebuild.
  QString focusedName;
  if (content_)
    for (QWidget* w = QApplication::focusWidget(); w && w != content_; w = w->parentWidget())
      if (qobject_cast<SettingsTextInput*>(w) || qobject_cast<SecretInput*>(w)) {
        focusedName = w->objectName();
        break;
      }
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  QList<QWidget*> sections = identitySection();
  const SourceKind kind = controller_->kind();
  if (managed())
    sections << managedCredentialSection();
  else if (formKindIsCloud(kind))
    sections << cloudSections();
  else if (kind == SourceKind::local)
    sections << localSections();
  else if (kind == SourceKind::plex)
    sections << plexSections();
  else if (kind == SourceKind::dlna)
    sections << dlnaSections();
  else
    sections << networkSections();
  for (QWidget* section : sections) column->addWidget(section);
  if (!error_.isEmpty()) {
    auto* error = new AppText(error_, AppTextRole::Small);
    error->setObjectName(QStringLiteral("source-form-error"));
    error->setWordWrap(true);
    error->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
    column->addWidget(error);
  }
  auto* slot = new QWidget;
  actionSlot_ = new QVBoxLayout(slot);
  actionSlot_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(slot);
  actions_ = nullptr;
  refreshAction();
  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
  if (!focusedName.isEmpty())
    if (QWidget* again = content_->findChild<QWidget*>(focusedName)) {
      if (auto* secret = qobject_cast<SecretInput*>(again))
        secret->field()->setFocus();
      else
        again->setFocus();
    }
  rebuilding_ = false;
}

void SourceInstanceForm::refreshAction() {
  if (nameInput_ && !managed()) nameInput_->setPlaceholderText(nameHint());
  if (!actionSlot_) return;
  SFT label = SFT::Save;
  if (managed())
    label = SFT::SignInAndConnect;
  else if (bindsOnSave())
    label = SFT::AddAndShowOnHome;
  else if (!controller_->editing())
    label = SFT::Add;
  std::function<void()> press;
  if (controller_->canSave() && !saving_) {
    QPointer<SourceInstanceForm> self(this);
    press = [self] {
      if (self) detach(self->runSave(), QStringLiteral("source save"));
    };
  }
  std::optional<FormStatus> status;
  if (controller_->busy() && !controller_->signingIn())
    status = FormStatus{FormStatusKind::busy, sourceFormText(this, SFT::Saving)};
  auto* actions =
      new FormActions({FormAction{sourceFormText(this, label), press, FormActionKind::primary,
                                  QStringLiteral("source-save")}},
                      status);
  if (actions_) {
    actionSlot_->removeWidget(actions_);
    retireWidget(actions_);
  }
  actions_ = actions;
  actionSlot_->addWidget(actions);
  broadcastTheme(actions);
}

QCoro::Task<void> SourceInstanceForm::runSave() {
  if (saving_) co_return;
  QPointer<SourceInstanceForm> self(this);
  saving_ = true;
  error_.clear();
  rebuild();
  QCoro::Task<bool> saving = controller_->save();
  const bool saved = co_await std::move(saving);
  if (!self) co_return;
  bool close = saved;
  if (saved && bindsOnSave()) {
    QCoro::Task<bool> binding = args_.onSaved(controller_->id());
    close = co_await std::move(binding);
    if (!self) co_return;
  }
  if (close) {
    closeWith(true);
    co_return;
  }
  saving_ = false;
  scheduleRebuild();
}

QCoro::Task<void> SourceInstanceForm::runDisconnect() {
  QPointer<SourceInstanceForm> self(this);
  const SourceConfig config = controller_->saved().value_or(*controller_->initial());
  // Removing the connection deletes its file sources with their scanned media: ask first.
  const int fileSources = args_.fileSourceCount ? args_.fileSourceCount(config.id) : 0;
  QCoro::Task<bool> asking = showSettingsConfirm(
      this, sourceFormText(this, SFT::Cancel), sourceFormText(this, SFT::Disconnect),
      sourceFormText(this, SFT::DisconnectText).arg(sourcePageFileSourceCount(this, fileSources)),
      sourceFormText(this, SFT::DisconnectQuestion), true);
  const bool confirmed = co_await std::move(asking);
  if (!self || !confirmed) co_return;
  QCoro::Task<bool> removing = controller_->disconnectCloud();
  const bool removed = co_await std::move(removing);
  if (self && removed) closeWith(true);
}

QCoro::Task<bool> openSourceInstanceForm(QWidget* context, SourceFormArgs args, QString routeName) {
  AppNavigator* nav = AppNavigator::of(context);
  if (!nav) co_return false;
  auto* page = new SourceInstanceForm(std::move(args));
  QPointer<SourceInstanceForm> guard(page);
  QFuture<bool> done = page->result();
  nav->push(page, routeName, [guard] {
    if (!guard) return true;
    if (!guard->mayLeave()) return false;
    // The opener learns the result when the page leaves, not when it is deleted later.
    guard->settle();
    return true;
  });
  const bool result = co_await done;
  co_return result;
}

}  // namespace cdl
