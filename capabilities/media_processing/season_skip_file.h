#pragma once

#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <stdexcept>

namespace cdl {

inline void writeSkipFile(const QString& path, const QByteArray& text) {
  // Written beside the file and renamed over it: readers see the old or the new file whole.
  const QString part = path + QStringLiteral(".part");
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(("Cannot write " + part).toStdString());
  if (out.write(text) != text.size() || !out.flush() || ::fsync(out.handle()) != 0) {
    out.close();
    QFile::remove(part);
    throw std::runtime_error(("Cannot write " + part).toStdString());
  }
  out.close();
  if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(part);
    throw std::runtime_error(("Cannot replace " + path).toStdString());
  }
}

}  // namespace cdl
