#pragma once

#include <QString>
#include <QStringList>

namespace cdl::sources {

// What the file sources read of an instance's configuration. A plain value, copied to worker threads.
struct FileSourceConfig {
  enum class Kind { Local, Smb, Other };
  QString id;
  Kind kind = Kind::Local;
  QString address;
  QString username;
  QString domain;
  QStringList allowedPaths{QString()};
  int requestTimeoutSeconds = 30;
  bool hasRemoteRoute = false;
  QString rootPath;  // remote kinds: "/"-separated root of the address

  // Whether a root-relative "/"-separated path lies inside the access scopes; a folder above a scope
  // stays reachable so the user can walk down to it.
  bool allows(const QString& relative, bool directory) const;
};

}  // namespace cdl::sources
