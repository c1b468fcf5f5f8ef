#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "ui/adaptive/app_page.h"

class QVBoxLayout;

namespace cdl {

class LibraryService;
class SettingsRow;
class SourceManager;
class SpaceModel;

// The sections of the sharing and sync page, in their order.
enum class SpaceSettingsSection {
  overview,
  groups,
  devices,
  device,
  media,
  sources,
  resources,
  connections,
  services,
  diagnostics,
  sync,
  account,
};

// "overview", "groups", …: the page context is "space_" + the name, and so is a sub-page's route.
QString spaceSectionName(SpaceSettingsSection section);

// The "Sharing & Sync" page: one page class for the home list and every sub-page of the sync
// space, chosen by its section. It reads only frozen snapshots of its SpaceModel and acts only
// through the model's tasks, each through the page's one runner `_run`. A sub-page shares the
// model, the source manager and the play callback of the page that opened it, nothing else.
class AccountSyncPage : public AppPage {
  Q_OBJECT
 public:
  // Plays a shared resource record (a "resource_binding" record with `local_id` and `media_id`).
  using Play = std::function<void(const OrderedJson& resource)>;

  AccountSyncPage(SpaceSettingsSection section, std::shared_ptr<SpaceModel> space,
                  SourceManager* sources, Play onPlay = {},
                  std::optional<QString> group = std::nullopt,
                  std::optional<QString> device = std::nullopt, QWidget* parent = nullptr);
  ~AccountSyncPage() override;

  // The overview of a library's sync engine (a model without sync when it has none).
  static AccountSyncPage* overview(LibraryService* library, SourceManager* sources,
                                   Play onPlay = {});

  SpaceSettingsSection section() const { return section_; }
  const std::optional<QString>& group() const { return group_; }
  const std::optional<QString>& device() const { return device_; }
  const Play& onPlay() const { return onPlay_; }
  SourceManager* sources() const { return sources_.data(); }
  // The page's model, under the name the section builders read it by.
  SpaceModel& sync() const { return *space_; }
  const std::shared_ptr<SpaceModel>& space() const { return space_; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }
  // The start-up load has ended (successfully or not).
  bool loaded() const { return loaded_; }

 signals:
  // After every rebuild of the list (tests wait on it).
  void rebuilt();
  // Once the start-up load has ended.
  void loadFinished();

 private:
  // ---- the frame (account_sync_page.cpp) ---------------------------------------------------
  // The one runner of every action that can fail: refused while busy; clears the failure,
  // awaits the action and shows its failure code until the next action. Never throws.
  QCoro::Task<void> _run(std::function<QCoro::Task<void>()> action);
  // _run started from a control's handler.
  void runLater(std::function<QCoro::Task<void>()> action);
  struct EntryOptions {
    QString description;
    std::optional<char32_t> icon;
    std::optional<QString> summary;
  };
  // A navigation row: chevron, opens the section through _open.
  SettingsRow* _entry(const QString& key, const QString& title, SpaceSettingsSection section,
                      EntryOptions options = {});
  // Pushes a new page of the section over the same model, sources and play callback; completes
  // once that page is gone.
  QCoro::Task<void> _open(SpaceSettingsSection section,
                          std::optional<QString> device = std::nullopt,
                          std::optional<QString> group = std::nullopt);
  bool _sectionAllowed() const;
  std::shared_ptr<const std::vector<OrderedJson>> _resources() const;
  qint64 _resourceCount() const;
  QString _title() const;
  QList<QWidget*> _content();
  QList<QWidget*> _home();
  QList<QWidget*> mediaEntries();
  QList<QWidget*> connectionEntries();
  QWidget* diagnosticsSection();
  void _changed();
  QCoro::Task<void> _load();
  // Rebuilds on the next turn of the event loop; several requests make one rebuild.
  void scheduleRebuild();
  void rebuild();
  // Whether the account changed since this sub-page was opened (its records are then hidden).
  bool ownerChanged();

