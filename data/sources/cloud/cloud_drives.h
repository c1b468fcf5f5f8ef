#pragma once

#include <QRegularExpression>

#include "data/sources/cloud/cloud_file_source.h"

namespace cdl::sources {

// A personal OneDrive. Item ids are identities of (drive id, item id).
class OneDriveSource : public CloudFileSource {
 public:
  using CloudFileSource::CloudFileSource;

  // The account's drive id, once the first lookup has checked the account.
  QCoro::Task<QString> driveId();
  // The compact JSON array of the two texts, UTF-8, base64url without padding.
  static QString identity(const QString& driveId, const QString& itemId);
  // The item id of an identity of this drive; anything else is permissionDenied.
  QString itemOf(const QString& identityText) const;
  QString itemPath(const QString& identityText) const;

 protected:
  QCoro::Task<CloudFile> root() override;
  QCoro::Task<CloudFile> metadata(QString id) override;
  QCoro::Task<CloudPage> children(QString folderId, std::optional<QString> cursor) override;
  QCoro::Task<QUrl> download(QString id) override;

 private:
  QCoro::Task<void> initialize();
  QUrl address(const QString& encodedPath) const;
  CloudFile map(const Json& item) const;

  std::optional<QString> driveId_;
  std::optional<CloudFile> root_;
};

// Dropbox. Item ids begin with "id:"; the empty id is the whole drive.
class DropboxSource : public CloudFileSource {
 public:
  using CloudFileSource::CloudFileSource;

  QCoro::Task<Json> rpc(QString endpoint, Json body);

 protected:
  QCoro::Task<CloudFile> root() override;
  QCoro::Task<CloudFile> metadata(QString id) override;
  QCoro::Task<CloudPage> children(QString folderId, std::optional<QString> cursor) override;
  QCoro::Task<QUrl> download(QString id) override;
  void checkPrefix(const QString& id) const override;
};

// Baidu Netdisk. Item ids are fs_ids in decimal; items are confined by path.
class BaiduSource : public CloudFileSource {
 public:
  using CloudFileSource::CloudFileSource;

  QCoro::Task<CloudFile> checked(std::optional<QString> id) override;
  QCoro::Task<std::unique_ptr<CloudContent>> content(QByteArray method, QString id,
                                                     std::optional<QByteArray> range = std::nullopt,
                                                     QPointer<QThread> relayOn = {}) override;
  QCoro::Task<std::optional<ResourceRef>> parent(ResourceRef ref, CallContext context) override;
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override;

  // One xpan call; the access token rides in the query and never reaches a log or an error.
  QCoro::Task<Json> call(QString method, QList<QPair<QString, QString>> parameters);
  QCoro::Task<CloudPage> list(QString path, std::optional<QString> cursor);
  // https, port 443, no user information, on one of the download domains.
  static bool trusted(const QUrl& address);
  static void validateId(const QString& id);

 protected:
  QCoro::Task<CloudFile> root() override;
  QCoro::Task<CloudFile> metadata(QString id) override;
  QCoro::Task<CloudPage> children(QString folderId, std::optional<QString> cursor) override;
  QCoro::Task<QUrl> download(QString id) override;

 private:
  QCoro::Task<Json> meta(QString id, bool link);
};

}  // namespace cdl::sources
