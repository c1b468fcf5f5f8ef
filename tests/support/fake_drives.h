#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

#include "tests/support/fake_https_server.h"

namespace cdl::test {

// One item of a fake drive.
struct FakeItem {
  QString name;
  bool folder = false;
  QString parent;  // "" at the top of the drive
  QByteArray data;
  bool remote = false;   // OneDrive: a shared item of another drive
  bool deleted = false;  // OneDrive: a deleted item
};

// The three drive services' wire formats over one tree of items (id → item). Each answers the
// requests of its routes and gives nullopt for others. The access token must be one of `tokens`.
struct FakeDrives {
  QMap<QString, FakeItem> items;
  QStringList tokens{QStringLiteral("a1"), QStringLiteral("a2")};
  int pageSize = 200;
  // OneDrive: empty pages served (each with a next link) before the first real one.
  int emptyPages = 0;
  QString driveType = QStringLiteral("personal");
  // Baidu's dlink of an item (default: on this host, under /dl/baidu/).
  std::function<QByteArray(const QString& id)> baiduLink;
  // OneDrive's and Dropbox's download address of an item (default: on this host, under /dl/).
  std::function<QByteArray(const QString& id)> downloadLink;

  std::optional<FakeResponse> oneDrive(const FakeRequest& request);
  std::optional<FakeResponse> dropbox(const FakeRequest& request);
  std::optional<FakeResponse> baidu(const FakeRequest& request);
  // Any of the three, then the download routes.
  FakeResponse answer(const FakeRequest& request);

  QString pathOf(const QString& id) const;
  QList<QString> childrenOf(const QString& parent) const;
  // Adds count files "f000…" (small) under parent.
  void addFiles(const QString& parent, int count);
};

}  // namespace cdl::test