  // ---- overview, account and sync controls (account_sync_page_overview.cpp) -----------------
  // "Space details", "Bound Connectors", "Media services", in this order.
  QList<QWidget*> _overview(qint64 resourceCount);
  QString _roleLabel(const std::optional<QString>& role) const;
  QString _statusLabel(const std::optional<QString>& status) const;
  QList<QWidget*> _account();
  QWidget* _syncControls();
  QWidget* _uploadSection();
  QCoro::Task<void> _enable();
  QCoro::Task<void> disconnectSpace();
  // "Link an email account": the sign-in flow, then the linking through the runner.
  QCoro::Task<void> linkEmail();

  // ---- the pages this page opens (account_sync_page_flows.cpp) -----------------------------
  // The e-mail sign-in flow: true when it signed in.
  QCoro::Task<bool> _loginWithEmail();
  // The space setup page, with _loginWithEmail as its e-mail way: true when it set up a space.
  QCoro::Task<bool> openSetup();
  // The recovery key dialog on the page's model (stays awaited while it is open).
  QCoro::Task<void> openRecoveryKey();
  // The recovery flow in reactivate mode (a revoked device of an anonymous space).
  QCoro::Task<void> recoverRevoked();
  // The join page in its key-only mode.
  void openKeyOnlyJoin();
  // The Connector binding page: true when it bound a Connector.
  QCoro::Task<bool> openConnectorBinding();
  // "Sign in again to restore this device".
  QCoro::Task<void> restoreDevice();
  // "Bind a Connector", then the overview reloaded when it bound one.
  QCoro::Task<void> bindConnector();

  // ---- shared resources, media and sources (account_sync_page_shared.cpp) ------------------
  // What the shared part files keep per page; made and read there.
  struct SharedPart;
  // The `resources` section's elements: search field, list, "Show more".
  QList<QWidget*> _resourceList();
  // The `sources` section.
  QList<QWidget*> _sourcesSection();
  // Edits the resource's shared media document.
  QCoro::Task<void> _media(OrderedJson resource);
  // Edits the shared source's template name and scan rules.
  QCoro::Task<void> _sourceRules(OrderedJson binding);
  QCoro::Task<void> _editConfig(QString documentId, OrderedJson patch);

  // ---- watch groups and devices (account_sync_page_devices.cpp) ----------------------------
  struct DevicesPart;
  // The `groups` section, the `devices` section (of `group` when given), the `device` section.
  QList<QWidget*> _groupsSection();
  QList<QWidget*> _devicesSection();
  QList<QWidget*> _deviceSection();
  // A group's name as the lists show it: "Default watch group" for "default", else the cached
  // name, else "Watch group".
  QString _groupName(const QString& groupId) const;
  // The devices this device may see: every cached device for an admin, only itself otherwise.
  std::vector<OrderedJson> _visibleDevices() const;
  // The `devices` title with a group: the group's name.
  QString _devicesTitle() const;

  // ---- state -------------------------------------------------------------------------------
  const SpaceSettingsSection section_;
  const std::shared_ptr<SpaceModel> space_;
  const QPointer<SourceManager> sources_;
  const Play onPlay_;
  const std::optional<QString> group_;
  const std::optional<QString> device_;

  bool _busy = false;
  // Owned by the devices part: a device's watch group is being changed.
  bool _changingGroup = false;
  std::optional<QString> _error;
  // The account at the first read; none until then.
  std::optional<std::optional<QString>> _initialOwner;
  // Rows shown and the filter of the resources section.
  int _limit = 50;
  QString _query;
  std::shared_ptr<SharedPart> shared_;
  std::shared_ptr<DevicesPart> devices_;

  bool mounted_ = true;
  bool loaded_ = false;
  bool rebuildPending_ = false;
  QWidget* content_ = nullptr;
  // The connection details view, kept across rebuilds while the account stays the same.
  QPointer<QWidget> diagnostics_;
  std::optional<QString> diagnosticsAccount_;
};

}  // namespace cdl
