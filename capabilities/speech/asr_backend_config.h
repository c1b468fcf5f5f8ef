#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace cdl {

// One speech-recognition backend as the rest of the system sees it: immutable, no token.
struct AsrBackendConfig {
  QString id;
  QString kind;      // "embedded", "http" or "platform"
  QString protocol;  // "cinderlux" or "openai"
  QString name;
  std::optional<QString> url;
  QString modelId;
  QString language = QStringLiteral("auto");
  bool allowInsecureHttp = false;
  std::optional<QDateTime> uploadConsentAt;

  // The URL's host, empty without a URL.
  QString host() const { return url ? QUrl(*url).host() : QString(); }
  // Recognition sends the audio off the device.
  bool uploads() const {
    return kind == QLatin1String("http") || kind == QLatin1String("platform");
  }
  AsrBackendConfig copyWith(const QString& model) const {
    AsrBackendConfig copy = *this;
    copy.modelId = model;
    return copy;
  }
  bool operator==(const AsrBackendConfig&) const = default;
};

// Yields a backend's bearer token (none when it has none); read afresh for every request.
using AsrTokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;

}  // namespace cdl
