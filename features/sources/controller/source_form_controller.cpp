/*
 * Holds the editable state of one source connection and turns it into a stored configuration plus
 * a secret. Typed values live in texts_, choices in separate members, and draft() merges them over
 * the last saved, the initial or a blank configuration. Plex and cloud sign-ins, the DLNA search
 * and folder browsing fill that state; save() then signs in or tests where the kind needs it and
 * hands the result to the manager. Sign-ins take a number from generation_, so a change of kind, a
 * later sign-in or dispose() can outdate one still waiting for an answer.
 */
#include "features/sources/controller/source_form_controller.h"

#include <QApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/cloud/cloud_drives.h"
#include "data/sources/cloud/cloud_file_source.h"
#include "data/sources/cloud/cloud_oauth.h"
#include "data/sources/common/source_connection.h"
#include "l10n/source_form_texts.h"
#include "ui/files/local_file_pickers.h"
#include "ui/input/secret_input.h"

namespace cdl {

namespace {

using SFT = SourceFormText;

bool formIsCloud(SourceKind kind) { return source_kind::oauth(kind); }

// Kinds whose address field holds the stored address as it is.
bool formKeepsAddress(SourceKind kind) {
  return formIsCloud(kind) || kind == SourceKind::local || kind == SourceKind::dlna;
}

bool formIsMediaServer(SourceKind kind) {
  return kind == SourceKind::jellyfin || kind == SourceKind::emby;
}

// An already finished task, for the token session's persist callback, which must return a task
// although it has nothing to wait for.
QCoro::Task<void> sourceFormNothing() { co_return; }

// The platform's folder dialog, window-modal over the active window and awaited.
QCoro::Task<std::optional<QString>> sourceFormDirectoryDialog() {
  QPointer<QFileDialog> dialog = new QFileDialog(QApplication::activeWindow());
  dialog->setObjectName(QStringLiteral("source-folder-dialog"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  QCoro::Task<std::optional<QString>> choosing = chosenDialogPath(dialog);
  std::optional<QString> path = co_await std::move(choosing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return path;
}

// Takes the manager as a QPointer because it may be gone by the time the lookup starts. An empty
// stored string counts as no secret.
QCoro::Task<bool> sourceFormHasSecret(QPointer<SourceManager> manager, QString id) {
  if (!manager) co_return false;
  QCoro::Task<std::optional<QString>> reading = manager->storedSecret(id);
  const std::optional<QString> secret = co_await std::move(reading);
  const bool exists = secret && !secret->isEmpty();
  co_return exists;
}

// The message a failure shows: its own for a format error or a plugin failure, else `fallback`.
QString sourceFormMessage(std::exception_ptr error, SFT fallback) {
  // Rethrowing lets the catch clauses sort the error by type. The first matching clause wins, so
  // the specific types stand before std::exception; behind it, their own messages could be lost to
  // the fallback.
  try {
    std::rethrow_exception(error);
  } catch (const FormatError& e) {
    return e.message();
  } catch (const PluginException& e) {
    return e.message();
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "Source form step failed:" << e.what();
  }
  return sourceFormText(fallback);
}

// A plugin failure's message, else `fallback` (format errors are not expected here).
QString sourceFormPluginMessage(std::exception_ptr error, SFT fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const PluginException& e) {
    return e.message();
  } catch (const std::exception&) {
  }
  return sourceFormText(fallback);
}

}  // namespace

// Decides whether the constructor looks for a stored password and whether runSave() passes the
// password on as the secret. Jellyfin and Emby are left out because their password is exchanged
// for an access token during the save, and Plex because its token has a field of its own.
bool sourceKindUsesPassword(SourceKind kind) {
  switch (kind) {
    case SourceKind::smb:
    case SourceKind::webdav:
    case SourceKind::ftp:
    case SourceKind::sftp:
    case SourceKind::s3:
      return true;
    default:
      return false;
  }
}

SourceFormController::SourceFormController(std::optional<SourceConfig> initial,
                                           std::optional<SourceKind> kind,
                                           std::optional<QString> secret, SourceManager* manager,
                                           MessageSink onMessage, SourceFormServices services,
                                           QObject* parent)
    : QObject(parent),
      manager_(manager),
      initial_(std::move(initial)),
      onMessage_(std::move(onMessage)),
      services_(std::move(services)),
      password_(new SecretController(this)),
      token_(new SecretController(this)) {
  // Each slot the caller left empty gets the real implementation, so the code below calls these
  // five without testing them. remoteProxies gets no default, which is why its users check it
  // first.
  if (!services_.cloudSignIn) services_.cloudSignIn = &sources::CloudOAuth::signIn;
  if (!services_.providerFactory) services_.providerFactory = &createSourceProvider;
  if (!services_.dlnaSearch) services_.dlnaSearch = &sources::DlnaDiscovery::search;
  if (!services_.pickDirectory) services_.pickDirectory = &sourceFormDirectoryDialog;
  if (!services_.openUrl)
    services_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  signIn_ = services_.signIn ? services_.signIn : std::make_shared<sources::SourceSignIn>();

  // An existing source keeps its id. A new one takes the UTC time in milliseconds times 1000, so
  // 1700000000000 ms gives "1700000000000000". The same id later names the client in the Plex
  // sign-in and finds the stored configuration after a save.
  id_ = initial_ ? initial_->id
                 : QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
  kind_ = initial_ ? initial_->kind : kind.value_or(SourceKind::local);
  if (initial_) {
    preset_ = source_preset::byId(initial_->presetId);
    cloudRootId_ = initial_->cloudRootId;
    cloudDriveId_ = initial_->cloudDriveId;
    texts_[int(Field::name)] = initial_->name;
    if (initial_->remote) {
      const SourceRemote& remote = *initial_->remote;
      remoteEnabled_ = true;
      // An empty stored proxy name becomes no value, so that testing proxy_ alone tells whether a
      // proxy is chosen.
      proxy_ = remote.proxy.isEmpty() ? std::nullopt : std::optional<QString>(remote.proxy);
      connectionMode_ = remote.mode;
      texts_[int(Field::localAddress)] = remote.localAddress.value_or(QString());
      texts_[int(Field::localTlsSha256)] = remote.localTlsSha256.value_or(QString());
    }
    fillConnection(*initial_);
    // With no stored secret, runSave() needs a token from somewhere; manual mode makes it read the
    // token field instead of waiting for a server choice.
    if (kind_ == SourceKind::plex && initial_->remote && initial_->remote->accountId &&
        !initial_->hasSecret)
      manualPlex_ = true;
    if (secret && !secret->isEmpty()) {
      // The Connector's secret is used by a save, never shown in a field.
      handedSecret_ = *secret;
    } else if (sourceKindUsesPassword(kind_) || kind_ == SourceKind::plex) {
      SecretController* field = kind_ == SourceKind::plex ? token_ : password_;
      // The loader captures a guarded manager pointer and a copy of the id rather than this,
      // because it runs detached and may outlive the controller.
      QPointer<SourceManager> owner(manager_);
      const QString sourceId = id_;
      SecretController::Loader loader = [owner, sourceId] {
        return sourceFormHasSecret(owner, sourceId);
      };
      detach(field->loadStored(std::move(loader)), QStringLiteral("stored secret"));
    }
  }
  connect(password_, &SecretController::storedChanged, this, &SourceFormController::notifyChanged);
  connect(token_, &SecretController::storedChanged, this, &SourceFormController::notifyChanged);
}

SourceFormController::~SourceFormController() {
  if (!disposed_) dispose();
}

void SourceFormController::notifyChanged() {
  if (!disposed_) Q_EMIT changed();
}

void SourceFormController::report(const QString& message) {
  if (!disposed_ && onMessage_ && !message.isEmpty()) onMessage_(message);
}

QString SourceFormController::text(Field field) const { return texts_[int(field)]; }

// Takes an edit from an input field. Unlike the other setters it does not emit changed(); only a
// changed address sends a signal, and storing the same text again sends none.
void SourceFormController::setText(Field field, const QString& text) {
  if (texts_[int(field)] == text) return;
  texts_[int(field)] = text;
  // canSave follows the typed address.
  if (field == Field::address && !disposed_) Q_EMIT addressEdited();
}

bool SourceFormController::hasStoredSecret() const {
  return (initial_ && initial_->hasSecret) || password_->hasStored() || token_->hasStored();
}

// Tells whether a save can be started, without validating every field. Cloud kinds need fresh
// tokens or a stored secret, local and DLNA need a non-blank address, and a new Plex source needs
// a chosen server or manual mode. The remaining kinds pass even with an empty address.
bool SourceFormController::canSave() const {
  if (busy_) return false;
  if (formIsCloud(kind_) && !cloudTokens_ && !(initial_ && initial_->hasSecret)) return false;
  if ((kind_ == SourceKind::local || kind_ == SourceKind::dlna) &&
      text(Field::address).trimmed().isEmpty())
    return false;
  if (kind_ == SourceKind::plex && !initial_ && !manualPlex_ && !selectedServer_) return false;
  return true;
}

QList<QPair<QString, std::optional<RemoteProxy>>> SourceFormController::remoteProxies() const {
  QList<QPair<QString, std::optional<RemoteProxy>>> out;
  const QList<RemoteProxy> proxies =
      services_.remoteProxies ? services_.remoteProxies() : QList<RemoteProxy>{};
  bool found = false;
  for (const RemoteProxy& proxy : proxies) {
    out.append({proxy.name, proxy});
    if (proxy_ && proxy.name == *proxy_) found = true;
  }
  // A chosen proxy that is no longer offered stays in the list without details, so the selection
  // does not vanish. With "home" chosen and only "office" offered, the result is "office" with its
  // proxy, then "home" with no value.
  if (proxy_ && !found) out.append({*proxy_, std::nullopt});
  return out;
}

// Spreads a configuration over the text fields, overwriting user name and domain even with empty
// values. Kinds that keep their address get it whole and leave port, path and https_ alone; for
// the others it is split into its parts. runSave() also uses this to put a resolved Plex address
// into the fields before draft() reads them.
void SourceFormController::fillConnection(const SourceConfig& config) {
  texts_[int(Field::username)] = config.username;
  texts_[int(Field::domain)] = config.domain;
  if (formKeepsAddress(config.kind)) {
    texts_[int(Field::address)] = config.address;
    return;
  }
  const SourceConnection connection = SourceConnection::fromConfig(config);
  texts_[int(Field::address)] = connection.host;
  texts_[int(Field::port)] = QString::number(connection.port);
  texts_[int(Field::path)] = connection.path;
  https_ = connection.https;
}

// Splits a full URL typed or pasted into the address field into host, port, path and https_. For a
// kind that accepts https, a URL with host nas, port 8443 and path /media/films leaves "nas",
// "8443" and "media/films" with https_ on. Text it cannot take apart stays as typed. Callers that
// announce the change themselves, or are in the middle of a load or save, pass false for notify.
void SourceFormController::normalizeAddress(bool notify) {
  if (formKeepsAddress(kind_)) return;
  const QString typed = text(Field::address);
  if (!typed.contains(QLatin1String("://"))) return;
  const QUrl uri(typed.trimmed(), QUrl::StrictMode);
  // User info, a query or a fragment has no field to go to, so splitting such a URL would silently
  // drop part of it.
  if (!uri.isValid() || uri.host().isEmpty() || !uri.userInfo().isEmpty() || uri.hasQuery() ||
      uri.hasFragment())
    return;
  const QString scheme = uri.scheme().toLower();
  if (!source_kind::schemes(kind_).contains(scheme)) return;
  // An SMB URL is split only when it names no port or port 445; with any other port the text stays
  // whole.
  if (kind_ == SourceKind::smb && uri.port() != -1 && uri.port() != 445) return;
  https_ = scheme == QLatin1String("https");
  int port = uri.port();
  // QUrl reports -1 when the URL names no port. The kind's own default comes first, then 443 for
  // https or 80 otherwise.
  if (port == -1) port = source_kind::defaultPort(kind_).value_or(https_ ? 443 : 80);
  texts_[int(Field::port)] = QString::number(port);
  QString path = uri.path();
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  texts_[int(Field::path)] = path;
  const QString host = uri.host();
  // QUrl returns an IPv6 host without its square brackets. A colon can only come from such a host
  // here, and the brackets are put back so that its colons are not mistaken for the one before a
  // port.
  texts_[int(Field::address)] = host.contains(QLatin1Char(':')) ? "[" + host + "]" : host;
  if (notify) notifyChanged();
}

// Builds the address to store. Normalising comes first because it may rewrite the host, path, port
// and https_ that are read below, so calling this can change the fields. Cloud kinds have no typed
// host and get a fixed address made from the kind's name.
QString SourceFormController::connectionAddress() {
  normalizeAddress(false);
  if (formIsCloud(kind_)) return source_kind::name(kind_) + QStringLiteral("://account");
  if (kind_ == SourceKind::local) return text(Field::address);
  return SourceConnection::address(kind_, text(Field::address), https_, text(Field::path),
                                   text(Field::port));
}

// Merges the form into a configuration without storing it. Because it goes through
// connectionAddress(), it may also normalise the address fields.
SourceConfig SourceFormController::draft() {
  const QString address = connectionAddress();
  QString fallback;
  // Used when the name field is blank: the chosen Plex server's name, then the DLNA device's, then
  // the remote service's, otherwise nothing.
  if (selectedServer_)
    fallback = selectedServer_->name;
  else if (selectedDevice_)
    fallback = selectedDevice_->name;
  else if (initial_ && initial_->remote && initial_->remote->serviceName)
    fallback = *initial_->remote->serviceName;
  SourceConfig base;
  // After a save the stored record is the base, so a second save from the same form builds on it
  // and not on the older initial_.
  if (saved_)
    base = *saved_;
  else if (initial_)
    base = *initial_;
  else {
    base.id = id_;
    base.kind = kind_;
    if (preset_) base.presetId = source_preset::name(*preset_);
  }
  SourceConfigChanges changes;
  const QString name = text(Field::name).trimmed();
  changes.name = name.isEmpty() ? fallback : name;
  changes.cloudRootId = cloudRootId_;
  changes.cloudDriveId = cloudDriveId_;
  changes.address = address;
  changes.username = text(Field::username).trimmed();
  changes.domain = text(Field::domain).trimmed();
  // A remote part is written only when the switch is on and a proxy is chosen; otherwise it is
  // cleared explicitly, as the base may still carry one. The account, connector, service name and
  // managedLocal have no input here and are copied from initial_, or an edit would lose them.
  if (remoteEnabled_ && proxy_) {
    SourceRemote remote;
    remote.proxy = *proxy_;
    if (initial_ && initial_->remote) {
      remote.accountId = initial_->remote->accountId;
      remote.connectorId = initial_->remote->connectorId;
      remote.serviceName = initial_->remote->serviceName;
      remote.managedLocal = initial_->remote->managedLocal;
    }
    remote.mode = connectionMode_;
    remote.localAddress = text(Field::localAddress).trimmed();
    remote.localTlsSha256 = text(Field::localTlsSha256).trimmed();
    changes.remote = remote;
  } else {
    changes.clearRemote = true;
  }
  return base.copyWith(changes);
}

QCoro::Task<void> SourceFormController::pickDirectory() {
  QPointer self(this);
  QCoro::Task<std::optional<QString>> asking = services_.pickDirectory();
  std::optional<QString> path;
  std::exception_ptr failure;
  try {
    path = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || disposed_) co_return;
  if (failure) {
    report(sourceFormText(SFT::FolderPickFailed));
    co_return;
  }
  // No path and no failure means the dialog was cancelled, so the current address stays.
  if (!path) co_return;
  texts_[int(Field::address)] = *path;
  notifyChanged();
}

// Starts the form afresh for another kind, since addresses, tokens and servers of the old one mean
// nothing to the new. Advancing generation_ comes first and outdates a sign-in still under way,
// whose answer would otherwise land in the new kind's state. The id and the typed name survive.
void SourceFormController::changeKind(SourceKind kind) {
  ++generation_;
  kind_ = kind;
  preset_.reset();
  cloudTokens_.reset();
  selectedServer_.reset();
  serverToken_.reset();
  signInUri_.reset();
  proxy_.reset();
  devices_.reset();
  selectedDevice_.reset();
  cloudRootId_.clear();
  cloudDriveId_.clear();
  cloudFolderName_ = QStringLiteral("/");
  cloudFolders_.clear();
  servers_.clear();
  cloudTrail_.clear();
  advanced_ = manualPlex_ = remoteEnabled_ = https_ = false;
  connectionMode_ = RemoteConnectionMode::remoteOnly;
  for (Field field : {Field::address, Field::username, Field::port, Field::path, Field::domain,
                      Field::localAddress, Field::localTlsSha256})
    texts_[int(field)].clear();
  password_->setText({});
  token_->setText({});
  notifyChanged();
}

void SourceFormController::changePreset(std::optional<SourcePreset> preset) {
  preset_ = preset;
  texts_[int(Field::address)] = preset ? source_preset::address(*preset) : QString();
  // Path, port and https_ are reset before normalising, because a preset address without a scheme
  // is not split and would leave the previous preset's values in place.
  texts_[int(Field::path)].clear();
  texts_[int(Field::port)].clear();
  https_ = false;
  normalizeAddress(false);
  notifyChanged();
}

void SourceFormController::setHttps(bool on) {
  https_ = on;
  // The port belonged to the other scheme; keeping 80 after switching to https would point at the
  // wrong service.
  texts_[int(Field::port)].clear();
  notifyChanged();
}

void SourceFormController::toggleAdvanced() {
  advanced_ = !advanced_;
  // Opening the advanced part splits a typed URL first, so that its separate fields show the
  // parts.
  if (advanced_) normalizeAddress(false);
  notifyChanged();
}

// Fills in a default proxy when none is chosen yet. An earlier choice survives switching off and
// on again, as draft() ignores proxy_ while the switch is off.
void SourceFormController::setRemoteEnabled(bool on) {
  remoteEnabled_ = on;
  if (!proxy_) {
    const QList<RemoteProxy> proxies =
        services_.remoteProxies ? services_.remoteProxies() : QList<RemoteProxy>{};
    const std::optional<RemoteProxy> chosen =
        RemoteProxy::defaultFor(proxies, source_kind::name(kind_));
    if (chosen) proxy_ = chosen->name;
  }
  notifyChanged();
}

void SourceFormController::setRemoteProxy(std::optional<QString> name) {
  proxy_ = std::move(name);
  notifyChanged();
}

void SourceFormController::setConnectionMode(RemoteConnectionMode mode) {
  connectionMode_ = mode;
  notifyChanged();
}

// ---- Plex

QCoro::Task<void> SourceFormController::loginPlex() {
  // This outer half owns the flags and the error message, while runLoginPlex() does the steps.
  // Once the run is outdated it returns without touching busy_ or signingIn_, which may by then
  // belong to a newer run.
  const int run = ++generation_;
  busy_ = signingIn_ = true;
  signInUri_.reset();
  selectedServer_.reset();
  serverToken_.reset();
  servers_.clear();
  notifyChanged();
  QPointer self(this);
  QCoro::Task<void> running = runLoginPlex(run);
  std::exception_ptr failure;
  try {
    co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !current(run)) co_return;
  if (failure) report(sourceFormPluginMessage(failure, SFT::PlexSignInFailed));
  busy_ = signingIn_ = false;
  notifyChanged();
}

QCoro::Task<void> SourceFormController::runLoginPlex(int run) {
  QPointer self(this);
  // The shared pointer copy keeps the sign-in object alive across the awaits, even if the
  // controller is destroyed in between.
  auto signIn = signIn_;
  const QString clientId = id_;
  QCoro::Task<sources::PlexPin> starting = signIn->startPlex(clientId);
  const sources::PlexPin pin = co_await std::move(starting);
  if (!self || !current(run)) co_return;
  // Published before the browser is tried, so reopenSignIn() has the address even when this
  // opening fails.
  signInUri_ = pin.signInUri;
  notifyChanged();
  if (!services_.openUrl(pin.signInUri))
    throw PluginException(ErrorCode::unsupported, sourceFormText(SFT::BrowserFailed), false);
  std::optional<QString> userToken;
  // Asks again after each pause until the user has approved the sign-in in the browser. There is
  // no limit on the number of tries here: the loop ends with a token, an exception, an outdated
  // run or a destroyed controller. The pause is skipped once a token has arrived.
  while (self && current(run) && !userToken) {
    QCoro::Task<std::optional<QString>> polling = signIn->pollPlex(clientId, pin);
    userToken = co_await std::move(polling);
    if (!self || !current(run)) co_return;
    if (!userToken) {
      QCoro::Task<void> pausing = QCoro::sleepFor(services_.plexPollInterval);
      co_await std::move(pausing);
    }
  }
  if (!self || !current(run) || !userToken) co_return;
  QCoro::Task<QList<sources::PlexServer>> listing = signIn->plexServers(clientId, *userToken);
  const QList<sources::PlexServer> servers = co_await std::move(listing);
  if (!self || !current(run)) co_return;
  if (servers.isEmpty())
    throw PluginException(ErrorCode::notFound, sourceFormText(SFT::NoPlexServers), false);
  servers_ = servers;
  // A lone server needs no choice. With two or more the selection stays empty, and canSave() holds
  // a new source back until selectServer() is called.
  if (servers.size() == 1) selectedServer_ = servers.first();
}

void SourceFormController::reopenSignIn() {
  if (signInUri_) services_.openUrl(*signInUri_);
}

void SourceFormController::selectServer(const sources::PlexServer& server) {
  selectedServer_ = server;
  notifyChanged();
}

void SourceFormController::setManualPlex(bool on) {
  manualPlex_ = on;
  notifyChanged();
}

// ---- DLNA

QCoro::Task<void> SourceFormController::searchDlna() {
  QPointer self(this);
  searching_ = true;
  notifyChanged();
  QCoro::Task<QList<sources::DlnaDevice>> finding = services_.dlnaSearch();
  QList<sources::DlnaDevice> found;
  bool failed = false;
  try {
    found = co_await std::move(finding);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self || disposed_) co_return;
  // devices_ without a value means no search has finished yet, and an empty list means one found
  // nothing. A failed search also ends as an empty list, without a message.
  devices_ = failed ? QList<sources::DlnaDevice>{} : found;
  if (devices_->size() == 1) selectDevice(devices_->first());
  searching_ = false;
  notifyChanged();
}

// The device's location becomes the address, which is what canSave() and the draft look at for
// this kind. A search that finds exactly one device also comes through here and replaces a typed
// address.
void SourceFormController::selectDevice(const sources::DlnaDevice& device) {
  selectedDevice_ = device;
  texts_[int(Field::address)] = device.location.toString();
  notifyChanged();
}

// ---- cloud drives

QCoro::Task<void> SourceFormController::loginCloud() {
  const int run = ++generation_;
  busy_ = signingIn_ = true;
  notifyChanged();
  QPointer self(this);
  QCoro::Task<void> running = runLoginCloud(run);
  std::exception_ptr failure;
  try {
    co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || disposed_) co_return;
  if (failure) report(sourceFormPluginMessage(failure, SFT::CloudSignInFailed));
  if (!current(run)) co_return;
  busy_ = signingIn_ = false;
  notifyChanged();
}

QCoro::Task<void> SourceFormController::runLoginCloud(int run) {
  QPointer self(this);
  QCoro::Task<std::optional<CloudTokens>> signing = services_.cloudSignIn(kind_);
  const std::optional<CloudTokens> tokens = co_await std::move(signing);
  // No tokens and no exception ends the sign-in quietly: nothing is reported and the previous
  // tokens and folder stay.
  if (!self || !current(run) || !tokens) co_return;
  cloudTokens_ = tokens;
  // Folder and drive ids belong to the account they came from, and the new tokens may be for
  // another one, so browsing starts again at the top.
  cloudRootId_.clear();
  cloudDriveId_.clear();
  cloudTrail_.clear();
  QCoro::Task<void> loading = loadCloudFolders();
  co_await std::move(loading);
}

// Opens the drive described by draft(), resolves the current root folder and lists its subfolders.
// Root, name and folder list are gathered in locals and copied to the members at the end, so a
// failed listing leaves the previous ones on show. Callers set busy_ and report the exceptions
// that come out.
QCoro::Task<void> SourceFormController::loadCloudFolders() {
  QPointer self(this);
  std::shared_ptr<CloudTokenSession> session;
  // Tokens obtained in this form are not stored yet, so they get a private session that writes
  // refreshed tokens back to cloudTokens_. Otherwise an existing source borrows the manager's
  // session for it, and with neither there is nothing to list.
  const bool own = cloudTokens_.has_value();
  if (own) {
    CloudTokenSession::Persist persist = [self](CloudTokens refreshed) {
      if (self) self->cloudTokens_ = refreshed;
      return sourceFormNothing();
    };
    session = std::make_shared<CloudTokenSession>(kind_, *cloudTokens_, persist);
  } else if (initial_) {
    QCoro::Task<std::shared_ptr<CloudTokenSession>> sharing =
        manager_->cloudTokenSession(*initial_);
    session = co_await std::move(sharing);
    if (!self || disposed_) co_return;
  } else {
    co_return;
  }
  const SourceConfig config = draft();
  SourceObject provider =
      services_.providerFactory(config, session->tokens().encode(), session, own);
  auto* cloud = dynamic_cast<sources::CloudFileSource*>(provider.get());
  // Failures are remembered instead of thrown at once, because the provider must still be disposed
  // below, and C++ does not allow co_await inside a catch handler.
  std::exception_ptr failure;
  QList<SourceEntry> folders;
  std::optional<sources::CloudFile> root;
  if (!cloud) {
    failure = std::make_exception_ptr(
        PluginException(ErrorCode::unsupported, sourceFormText(SFT::CloudSignInFailed), false));
  } else {
    QCoro::Task<sources::CloudFile> rooting = cloud->checked(std::nullopt);
    try {
      root = co_await std::move(rooting);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure && kind_ == SourceKind::onedrive) {
    if (auto* oneDrive = dynamic_cast<sources::OneDriveSource*>(cloud)) {
      QCoro::Task<QString> naming = oneDrive->driveId();
      QString driveId;
      try {
        driveId = co_await std::move(naming);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) cloudDriveId_ = driveId;
    }
  }
  // Reads the folder in pages of up to 200 entries and keeps the subfolders. If the first page
  // returns a next offset of 200, the second request starts there; a page without a next offset
  // ends the loop, as does closing the form.
  std::optional<qint64> offset = 0;
  while (!failure && offset && self && !disposed_) {
    BrowseRequest request{std::nullopt, std::nullopt, *offset, 200};
    QCoro::Task<BrowseResult> paging = cloud->browse(request, CallContext{id_});
    BrowseResult page;
    try {
      page = co_await std::move(paging);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) break;
    for (const SourceEntry& entry : page.entries)
      if (entry.isFolder) folders.append(entry);
    offset = page.nextOffset;
  }
  QCoro::Task<void> disposing = provider->dispose();
  // A failed close is only logged, since it does not spoil a listing that has already been read.
  try {
    co_await std::move(disposing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    CDL_WARN("sources") << "A folder listing's drive did not close cleanly:"
                        << currentExceptionText();
  }
  if (failure) std::rethrow_exception(failure);
  if (!self || disposed_) co_return;
  // root has a value here: either checked() filled it or a failure was recorded and rethrown
  // above.
  cloudRootId_ = root->id;
  cloudFolderName_ = root->name.isEmpty() ? QStringLiteral("/") : root->name;
  cloudFolders_ = folders;
  if (own) cloudTokens_ = session->tokens();
}

QCoro::Task<void> SourceFormController::browseCloudFolder(std::optional<SourceEntry> folder,
                                                          bool back) {
  QCoro::Task<void> running = runCloudChange(std::move(folder), back, false);
  co_await std::move(running);
}

QCoro::Task<void> SourceFormController::selectAllCloudFiles() {
  QCoro::Task<void> running = runCloudChange(std::nullopt, false, true);
  co_await std::move(running);
}

// Moves to another cloud folder and reloads. The new id is set before the load, because draft()
// passes cloudRootId_ to the provider. Entering a folder pushes the current id and name onto
// cloudTrail_ and going back pops them: from "/" into Films the trail holds "/", and back empties
// it again. With no folder and nothing to go back to, the current folder is simply reloaded.
QCoro::Task<void> SourceFormController::runCloudChange(std::optional<SourceEntry> folder, bool back,
                                                       bool all) {
  QPointer self(this);
  const QString rememberedId = cloudRootId_, rememberedName = cloudFolderName_;
  const QList<QPair<QString, QString>> rememberedTrail = cloudTrail_;
  busy_ = true;
  notifyChanged();
  if (all) {
    cloudRootId_.clear();
  } else if (back && !cloudTrail_.isEmpty()) {
    const auto last = cloudTrail_.takeLast();
    cloudRootId_ = last.first;
    cloudFolderName_ = last.second;
  } else if (folder) {
    cloudTrail_.append({rememberedId, rememberedName});
    cloudRootId_ = folder->ref.id;
    cloudFolderName_ = folder->name;
  }
  QCoro::Task<void> loading = loadCloudFolders();
  std::exception_ptr failure;
  try {
    co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || disposed_) co_return;
  if (failure) {
    // The move was made before its outcome was known, so id, name and trail go back together;
    // restoring only some would leave the trail out of step with the folder shown.
    cloudRootId_ = rememberedId;
    cloudFolderName_ = rememberedName;
    cloudTrail_ = rememberedTrail;
    report(sourceFormPluginMessage(failure, SFT::CloudSignInFailed));
  } else if (all) {
    cloudTrail_.clear();
  }
  busy_ = false;
  notifyChanged();
}

QCoro::Task<bool> SourceFormController::disconnectCloud() {
  QPointer self(this);
  busy_ = true;
  notifyChanged();
  // The newest revision known to the form: that of its own last save, else the one it was opened
  // with, else 0.
  const qint64 revision = saved_ ? saved_->revision : initial_ ? initial_->revision : 0;
  QCoro::Task<void> removing = manager_->remove(id_, revision);
  bool failed = false;
  try {
    co_await std::move(removing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    failed = true;
  }
  // A form closed during the removal gets false, even if the manager has removed the source.
  if (!self || disposed_) co_return false;
  if (failed) report(sourceFormText(SFT::ConnectionFailed));
  busy_ = false;
  notifyChanged();
  const bool removed = !failed;
  co_return removed;
}

// ---- saving

QString SourceFormController::secretOfPassword() const {
  // Sent as typed: edge spaces belong to the password. Empty keeps the stored one.
  const QString typed = password_->text();
  // A typed password wins over the secret handed to the constructor; with neither, the result is
  // empty.
  return typed.isEmpty() ? handedSecret_ : typed;
}

// Wraps runSave() with the busy flag and the error message. The outcome travels through
// saveResult_, which runSave() sets in its last step, so an early return there counts as not
// saved. A form disposed meanwhile also returns false, even if the manager has stored the source.
QCoro::Task<bool> SourceFormController::save() {
  QPointer self(this);
  busy_ = true;
  saveResult_ = false;
  notifyChanged();
  QCoro::Task<void> running = runSave();
  std::exception_ptr failure;
  try {
    co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure && !disposed_) {
    saveResult_ = false;
    report(sourceFormMessage(failure, SFT::ConnectionFailed));
  }
  busy_ = false;
  notifyChanged();
  const bool result = saveResult_ && !disposed_;
  co_return result;
}

QCoro::Task<void> SourceFormController::runSave() {
  QPointer self(this);
  if (remoteEnabled_ && !proxy_) throw FormatError(sourceFormText(SFT::NoRemoteServices));
  // The chosen server is first resolved to an address, which goes through the form fields because
  // draft() reads it from there. Its access token is kept for the secret chosen further down.
  if (kind_ == SourceKind::plex && !manualPlex_ && selectedServer_) {
    const sources::PlexServer server = *selectedServer_;
    QCoro::Task<QUrl> connecting = signIn_->connectPlex(id_, server);
    const QUrl uri = co_await std::move(connecting);
    if (!self || disposed_) co_return;
    SourceConfig plex;
    plex.kind = SourceKind::plex;
    plex.address = uri.toString();
    fillConnection(plex);
    serverToken_ = server.accessToken;
  }
  // Reloading must come before draft(): it proves that the drive answers and brings the root id,
  // drive id and tokens up to date, and the configuration and secret are built from these.
  if (formIsCloud(kind_)) {
    QCoro::Task<void> loading = loadCloudFolders();
    co_await std::move(loading);
    if (!self || disposed_) co_return;
  }
  SourceConfig config = draft();
  QString secret;
  if (formIsCloud(kind_)) {
    secret = cloudTokens_ ? cloudTokens_->encode() : QString();
  } else if (kind_ == SourceKind::local || kind_ == SourceKind::dlna) {
    secret.clear();
  } else if (sourceKindUsesPassword(kind_)) {
    secret = secretOfPassword();
  } else if (formIsMediaServer(kind_)) {
    const std::optional<SourceConfig> base = saved_ ? saved_ : initial_;
    const QString typed = password_->text().isEmpty() ? handedSecret_ : password_->text();
    const auto proxyOf = [](const SourceConfig& c) {
      return c.remote ? c.remote->proxy : QString();
    };
    // With no password given and the same user, address and proxy, the existing token still fits,
    // so the sign-in is skipped and the empty secret keeps the stored one. Changing just the name
    // takes this path; changing the address signs in again.
    const bool unchanged = base && typed.isEmpty() && config.username == base->username &&
                           config.address == base->address && proxyOf(config) == proxyOf(*base);
    if (!unchanged) {
      // The sign-in has to take the same remote route as the source itself, or a server reachable
      // only through the proxy would not answer.
      const SourceConfig routed = manager_->withRemoteRoute(config);
      // The password goes as typed: the server compares it byte for byte.
      QCoro::Task<sources::JellyfinSession> signing = signIn_->jellyfin(routed, typed);
      const sources::JellyfinSession session = co_await std::move(signing);
      if (!self || disposed_) co_return;
      SourceConfigChanges changes;
      // What gets stored is the session's user id and access token, not the password.
      changes.userId = session.userId;
      changes.clearExpiry = true;
      config = config.copyWith(changes);
      secret = session.accessToken;
    }
  } else if (kind_ == SourceKind::plex) {
    if (manualPlex_)
      secret = token_->edited().isEmpty() ? handedSecret_ : token_->edited();
    else
      secret = serverToken_.value_or(QString());
    // An empty secret is acceptable only when the source already has a stored one to keep. The
    // message depends on whether a token should be typed or the Plex sign-in is still to be done.
    if (secret.isEmpty() && (!initial_ || !initial_->hasSecret))
      throw PluginException(
          ErrorCode::authRequired,
          sourceFormText(manualPlex_ ? SFT::EnterAccessToken : SFT::PlexSignInFirst), false);
  }
  // Jellyfin and Emby skip the draft test: a sign-in just above has already reached the server,
  // and an unchanged connection is not tested again.
  const bool signedIn = formIsMediaServer(kind_);
  if (!signedIn) {
    QCoro::Task<void> testing = manager_->testDraft(config, secret);
    co_await std::move(testing);
    if (!self || disposed_) co_return;
  }
  QCoro::Task<SourceSaveResult> saving = manager_->save(config, secret);
  const SourceSaveResult result = co_await std::move(saving);
  if (!self || disposed_) co_return;
  // Reads back what the manager stored under this id, so that a later draft(), save or disconnect
  // starts from that record and its revision.
  for (const SourceConfig& stored : manager_->configs())
    if (stored.id == id_) {
      saved_ = stored;
      break;
    }
  password_->markSaved();
  password_->setText({});
  if (!result.notice.isEmpty()) report(result.notice);
  saveResult_ = true;
}

void SourceFormController::dispose() {
  if (disposed_) return;
  // Set before anything is closed, so that signals raised by the closing below no longer reach
  // listeners. Advancing generation_ then outdates a running sign-in, which also ends the Plex
  // polling loop at its next check.
  disposed_ = true;
  ++generation_;
  if (signIn_) signIn_->close();
  password_->dispose();
  token_->dispose();
}

}  // namespace cdl
