#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capabilities/sources/source_provider_factory.h"
#include "core/capabilities/contract_types.h"
#include "data/remote_access/remote_config.h"
#include "data/sources/cloud/cloud_token_session.h"
#include "data/sources/config/source_config.h"
#include "data/sources/dlna/dlna_plugin.h"
#include "data/sources/media/source_sign_in.h"

namespace cdl {

class SourceManager;
class SecretController;

// What the form reaches outside the source manager. Each empty slot takes the platform's own:
// the OAuth sign-in of the drive, the provider factory, SSDP discovery, the directory dialog, the
// URL launcher. The remote network has no proxies until remote access is set up.
struct SourceFormServices {
  std::function<QCoro::Task<std::optional<CloudTokens>>(SourceKind)> cloudSignIn;
  SourceProviderFactory providerFactory;
  std::function<QCoro::Task<QList<sources::DlnaDevice>>()> dlnaSearch;
  // The chosen folder, none when cancelled; throws when the dialog cannot be shown.
  std::function<QCoro::Task<std::optional<QString>>()> pickDirectory;
  std::function<bool(const QUrl&)> openUrl;
  std::function<QList<RemoteProxy>()> remoteProxies;
  std::shared_ptr<sources::SourceSignIn> signIn;
  std::chrono::milliseconds plexPollInterval{2000};
};

// The state of one open add-or-edit source form and everything it does: it splits a typed server
// URL, signs in to Plex and the cloud drives, walks a drive's folders, searches DLNA servers,
// builds the draft configuration and tests or signs in before it saves through the manager. It
// never touches storage itself. Main thread; the page owns it and calls dispose().
class SourceFormController : public QObject {
  Q_OBJECT
 public:
  enum class Field {
    name,
    address,
    username,
    port,
    path,
    domain,
    localAddress,
    localTlsSha256,
  };
  using MessageSink = std::function<void(const QString&)>;

  SourceFormController(std::optional<SourceConfig> initial, std::optional<SourceKind> kind,
                       std::optional<QString> secret, SourceManager* manager, MessageSink onMessage,
                       SourceFormServices services = {}, QObject* parent = nullptr);
  ~SourceFormController() override;

  // ---- state
  SourceManager* manager() const { return manager_; }
  const std::optional<SourceConfig>& initial() const { return initial_; }
  const std::optional<SourceConfig>& saved() const { return saved_; }
  const QString& id() const { return id_; }
  SourceKind kind() const { return kind_; }
  bool editing() const { return initial_.has_value(); }
  QString text(Field field) const;
  void setText(Field field, const QString& text);
  SecretController* password() const { return password_; }
  SecretController* token() const { return token_; }
  std::optional<SourcePreset> preset() const { return preset_; }
  const std::optional<CloudTokens>& cloudTokens() const { return cloudTokens_; }
  const QString& cloudRootId() const { return cloudRootId_; }
  const QString& cloudDriveId() const { return cloudDriveId_; }
  const QString& cloudFolderName() const { return cloudFolderName_; }
  const QList<SourceEntry>& cloudFolders() const { return cloudFolders_; }
  const QList<QPair<QString, QString>>& cloudTrail() const { return cloudTrail_; }
  bool remoteEnabled() const { return remoteEnabled_; }
  RemoteConnectionMode connectionMode() const { return connectionMode_; }
  const std::optional<QString>& proxy() const { return proxy_; }
  bool https() const { return https_; }
  bool busy() const { return busy_; }
  bool signingIn() const { return signingIn_; }
  bool manualPlex() const { return manualPlex_; }
  bool advanced() const { return advanced_; }
  const QList<sources::PlexServer>& servers() const { return servers_; }
  const std::optional<sources::PlexServer>& selectedServer() const { return selectedServer_; }
  const std::optional<QUrl>& signInUri() const { return signInUri_; }
  int generation() const { return generation_; }
  const std::optional<QList<sources::DlnaDevice>>& devices() const { return devices_; }
  const std::optional<sources::DlnaDevice>& selectedDevice() const { return selectedDevice_; }
  bool searching() const { return searching_; }
  bool disposed() const { return disposed_; }
  // A secret is stored for the edited source (never the secret itself).
  bool hasStoredSecret() const;

