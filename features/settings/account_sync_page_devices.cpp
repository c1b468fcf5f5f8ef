// Watch groups and devices of the sharing and sync page. Placeholders until these sections are
// built: the lists show "No shared records yet."; the names and counts the home list reads are
// already the real ones.
#include "capabilities/space/space_model.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page.h"
#include "l10n/account_sync_texts.h"
#include "ui/components/app_text.h"

namespace cdl {

struct AccountSyncPage::DevicesPart {};

namespace {

QWidget* devicesPlaceholder(const QWidget* context) {
  auto* text =
      new AppText(accountSyncText(context, AccountSyncText::NoRecords), AppTextRole::Muted);
  text->setObjectName(QStringLiteral("space-no-records"));
  return text;
}

QString devicesRecordText(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

}  // namespace

QList<QWidget*> AccountSyncPage::_groupsSection() { return {devicesPlaceholder(this)}; }

QList<QWidget*> AccountSyncPage::_devicesSection() { return {devicesPlaceholder(this)}; }

QList<QWidget*> AccountSyncPage::_deviceSection() { return {devicesPlaceholder(this)}; }

QString AccountSyncPage::_groupName(const QString& groupId) const {
  if (groupId == QLatin1String("default"))
    return accountSyncText(this, AccountSyncText::DefaultWatchGroup);
  for (const OrderedJson& group : sync().watchGroups()) {
    if (devicesRecordText(group, "watch_group_id") != groupId) continue;
    const QString name = devicesRecordText(group, "name");
    if (!name.isEmpty()) return name;
  }
  return accountSyncText(this, AccountSyncText::WatchGroup);
}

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

}  // namespace cdl
