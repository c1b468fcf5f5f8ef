// Watch groups and devices of the sharing and sync page: the groups and devices lists, the card
// of one device, moving a device to another watch group and revoking its sync access. Nothing
// here is kept between rebuilds: every list reads the model again.
#include <QPointer>
#include <algorithm>
#include <exception>
#include <utility>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/sync_space_page.h"
#include "features/settings/watch_group_dialog.h"
#include "l10n/account_sync_texts.h"
#include "l10n/space_devices_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"

namespace cdl {

namespace {

using SDT = SpaceDevicesText;

// This is a record value, compared with ids from the model and built into object names. The text
// shown for it comes from _groupName().
const QString kDevicesDefaultGroup = QStringLiteral("default");
const QString kDevicesSeparator = QStringLiteral(" · ");
constexpr char32_t kDevicesScanQrIcon = 0xE5F6;  // Lucide "scan-qr-code"

// Reads one text field without throwing on a wrong type: a missing key, a null, a number or a
// record that is not an object all give an empty string. Callers therefore test only isEmpty() and
// cannot tell an absent field from an empty one.
QString devicesRecordText(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// A device's group; absent, null or empty is the default group.
QString devicesGroupOf(const OrderedJson& device) {
  // Every comparison and count of groups goes through this mapping, so a device with "" and one
  // with "default" land in the same group.
  const QString group = devicesRecordText(device, "watch_group_id");
  return group.isEmpty() ? kDevicesDefaultGroup : group;
}

// Only a JSON boolean true counts as revoked. A missing field, null, 1 or "true" leaves the device
// active.
bool devicesRevoked(const OrderedJson& device) {
  auto it = device.find("revoked");
  return it != device.end() && it->is_boolean() && it->get<bool>();
}

// The match is exact and case-sensitive, and an id outside the table is returned as it came. So
// "ipados" reads "iPadOS", while "IOS" or a new platform shows its raw id instead of vanishing
// from the card.
QString devicePlatformLabel(const QString& platform) {
  static const std::pair<const char*, const char*> kDevicePlatformLabels[] = {
      {"ios", "iOS"},         {"ipados", "iPadOS"},   {"tvos", "tvOS"},   {"macos", "macOS"},
      {"android", "Android"}, {"windows", "Windows"}, {"linux", "Linux"},
  };
  for (const auto& [key, label] : kDevicePlatformLabels)
    if (platform == QLatin1String(key)) return QString::fromLatin1(label);
  return platform;
}

// The detail texts of a device's card: model (unless it is the name), platform and system
// version, application version. A value counts only when it is text with more than blanks.
QStringList _deviceDetails(const OrderedJson& device) {
  // For name "Den", model "Den", platform "android", os_version "14" and app_version "2.1" the
  // result is "Android 14" and "v2.1": the model is dropped because it repeats the name.
  QStringList details;
  const QString model = devicesRecordText(device, "model").trimmed();
  if (!model.isEmpty() && model != devicesRecordText(device, "name")) details << model;
  QStringList system;
  const QString platform = devicesRecordText(device, "platform").trimmed();
  if (!platform.isEmpty()) system << devicePlatformLabel(platform);
  const QString version = devicesRecordText(device, "os_version").trimmed();
  if (!version.isEmpty()) system << version;
  // Platform and version form one entry, joined by a space, so the card's separator never falls
  // between them. Either one may stand alone.
  if (!system.isEmpty()) details << system.join(QLatin1Char(' '));
  const QString app = devicesRecordText(device, "app_version").trimmed();
  if (!app.isEmpty()) details << QStringLiteral("v") + app;
  return details;
}

// The card's buttons, wrapped onto further lines only when one line is too narrow: it asks for
// the width of one line, which a left-aligned row would otherwise cut to one button's.
class DeviceCardActions : public QWidget {
 public:
  // The 8 given here is repeated as the gap in sizeHint(), and the margins are zero because
  // sizeHint() adds none. Change them together, or the requested width no longer fits one line.
  DeviceCardActions() : flow_(new FlowLayout(this, 8, 8)) { flow_->setContentsMargins(0, 0, 0, 0); }
  void add(QWidget* button) { flow_->addWidget(button); }
  // Sums the widths with a gap before each button but the first, and takes the tallest height.
  // Buttons of 100x32 and 140x36 give 100 + 8 + 140 = 248 by 36; no buttons give 0 by 0.
  QSize sizeHint() const override {
    int width = 0, height = 0;
    for (int i = 0; i < flow_->count(); ++i) {
      const QSize hint = flow_->itemAt(i)->sizeHint();
      width += (i ? 8 : 0) + hint.width();
      height = std::max(height, hint.height());
    }
    return {width, height};
  }

 private:
  FlowLayout* flow_;
};

AppButton* devicesButton(const QString& label, const QString& key, bool enabled) {
  auto* button = new AppButton(label, AppButtonVariant::Outline);
  button->setObjectName(key);
  button->setAccessibleName(label);
  button->setEnabled(enabled);
  return button;
}

// The approve page's choice of a watch group for the joining device: the watch group dialog.
QCoro::Task<std::optional<SpaceApproveGroup>> approveGroupPicker(
    QWidget* context, std::shared_ptr<SpaceModel> model, QString title, QString confirmLabel,
    QString suggestedName, QString details) {
  // Empty details are passed on as no details at all, not as a blank text.
  std::optional<QString> shownDetails;
  if (!details.isEmpty()) shownDetails = details;
  // The dialog gets a raw model pointer, so the shared pointer held by this coroutine keeps the
  // model alive while the dialog is open. The context widget is not touched again after the await.
  QCoro::Task<std::optional<WatchGroupChoice>> asking =
      showWatchGroupDialog(context, model.get(), title, confirmLabel, suggestedName, shownDetails);
  const std::optional<WatchGroupChoice> chosen = co_await std::move(asking);
  std::optional<SpaceApproveGroup> group;
  // A dialog closed without a choice leaves the result empty, which the caller must tell apart
  // from a chosen group.
  if (chosen) group = SpaceApproveGroup{chosen->id, chosen->name};
  co_return group;
}

}  // namespace

// What only this part file does with the page's state; nothing is kept per page.
struct AccountSyncPage::DevicesPart {
  static SettingsRow* deviceCard(AccountSyncPage& page, const OrderedJson& device);
  static QCoro::Task<void> revoke(QPointer<AccountSyncPage> page, QString deviceId);
  static QCoro::Task<void> editDeviceGroup(QPointer<AccountSyncPage> page, OrderedJson device);
  static void openApproval(AccountSyncPage& page);
};

// The default group is answered before the records are searched, so a name cached for it is not
// used. A matching record with an empty name does not end the search; only when no named match is
// left does the generic label apply.
QString AccountSyncPage::_groupName(const QString& groupId) const {
  if (groupId == kDevicesDefaultGroup) return defaultGroupLabel(this);
  for (const OrderedJson& group : sync().watchGroups()) {
    if (devicesRecordText(group, "watch_group_id") != groupId) continue;
    const QString name = devicesRecordText(group, "name");
    if (!name.isEmpty()) return name;
  }
  return accountSyncText(this, AccountSyncText::WatchGroup);
}

// Returns copies in the model's order. Revoked devices are included, so each caller decides
// whether to leave them out.
std::vector<OrderedJson> AccountSyncPage::_visibleDevices() const {
  std::vector<OrderedJson> out;
  const bool admin = sync().spaceAdmin();
  const QString self = sync().localDeviceId().value_or(QString());
  for (const OrderedJson& device : sync().devices())
    if (admin || devicesRecordText(device, "device_id") == self) out.push_back(device);
  return out;
}

QString AccountSyncPage::_devicesTitle() const {
  return group_ ? _groupName(*group_) : accountSyncText(this, AccountSyncText::DevicesPairing);
}

// Group ids come from several places: the default group (for an admin), this device's own group,
// the model's group records and the groups named by active devices. A group known only from a
// device record therefore still gets a row, while a revoked device brings none.
QList<QWidget*> AccountSyncPage::_groupsSection() {
  const bool admin = sync().spaceAdmin();
  // Without a sync engine this device counts as being in the default group, so the list has at
  // least one row.
  const QString own = sync().sync() ? sync().sync()->watchGroupId() : kDevicesDefaultGroup;
  const std::vector<OrderedJson> visible = _visibleDevices();
  QStringList ids;
  // The same id usually arrives from more than one source; dropping repeats here keeps one row per
  // group.
  auto add = [&ids](const QString& id) {
    if (!ids.contains(id)) ids << id;
  };
  if (admin) add(kDevicesDefaultGroup);
  add(own);
  for (const OrderedJson& group : sync().watchGroups()) {
    const QString id = devicesRecordText(group, "watch_group_id");
    if (!id.isEmpty() && (admin || id == own)) add(id);
  }
  for (const OrderedJson& device : visible)
    if (!devicesRevoked(device)) add(devicesGroupOf(device));
  // This device's group first, the others by their names.
  std::stable_sort(ids.begin(), ids.end(), [&](const QString& a, const QString& b) {
    // The own group must be tested before the names. When exactly one side is the own group it
    // wins; otherwise names decide, so comparing an id with itself gives false, as the sort
    // requires. With own group "b" and others named "Attic" and "Den", the order is "b", "Attic",
    // "Den". Groups with equal names, such as two unnamed ones, keep their collection order
    // because the sort is stable.
    if ((a == own) != (b == own)) return a == own;
    return _groupName(a) < _groupName(b);
  });

  QList<QWidget*> rows;
  for (const QString& id : ids) {
    // Counts only devices that _visibleDevices() lets through, so for a member this is not the
    // size of the whole group. A group without active devices shows 0.
    int active = 0;
    for (const OrderedJson& device : visible)
      if (!devicesRevoked(device) && devicesGroupOf(device) == id) ++active;
    auto* count = new AppText(QString::number(active), AppTextRole::Muted);
    count->setObjectName(QStringLiteral("space-group-count-") + id);
    SettingsRow::Options options;
    if (id == own) options.description = spaceDevicesText(this, SDT::ThisDevicesGroup);
    options.trailing = count;
    options.emphasised = id == own;
    options.chevron = true;
    // The handler can outlive the page's validity, so it holds a guarded pointer and tests it at
    // the tap. The id is captured by value because the loop variable is gone by then.
    QPointer<AccountSyncPage> self(this);
    options.onTap = [self, id] {
      if (self)
        detach(self->_open(SpaceSettingsSection::devices, std::nullopt, id),
               QStringLiteral("watch group devices"));
    };
    auto* row = new SettingsRow(_groupName(id), options);
    row->setObjectName(QStringLiteral("space-group-") + id);
    rows << row;
  }
  auto* intro = new AppText(spaceDevicesText(this, SDT::GroupsIntro), AppTextRole::Muted);
  intro->setObjectName(QStringLiteral("watch-group-intro"));
  intro->setWordWrap(true);
  return {intro, new SettingsSection(QString(), rows)};
}

// Without a group every visible device is listed. Revoked devices stay in the list with a mark,
// although _groupsSection() leaves them out of its counts, so a group counted as 1 can open a list
// of 2.
QList<QWidget*> AccountSyncPage::_devicesSection() {
  const QString self = sync().localDeviceId().value_or(QString());
  std::vector<OrderedJson> devices;
  for (const OrderedJson& device : _visibleDevices())
    if (!group_ || devicesGroupOf(device) == *group_) devices.push_back(device);
  // Moves this device to the front and keeps the model's order for the rest.
  std::stable_partition(devices.begin(), devices.end(), [&self](const OrderedJson& device) {
    return devicesRecordText(device, "device_id") == self;
  });

  QList<QWidget*> out;
  // Approving a new device needs both admin rights and a space session; with only one of them the
  // row is not built.
  if (sync().spaceAdmin() && sync().usesSpaceSession()) {
    SettingsRow::Options connect;
    connect.icon = kDevicesScanQrIcon;
    connect.chevron = true;
    QPointer<AccountSyncPage> page(this);
    connect.onTap = [page] {
      if (page) DevicesPart::openApproval(*page);
    };
    auto* row = new SettingsRow(spaceDevicesText(this, SDT::ConnectDevice), connect);
    row->setObjectName(QStringLiteral("space-approve-device"));
    out << new SettingsSection(QString(), {row});
  }
  QList<QWidget*> rows;
  for (const OrderedJson& device : devices) {
    const QString id = devicesRecordText(device, "device_id");
    QStringList parts;
    if (id == self) parts << spaceDevicesText(this, SDT::ThisDevice);
    parts << _groupName(devicesGroupOf(device));
    if (devicesRevoked(device)) parts << spaceDevicesText(this, SDT::Revoked);
    SettingsRow::Options options;
    options.description = parts.join(kDevicesSeparator);
    options.emphasised = id == self;
    options.chevron = true;
    QPointer<AccountSyncPage> page(this);
    // Only the id is handed on. The opened page looks the record up again on each build, so it
    // shows the model's current data and not a copy from this list.
    options.onTap = [page, id] {
      if (page)
        detach(page->_open(SpaceSettingsSection::device, id), QStringLiteral("device card"));
    };
    auto* row = new SettingsRow(devicesRecordText(device, "name"), options);
    row->setObjectName(QStringLiteral("sync-device-") + id);
    rows << row;
  }
  // The placeholder depends on the device rows alone; the connect row above may still be present.
  if (rows.isEmpty()) {
    auto* none = new SettingsRow(accountSyncText(this, AccountSyncText::NoRecords));
    none->setObjectName(QStringLiteral("space-no-records"));
    rows << none;
  }
  out << new SettingsSection(QString(), rows);
  return out;
}

// When no device was given, or its record is no longer in the model, the section is built without
// a card.
QList<QWidget*> AccountSyncPage::_deviceSection() {
  QList<QWidget*> cards;
  for (const OrderedJson& device : sync().devices())
    if (device_ && devicesRecordText(device, "device_id") == *device_)
      cards << DevicesPart::deviceCard(*this, device);
  return {new SettingsSection(QString(), cards)};
}

// Three cases decide the trailing part: a revoked device gets a mark and no buttons, an admin or
// the device itself gets buttons, and others get nothing. Moving is offered to admins only, while
// a member can still revoke its own device.
SettingsRow* AccountSyncPage::DevicesPart::deviceCard(AccountSyncPage& page,
                                                      const OrderedJson& device) {
  const QString id = devicesRecordText(device, "device_id");
  const bool own = id == page.sync().localDeviceId().value_or(QString());
  const bool admin = page.sync().spaceAdmin();
  const bool revoked = devicesRevoked(device);
  QStringList parts;
  if (own) parts << spaceDevicesText(&page, SDT::ThisDevice);
  const QString role = devicesRecordText(device, "role");
  // A role other than these two is left off the card, so _roleLabel() is not asked for unknown
  // values here.
  if (role == QLatin1String("admin") || role == QLatin1String("member"))
    parts << page._roleLabel(role);
  if (!revoked) {
    // As in the lists: an unknown group reads "Watch group", not the field label "Group name".
    parts << page._groupName(devicesGroupOf(device));
  }
  parts << _deviceDetails(device);

  SettingsRow::Options options;
  options.description = parts.join(kDevicesSeparator);
  options.emphasised = own;
  if (revoked) {
    auto* mark = new AppText(spaceDevicesText(&page, SDT::Revoked), AppTextRole::Muted);
    mark->setObjectName(QStringLiteral("sync-device-revoked"));
    options.trailing = mark;
  } else if (admin || own) {
    auto* actions = new DeviceCardActions;
    actions->setObjectName(QStringLiteral("sync-device-actions"));
    QPointer<AccountSyncPage> self(&page);
    if (admin) {
      // The enabled state is read once, when the card is built. A change of _busy or
      // _changingGroup reaches the button only through a rebuild.
      auto* move = devicesButton(accountSyncText(&page, AccountSyncText::WatchGroup),
                                 QStringLiteral("watch-group-device-") + id,
                                 !page._busy && !page._changingGroup);
      // Started directly and not through runLater(), because editDeviceGroup() calls _run() itself
      // and the runner refuses a second action while busy. The device record is captured as a
      // copy, since the reference passed in need not last until the click.
      QObject::connect(move, &QAbstractButton::clicked, move, [self, device] {
        if (self) detach(editDeviceGroup(self, device), QStringLiteral("watch group move"));
      });
      actions->add(move);
    }
    auto* revoke = devicesButton(spaceDevicesText(&page, SDT::RevokeAccess),
                                 QStringLiteral("sync-device-revoke-") + id, !page._busy);
    QObject::connect(revoke, &QAbstractButton::clicked, revoke, [self, id] {
      // Here the whole flow, confirmation included, is one action of the runner, so the page
      // counts as busy while the question is open.
      if (self) self->runLater([self, id] { return DevicesPart::revoke(self, id); });
    });
    actions->add(revoke);
    options.trailing = actions;
    options.stacked = true;
  }
  auto* card = new SettingsRow(devicesRecordText(device, "name"), options);
  card->setObjectName(QStringLiteral("sync-device-") + id);
  return card;
}

// Catches nothing itself: a failure of the dialog or of the revocation passes to the runner, which
// shows its code on the page.
QCoro::Task<void> AccountSyncPage::DevicesPart::revoke(QPointer<AccountSyncPage> page,
                                                       QString deviceId) {
  if (!page) co_return;
  // Taken before the first await, so the model survives even if the page closes while the question
  // or the request is pending.
  const std::shared_ptr<SpaceModel> space = page->space();
  const QString title = spaceDevicesText(page, SDT::RevokeAccess);
  QCoro::Task<bool> asking =
      showSettingsConfirm(page, accountSyncText(page, AccountSyncText::Cancel), title,
                          spaceDevicesText(page, SDT::RevokeMessage), title);
  const bool confirmed = co_await std::move(asking);
  // Cancelling ends the action normally, without an error. If the page is gone by the time of the
  // answer, nothing is revoked.
  if (!confirmed || !page) co_return;
  QCoro::Task<void> revoking = space->revokeDevice(deviceId);
  co_await std::move(revoking);
}

// Asks for the new group first and uses the runner only for the change itself. _changingGroup
// covers the whole span, because _busy stays false while the dialog is open.
QCoro::Task<void> AccountSyncPage::DevicesPart::editDeviceGroup(QPointer<AccountSyncPage> page,
                                                                OrderedJson device) {
  // The flag is checked here as well as on the button, since a second click can arrive before the
  // scheduled rebuild has disabled it.
  if (!page || page->_busy || page->_changingGroup) co_return;
  const std::shared_ptr<SpaceModel> space = page->space();
  // Remembered to be compared after the dialog: if the account changed meanwhile, the choice is
  // dropped, as the device id was read under the earlier account.
  const std::optional<QString> account = space->accountId();
  page->_changingGroup = true;
  page->scheduleRebuild();
  const QString deviceId = devicesRecordText(device, "device_id");
  std::optional<WatchGroupChoice> choice;
  std::exception_ptr failure;
  QCoro::Task<std::optional<WatchGroupChoice>> asking =
      showWatchGroupDialog(page, space.get(), accountSyncText(page, AccountSyncText::WatchGroup),
                           spaceDevicesText(page, SDT::Save), devicesRecordText(device, "name"),
                           std::nullopt, devicesGroupOf(device));
  // The exception is stored so that control still reaches the reset of _changingGroup below.
  // Leaving early here would keep the move button disabled and make later calls return at the
  // first check.
  try {
    choice = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  // The page can disappear during an await, so it is tested again after each one before any of its
  // members is used.
  if (!page || !page->mounted_) co_return;
  if (failure) {
    // The dialog ran outside the runner, so its failure has to be turned into the page's error
    // code here. Failures of the move are handled by _run().
    page->_error = SpaceModel::failureCode(failure);
  } else if (choice && space->accountId() == account) {
    const WatchGroupChoice chosen = *choice;
    // The action captures the model and values but no page, so the request does not depend on the
    // page staying open.
    std::function<QCoro::Task<void>()> move = [space, deviceId, chosen] {
      return space->setDeviceWatchGroup(deviceId, chosen.id, chosen.name);
    };
    QCoro::Task<void> moving = page->_run(std::move(move));
    co_await std::move(moving);
    if (!page || !page->mounted_) co_return;
  }
  // Reached after a move, a cancelled dialog, a changed account or a failure alike. The flag must
  // be cleared before the rebuild, which reads it to enable the button and also brings up a stored
  // error.
  page->_changingGroup = false;
  page->scheduleRebuild();
}

// The picker is passed as a callback, so the approval flow can ask for a group through the same
// dialog that moves existing devices. The flow runs detached and this call returns without waiting
// for it.
void AccountSyncPage::DevicesPart::openApproval(AccountSyncPage& page) {
  SpaceGroupPicker pick = approveGroupPicker;
  detach(openSpaceApprove(&page, page.space(), std::move(pick)), QStringLiteral("device approval"));
}

}  // namespace cdl