  bool canSave() const;
  // Proxy name to proxy, in the remote network's order; a chosen name it lacks maps to none.
  QList<QPair<QString, std::optional<RemoteProxy>>> remoteProxies() const;
  bool cloudCanBack() const { return !cloudTrail_.isEmpty(); }

  // ---- operations
  void normalizeAddress(bool notify = true);
  QCoro::Task<void> pickDirectory();
  void changeKind(SourceKind kind);
  void changePreset(std::optional<SourcePreset> preset);
  void setHttps(bool on);
  void toggleAdvanced();
  void setRemoteEnabled(bool on);
  void setRemoteProxy(std::optional<QString> name);
  void setConnectionMode(RemoteConnectionMode mode);
  QCoro::Task<void> loginPlex();
  void reopenSignIn();
  void selectServer(const sources::PlexServer& server);
  void setManualPlex(bool on);
  QCoro::Task<void> searchDlna();
  void selectDevice(const sources::DlnaDevice& device);
  QCoro::Task<void> loginCloud();
  QCoro::Task<void> browseCloudFolder(std::optional<SourceEntry> folder = std::nullopt,
                                      bool back = false);
  QCoro::Task<void> selectAllCloudFiles();
  QCoro::Task<bool> disconnectCloud();
  QCoro::Task<bool> save();
  void dispose();

  // A Connector's secret that arrived after the form opened: a save uses it while the secret
  // field stays empty.
  void handSecret(const QString& secret) { handedSecret_ = secret; }

  // The draft configuration the fields describe now; throws FormatError for a bad address.
  SourceConfig draft();

 Q_SIGNALS:
  // Anything the page shows changed.
  void changed();
  // The address was typed into: what can be saved, and the name's hint, may differ now.
  void addressEdited();

 private:
  void notifyChanged();
  void fillConnection(const SourceConfig& config);
  QString connectionAddress();
  QCoro::Task<void> loadCloudFolders();
  void report(const QString& message);
  QString secretOfPassword() const;
  QCoro::Task<void> runLoginPlex(int run);
  QCoro::Task<void> runLoginCloud(int run);
  QCoro::Task<void> runCloudChange(std::optional<SourceEntry> folder, bool back, bool all);
  QCoro::Task<void> runSave();
  bool current(int run) const { return !disposed_ && generation_ == run; }

  SourceManager* manager_;
  std::optional<SourceConfig> initial_;
  std::optional<SourceConfig> saved_;
  MessageSink onMessage_;
  SourceFormServices services_;
  std::shared_ptr<sources::SourceSignIn> signIn_;
  QString id_;
  QString texts_[8];
  SecretController* password_;
  SecretController* token_;
  // A secret handed in by the Connector set-up: used by a save while the field stays empty, so
  // that it is never put into an editable field.
  QString handedSecret_;
  std::optional<SourcePreset> preset_;
  std::optional<CloudTokens> cloudTokens_;
  QString cloudRootId_, cloudDriveId_;
  QString cloudFolderName_ = QStringLiteral("/");
  QList<SourceEntry> cloudFolders_;
  QList<QPair<QString, QString>> cloudTrail_;
  SourceKind kind_ = SourceKind::local;
  bool remoteEnabled_ = false;
  RemoteConnectionMode connectionMode_ = RemoteConnectionMode::remoteOnly;
  std::optional<QString> proxy_;
  bool https_ = false;
  bool busy_ = false;
  bool signingIn_ = false;
  bool manualPlex_ = false;
  bool advanced_ = false;
  QList<sources::PlexServer> servers_;
  std::optional<sources::PlexServer> selectedServer_;
  std::optional<QString> serverToken_;
  std::optional<QUrl> signInUri_;
  int generation_ = 0;
  std::optional<QList<sources::DlnaDevice>> devices_;
  std::optional<sources::DlnaDevice> selectedDevice_;
  bool searching_ = false;
  bool disposed_ = false;
  bool saveResult_ = false;
};

// The secret field of a kind: the password for SMB, WebDAV, FTP, SFTP and S3 (and for Jellyfin
// and Emby, whose sign-in reads it), the token for Plex.
bool sourceKindUsesPassword(SourceKind kind);

}  // namespace cdl
