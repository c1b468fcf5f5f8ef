/*
 * Builds the body of the form for each kind of source as a list of settings sections, using the
 * row builders of the same class. The sections are a snapshot of the controller: which rows exist,
 * what they say and whether they react is decided while building, and taps only call the
 * controller, or the form itself for a disconnect. Callbacks hold guarded pointers, because a
 * row's handler may run when its target is already gone. Longer work such as sign-in, browsing and
 * searching is a coroutine passed to detach(), so the handler returns without waiting for it. The
 * remote access rows are shared by the network kinds that support them and by Plex.
 */
#include "features/sources/view/source_instance_form.h"

#include <QUrl>

#include "core/async/detach.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "l10n/source_form_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

// The sections of each kind of source: identity, network servers with their remote access, a
// local folder, cloud accounts, Plex and DLNA.
namespace cdl {

namespace {

using SFT = SourceFormText;
using Field = SourceFormController::Field;

constexpr char32_t kFormFolderGlyph = 0xE0D7;
constexpr char32_t kFormServerGlyph = 0xE153;
constexpr char32_t kFormBackGlyph = 0xE04A;
constexpr char32_t kFormSearchGlyph = 0xE155;
constexpr char32_t kFormLogInGlyph = 0xE10D;
constexpr char32_t kFormUnlinkGlyph = 0xE19E;

// The name is the choice row's value and is read back with remote_mode::fromName(), so both
// directions must agree.
QString formModeName(RemoteConnectionMode mode) { return remote_mode::name(mode); }

}  // namespace

// ---- sections

QList<QWidget*> SourceInstanceForm::identitySection() {
  SourceFormController* c = controller_;
  // A managed source shows its kind and name as plain text and leaves only the name field to edit.
  // args_.initial must hold a value whenever managed() is true, as it is read here without a test.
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
  // The edited source may be of a kind that is not on offer here. It is added so that the row
  // still has an entry for its current value.
  if (c->editing() && std::find(kinds.begin(), kinds.end(), c->kind()) == kinds.end())
    kinds.push_back(c->kind());
  for (SourceKind kind : kinds) options.append({source_kind::name(kind), kindName(kind)});
  QPointer<SourceFormController> guard(c);
  auto* type = new SettingsChoiceRow(
      sourceFormText(this, SFT::Type), source_kind::name(c->kind()), options,
      [guard](const QString& value) {
        // An unknown name and the kind already in use are both ignored, so picking the same entry
        // again does not start a change of kind.
        const std::optional<SourceKind> kind = source_kind::fromName(value);
        if (guard && kind && *kind != guard->kind()) guard->changeKind(*kind);
      },
      {}, !c->editing() && !c->busy(),
      [](const QString& value) -> QWidget* {
        // A null icon is returned for a value that names no kind.
        const std::optional<SourceKind> kind = source_kind::fromName(value);
        return kind ? new SourceKindIcon(*kind, 28) : nullptr;
      });
  type->setObjectName(QStringLiteral("source-kind"));
  type->setAccessibleName(sourceFormText(this, SFT::Type));
  auto* name = field(sourceFormText(this, SFT::NameOptional), Field::name, nameHint());
  return {new SettingsSection({}, {type, name})};
}

// Asks only for what the user must supply to a managed source: a token for Plex, otherwise a user
// name and password, plus the workgroup for SMB. No address is offered for editing here.
QList<QWidget*> SourceInstanceForm::managedCredentialSection() {
  SourceFormController* c = controller_;
  if (c->kind() == SourceKind::plex) {
    // The advice to leave the field blank is shown only when a secret is stored, since without one
    // there is nothing to keep.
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

// Serves the kinds reached by a typed address. The order is the WebDAV preset if it applies, the
// connection itself, then the advanced section, whose toggle stays in place even while its other
// rows are left out.
QList<QWidget*> SourceInstanceForm::networkSections() {
  SourceFormController* c = controller_;
  const SourceKind kind = c->kind();
  QList<QWidget*> out;
  QPointer<SourceFormController> guard(c);
  if (kind == SourceKind::webdav) {
    // The empty value stands for a custom server and is also what the row shows when the
    // controller has no preset. The chosen preset's help text becomes the section's footnote.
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
  // S3 reuses the generic fields under other labels: username holds the access key id, password
  // the secret key and domain the region. SMB uses the same domain field for its workgroup, so
  // code that handles these fields must look at the kind.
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
    // S3 has its path among the main rows, which is why the advanced section leaves it out further
    // down.
    connection << field(sourceFormText(this, SFT::PathOptional), Field::path, pathHint());
  }
  // Media servers take the credentials over plain http when the server speaks nothing else.
  const bool plain = (kind == SourceKind::jellyfin || kind == SourceKind::emby) && !c->https();
  auto* main = new SettingsSection({}, connection,
                                   plain ? sourceFormText(this, SFT::NotEncrypted) : QString());
  main->setObjectName(QStringLiteral("source-connection"));
  // footnote() is tested because the section has this text only for an unencrypted media server.
  if (main->footnote()) main->footnote()->setObjectName(QStringLiteral("source-not-encrypted"));
  out << main;

  QList<QWidget*> advanced{advancedToggle()};
  if (c->advanced()) {
    if (kind == SourceKind::smb) {
      // The SMB port is shown as fixed text with no input bound to it, so it cannot be edited
      // here.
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
      // Only the hint follows the https switch; a port already typed stays as it is. With https on
      // it reads 443, and with https off it is the kind's own http port, or 80 when the kind has
      // none.
      const QString hint = c->https()
                               ? QStringLiteral("443")
                               : QString::number(source_kind::httpDefaultPort(kind).value_or(80));
      advanced << field(sourceFormText(this, SFT::Port), Field::port, hint, {}, true);
    } else {
      // A kind without a default port gets an empty hint rather than a made-up number.
      const std::optional<int> port = source_kind::defaultPort(kind);
      advanced << field(sourceFormText(this, SFT::Port), Field::port,
                        port ? QString::number(*port) : QString(), {}, true);
    }
    if (!s3) advanced << field(sourceFormText(this, SFT::PathOptional), Field::path, pathHint());
    if (kind == SourceKind::smb)
      advanced << field(sourceFormText(this, SFT::WorkgroupOptional), Field::domain);
    // The remaining network kinds, WebDAV, FTP and S3, get no remote access rows. Plex adds them
    // in its own sections.
    if (kind == SourceKind::jellyfin || kind == SourceKind::emby || kind == SourceKind::smb ||
        kind == SourceKind::sftp)
      advanced << remoteRows();
  }
  out << new SettingsSection({}, advanced);
  return out;
}

// Returns the switch alone while remote access is off. Once it is on, the choice of service and
// the connection mode follow, then the LAN fields if the mode can use them.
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
    // The dash gives the row an entry that matches its empty value while no service is chosen.
    // Once one is chosen the dash is no longer listed, so this row can swap the service but not
    // clear it.
    if (!c->proxy()) options.append({QString(), QStringLiteral("—")});
    for (const auto& [name, proxy] : proxies) {
      // A null proxy is a name without a matching service in the configuration; it stays listed
      // with a remark so that the choice remains visible. Otherwise a service labelled "Films" on
      // remote port 9000 reads "Films · 9000", and its name is used if it has no label. The
      // entry's value is the name in both cases.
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
          // The dash's empty value is turned into "no proxy" so that an empty string is never
          // stored as a service name.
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
    // There is no default case, so compilers that check enum switches can point out a mode added
    // later. The return after the switch serves remoteOnly.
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
  // SMB and SFTP are left with a single entry, and the row is disabled for them below because
  // there is nothing to choose.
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
  // The LAN address and certificate matter only if a direct connection may be tried. The test uses
  // the controller's mode, not the local remoteOnly flag, so for SMB and SFTP these fields stay
  // hidden only as long as the controller reports remoteOnly.
  if (c->connectionMode() != RemoteConnectionMode::remoteOnly) {
    rows << field(sourceFormText(this, SFT::PairedLanAddress), Field::localAddress,
                  QStringLiteral("https://nas.example.com:8920"));
    rows << field(sourceFormText(this, SFT::LanCertificate), Field::localTlsSha256, {},
                  sourceFormText(this, SFT::LanCertificateHelp));
  }
  return rows;
}

// A local source keeps its folder in the address field. That text is shown as the row's
// description, and it changes through the folder picker rather than by typing.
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

// Offers sign-in first, the root folder once an account is available, and a disconnect only for a
// source being edited.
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
  // Folders can be browsed after a fresh sign-in or with the secret of a saved source, so editing
  // a connected account does not ask for another sign-in first.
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
    // Baidu alone gets a row that selects all files instead of a single folder.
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
      // Rows are named by folder id, because the visible name need not be unique across a cloud
      // account.
      row->setObjectName(QStringLiteral("cloud-folder-") + entry.ref.id);
      row->setAccessibleName(entry.name);
      row->setEnabled(enabled);
      rows << row;
    }
    out << new SettingsSection({}, rows, sourceFormText(this, SFT::CloudRootNote));
  }
  if (c->editing()) {
    // Disconnecting goes through the form and not the controller, since it also ends the page. The
    // guard is therefore on the form.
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
  // While editing, the saved server is shown until a sign-in brings a list of servers to pick
  // from. Editing must imply that initial() holds a value.
  if (c->editing() && c->servers().isEmpty()) {
    SettingsRow::Options current;
    current.description = QUrl(c->initial()->address).host();
    current.icon = kFormServerGlyph;
    auto* row = new SettingsRow(SourcePresentation::titleName(this, *c->initial()), current);
    row->setObjectName(QStringLiteral("plex-current"));
    signIn << row;
  }
  // A sign-in in progress takes precedence, so an edited source also shows the waiting text
  // instead of the offer to sign in again.
  const SFT label = c->signingIn() ? SFT::WaitingForPlex
                    : c->editing() ? SFT::SignInPlexAgain
                                   : SFT::SignInPlex;
  signIn << actionRow(sourceFormText(this, label), QStringLiteral("plex-sign-in"), kFormLogInGlyph,
                      !c->busy(), [guard] {
                        if (guard) detach(guard->loginPlex(), QStringLiteral("Plex sign-in"));
                      });
  // This row is enabled regardless of busy(), so the user can open the sign-in page again while
  // the form is waiting for it.
  if (c->signingIn() && c->signInUri())
    signIn << actionRow(sourceFormText(this, SFT::ReopenSignIn), QStringLiteral("plex-reopen"),
                        kFormLogInGlyph, true, [guard] {
                          if (guard) guard->reopenSignIn();
                        });
  out << new SettingsSection({}, signIn, sourceFormText(this, SFT::PlexNote));
  if (!c->servers().isEmpty()) {
    QList<QWidget*> rows;
    for (const sources::PlexServer& server : c->servers()) {
      // Servers are matched by their client identifier, so two servers with the same name are not
      // both ticked.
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
    // The manual address and token appear only when asked for. The remote access rows below do not
    // depend on that switch.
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

// devices() has three states: unset before there is a result, empty when a search found nothing,
// and filled with devices to pick. Only the empty one brings up the note that no media server was
// found.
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
      // The description location identifies a device, both for the tick and for the row's object
      // name, as device names may repeat.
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
  // The description URL can be typed whatever the search finds, so a device that does not answer
  // it can still be added. It is kept in the address field.
  return {search, new SettingsSection(
                      {},
                      {field(sourceFormText(this, SFT::DeviceDescriptionUrl), Field::address,
                             QStringLiteral("http://192.168.1.10:8200/rootDesc.xml"))},
                      sourceFormText(this, SFT::DlnaNote))};
}

}  // namespace cdl
