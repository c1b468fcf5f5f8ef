#pragma once

// The tree of files the scan and start-up benchmarks scan.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>

namespace cdl::bench {

inline constexpr int kScanTreeFilesPerFolder = 100;

// `files` files in folders of 100, two levels deep, as a series library would be.
inline void makeScanTree(const QString& root, int files) {
  const int folders = (files + kScanTreeFilesPerFolder - 1) / kScanTreeFilesPerFolder;
  for (int folder = 0; folder < folders; ++folder) {
    const QString path = QStringLiteral("%1/Show %2/Season %3")
                             .arg(root)
                             .arg(folder / 10, 4, 10, QLatin1Char('0'))
                             .arg(folder % 10);
    QDir().mkpath(path);
    const QByteArray base = QFile::encodeName(path);
    for (int file = 0;
         file < kScanTreeFilesPerFolder && folder * kScanTreeFilesPerFolder + file < files;
         ++file) {
      char name[64];
      std::snprintf(name, sizeof name, "/Episode %03d.mkv", file);
      const int fd = ::open((base + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        // Sizes that differ, so the size column is really written.
        if (file % 3 != 0) (void)::ftruncate(fd, file + 1);
        ::close(fd);
      }
    }
  }
}

}  // namespace cdl::bench
