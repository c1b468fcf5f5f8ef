/*
 * Builds the device's self-description in two steps: raw facts are read from Qt, then cleaned into
 * a descriptor that can be written as JSON. Keeping the cleaning apart from the system reads lets
 * it run on made-up facts. The process shares one cached descriptor, which the registration
 * provider serves.
 */
#include "data/sync/device_descriptor.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace cdl {

namespace {

// Trimmed, empty as unknown, at most `limit` UTF-16 code units without splitting a pair.
std::optional<QString> cleanedDeviceText(const std::optional<QString>& text, int limit) {
  if (!text) return std::nullopt;
  QString value = text->trimmed();
  if (value.isEmpty()) return std::nullopt;
  if (value.size() > limit) {
    // The last unit kept is at limit - 1. With limit 100 and 99 letters before an emoji, that unit
    // is the emoji's high half, so the cut moves to 99.
    int cut = limit;
    if (value.at(cut - 1).isHighSurrogate()) --cut;
    value.truncate(cut);
  }
  return value;
}

std::optional<QString> knownText(const QString& text) {
  if (text.trimmed().isEmpty()) return std::nullopt;
  return text;
}

QCoro::Task<Json> currentDeviceRegistration() {
  Json fields = DeviceDescriptor::current().registration();
  co_return fields;
}

}  // namespace

OrderedJson DeviceDescriptor::registration() const {
  OrderedJson map = OrderedJson::object();
  map["name"] = toStd(name);
  map["platform"] = toStd(platform);
  if (model) map["model"] = toStd(*model);
  if (osVersion) map["os_version"] = toStd(*osVersion);
  if (appVersion) map["app_version"] = toStd(*appVersion);
  return map;
}

DeviceDescriptor DeviceDescriptor::fromFacts(const DeviceFacts& facts) {
  DeviceDescriptor descriptor;
  descriptor.platform = facts.platform;
  descriptor.model = cleanedDeviceText(facts.computerName, 100);
  // The fallback goes into the name only; the model stays unknown.
  descriptor.name = descriptor.model.value_or(QStringLiteral("Cinderlux ") + facts.platform);
  QStringList os;
  // Blank parts are skipped so the join adds no stray space: " " and "23H2" give "23H2". With
  // neither part the join is empty and the OS version becomes unknown.
  for (const std::optional<QString>& part : {facts.productName, facts.displayVersion})
    if (part && !part->trimmed().isEmpty()) os << part->trimmed();
  descriptor.osVersion = cleanedDeviceText(os.join(QLatin1Char(' ')), 60);
  descriptor.appVersion = cleanedDeviceText(facts.appVersion, 40);
  return descriptor;
}

QString DeviceDescriptor::systemPlatform() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return QSysInfo::kernelType();
#endif
}

DeviceFacts DeviceDescriptor::systemFacts() {
  DeviceFacts facts;
  facts.platform = systemPlatform();
  facts.computerName = knownText(QSysInfo::machineHostName());
  facts.productName = knownText(QSysInfo::prettyProductName());
  // The pretty name usually holds the version already ("Debian GNU/Linux 12 (bookworm)").
  const QString version = QSysInfo::productVersion();
  if (version != QLatin1String("unknown") &&
      (!facts.productName || !facts.productName->contains(version)))
    facts.displayVersion = knownText(version);
  if (QCoreApplication::instance())
    facts.appVersion = knownText(QCoreApplication::applicationVersion());
  return facts;
}

const DeviceDescriptor& DeviceDescriptor::current() {
  // The first call fixes the result for the whole process, so the application object and its
  // version must be set before it.
  static const DeviceDescriptor descriptor = fromFacts(systemFacts());
  return descriptor;
}

std::function<QCoro::Task<Json>()> DeviceDescriptor::provider() {
  return currentDeviceRegistration;
}

}  // namespace cdl
