#include "data/remote_access/remote_config.h"

#include "core/util/format_error.h"
#include "data/remote_access/remote_texts.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <set>

namespace cdl {

namespace remote_mode {

QString name(RemoteConnectionMode mode) {
  switch (mode) {
    case RemoteConnectionMode::automatic:
      return QStringLiteral("automatic");
    case RemoteConnectionMode::localOnly:
      return QStringLiteral("localOnly");
    case RemoteConnectionMode::remoteOnly:
      return QStringLiteral("remoteOnly");
  }
  return {};
}

std::optional<RemoteConnectionMode> fromName(const QString& name) {
  for (auto mode : {RemoteConnectionMode::automatic, RemoteConnectionMode::localOnly,
                    RemoteConnectionMode::remoteOnly})
    if (remote_mode::name(mode) == name) return mode;
  return std::nullopt;
}

}  // namespace remote_mode

namespace {

[[noreturn]] void fail(RemoteText text) { throw FormatError(remoteText(text)); }

std::optional<QString> optionalRouteText(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(RemoteText::MalformedRemote);
  return QString::fromStdString(it->get<std::string>());
}

void validateLocal(RemoteConnectionMode mode, const std::optional<QString>& address,
                   const std::optional<QString>& pin) {
  if (mode == RemoteConnectionMode::remoteOnly) return;
  if (!address) fail(RemoteText::LanNeedsHttps);
  QUrl url = RemoteAccessConfig::endpoint(*address);
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  if (url.scheme() != QLatin1String("https") || !hex.match(pin.value_or(QString())).hasMatch())
    fail(RemoteText::LanNeedsHttps);
}

}  // namespace

SourceRemote SourceRemote::fromJson(const Json& json) {
  if (!json.is_object()) fail(RemoteText::MalformedRemote);
  static const std::set<std::string> known = {"proxy",        "accountId",     "connectorId",
                                              "serviceName",  "managedLocal",  "mode",
                                              "localAddress", "localTlsSha256"};
  for (auto it = json.begin(); it != json.end(); ++it)
    if (!known.count(it.key())) fail(RemoteText::UnknownField);
  SourceRemote remote;
  auto proxy = json.find("proxy");
  if (proxy == json.end() || !proxy->is_string()) fail(RemoteText::MalformedRemote);
  remote.proxy = QString::fromStdString(proxy->get<std::string>());
  remote.accountId = optionalRouteText(json, "accountId");
  remote.connectorId = optionalRouteText(json, "connectorId");
  remote.serviceName = optionalRouteText(json, "serviceName");
  remote.localAddress = optionalRouteText(json, "localAddress");
  remote.localTlsSha256 = optionalRouteText(json, "localTlsSha256");
  auto managed = json.find("managedLocal");
  remote.managedLocal = managed != json.end() && managed->is_boolean() && managed->get<bool>();
  if (auto mode = optionalRouteText(json, "mode")) {
    auto parsed = remote_mode::fromName(*mode);
    if (!parsed) fail(RemoteText::MalformedRemote);
    remote.mode = *parsed;
  }
  remote.validate();
  return remote;
}

OrderedJson SourceRemote::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["proxy"] = proxy.toStdString();
  if (accountId) json["accountId"] = accountId->toStdString();
  if (connectorId) json["connectorId"] = connectorId->toStdString();
  if (serviceName) json["serviceName"] = serviceName->toStdString();
  if (managedLocal) json["managedLocal"] = true;
  json["mode"] = remote_mode::name(mode).toStdString();
  if (localAddress && !localAddress->isEmpty()) json["localAddress"] = localAddress->toStdString();
  if (localTlsSha256 && !localTlsSha256->isEmpty())
    json["localTlsSha256"] = localTlsSha256->toStdString();
  return json;
}

void SourceRemote::validate() const {
  bool bothAbsent = !accountId && !connectorId;
  bool bothSet = accountId && connectorId && !accountId->isEmpty() && !connectorId->isEmpty();
  if (!bothAbsent && !bothSet) fail(RemoteText::InvalidOwner);
  if (proxy.trimmed().isEmpty()) fail(RemoteText::ChooseProxy);
  validateLocal(mode, localAddress, localTlsSha256);
}

RemoteAccessConfig RemoteAccessConfig::forPlaybackSession() const {
  RemoteAccessConfig copy = *this;
  if (copy.managedSession) {
    const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
    copy.managedSession->insert(
        QStringLiteral("playbackKey"),
        QStringLiteral("%1_%2").arg(micros).arg(QRandomGenerator::system()->generate()));
  }
  return copy;
}

QUrl RemoteAccessConfig::endpoint(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  bool ok = url.isValid() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
             scheme == QLatin1String("smb") || scheme == QLatin1String("sftp")) &&
            !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
            !url.hasFragment();
  if (ok) {
    int port = url.port();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
      int effective = port >= 0 ? port : (scheme == QLatin1String("https") ? 443 : 80);
      ok = effective >= 1;
    }
    ok = ok && port <= 65535;
  }
  if (ok) {
    const auto segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    for (const auto& segment : segments)
      if (segment == QLatin1String(".") || segment == QLatin1String("..") ||
          segment.contains(QLatin1Char('\\')))
        ok = false;
  }
  if (!ok) fail(RemoteText::InvalidEndpoint);
  return url;
}

void RemoteAccessConfig::validate() const {
  if (outbound.is_object() && outbound.contains("uuid")) fail(RemoteText::UuidOnlyInCredential);
  // The relay outbound's shape is checked by the pairing code that builds it.
  auto uuid = credential.is_object() ? credential.find("uuid") : credential.end();
  if (proxy.trimmed().isEmpty() || uuid == credential.end() || !uuid->is_string() ||
      remotePort < 1 || remotePort > 65535)
    fail(RemoteText::InvalidRoute);
  validateLocal(mode, localAddress, localTlsSha256);
}

OrderedJson RemoteAccessConfig::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["proxy"] = proxy.toStdString();
  json["remotePort"] = remotePort;
  json["credential"] = credential;
  json["outbound"] = outbound;
  if (managedSession) {
    OrderedJson session = OrderedJson::object();
    for (auto it = managedSession->begin(); it != managedSession->end(); ++it)
      session[it.key().toStdString()] = it.value().toStdString();
    json["managedSession"] = session;
  }
  if (!remoteReady) json["remoteReady"] = false;
  json["mode"] = remote_mode::name(mode).toStdString();
  if (localAddress && !localAddress->isEmpty()) json["localAddress"] = localAddress->toStdString();
  if (localTlsSha256 && !localTlsSha256->isEmpty())
    json["localTlsSha256"] = localTlsSha256->toStdString();
  return json;
}

}  // namespace cdl
