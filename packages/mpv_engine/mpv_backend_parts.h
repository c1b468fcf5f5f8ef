#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "packages/mpv_engine/mpv_client.h"

namespace cdl::media {

// What the backend's state and open steps and its transport and track calls both use.
inline double toDouble(const QVariant& v, double fallback = 0) {
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok ? d : fallback;
}

inline const QString kMpvMkvPrerollSeconds = QStringLiteral("1");

inline QVariantList cmdArgs(const QString& a, const QString& b = QString(),
                            const QString& c = QString(), const QString& d = QString(),
                            const QString& e = QString()) {
  QVariantList out;
  out << a;
  if (!b.isNull()) out << b;
  if (!c.isNull()) out << c;
  if (!d.isNull()) out << d;
  if (!e.isNull()) out << e;
  return out;
}

// A restart announced ahead of the steps before its command: released once the command is sent,
// or when the steps end without it.
class AnnouncedRestart {
 public:
  explicit AnnouncedRestart(MpvClient* client) : client_(client) { client->announceRestart(); }
  AnnouncedRestart(const AnnouncedRestart&) = delete;
  AnnouncedRestart& operator=(const AnnouncedRestart&) = delete;
  ~AnnouncedRestart() { release(); }
  void release() {
    if (MpvClient* client = client_.data()) {
      client_.clear();
      client->releaseRestart();
    }
  }

 private:
  QPointer<MpvClient> client_;
};

}  // namespace cdl::media
