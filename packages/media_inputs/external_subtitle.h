#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

namespace cdl::media {

// The text of UTF-16 code units; a last odd byte is ignored, lone surrogates stay.
QString decodeUtf16(const QByteArray& bytes, bool bigEndian);

// Decides what the player should load for an external subtitle: a UTF-16 or GBK text subtitle
// becomes a UTF-8 copy and TTML/DFXP a WebVTT copy, each in a fresh private directory
// "cdl-sub-utf8-…" (its path in *createdDir, for the caller to delete). Anything else, and every
// failure, gives back `uri` unchanged. Blocking; see normalizeExternalSubtitle.
QUrl normalizeExternalSubtitleSync(const QUrl& uri, QString* createdDir);
// The same off the UI thread. Never throws.
QCoro::Task<QUrl> normalizeExternalSubtitle(QUrl uri, QString* createdDir);

}  // namespace cdl::media
