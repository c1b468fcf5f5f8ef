#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"

namespace cdl {

// Interfaces that source plugins implement; called only through the source manager. Every
// operation fails only with PluginException.

class SourceCapability {
 public:
  virtual ~SourceCapability() = default;
  virtual QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) = 0;
  virtual QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                               CallContext context) = 0;
  // Frees the instance's connections.
  virtual QCoro::Task<void> dispose() = 0;
};

// Sources whose folders list at a cost that is mostly the call's own: the first pages of several
// folders in one call, as a scan lists the next folders ahead of its walk.
class SourceListAheadCapability {
 public:
  virtual ~SourceListAheadCapability() = default;
  // The page browse() would give for each request, in order; nothing for a request whose listing
  // failed (browse() of it then tells why).
  virtual QCoro::Task<QList<std::optional<BrowseResult>>> browseAhead(QList<BrowseRequest> requests,
                                                                      CallContext context) = 0;
};

class SourceAttachmentCapability {
 public:
  virtual ~SourceAttachmentCapability() = default;
  // The bytes of a small side file (NFO, poster); larger than maxBytes fails with "quotaExceeded".
  virtual QCoro::Task<QByteArray> readAttachment(ResourceRef ref, CallContext context,
                                                 qint64 maxBytes) = 0;
};

class SourceWriteCapability {
 public:
  virtual ~SourceWriteCapability() = default;
  // Copies a local file into a new file next to `parent`; gives the written file's entry.
  virtual QCoro::Task<SourceEntry> writeNewFile(
      ResourceRef parent, QString fileName, QString localFile, CallContext context,
      std::optional<QString> folder = std::nullopt,
      std::shared_ptr<SourceWriteCancellation> cancellation = nullptr) = 0;
  // Writes `length` bytes of `stream` into a new file; gives the written file's entry.
  virtual QCoro::Task<SourceEntry> writeNewStream(
      std::shared_ptr<SourceByteStream> stream, qint64 length, QString fileName,
      CallContext context, std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
      std::optional<QString> folder = std::nullopt) = 0;
};

class SearchCapability {
 public:
  virtual ~SearchCapability() = default;
  virtual QCoro::Task<BrowseResult> search(QString query, BrowseRequest request,
                                           CallContext context) = 0;
};

class SourceHierarchyCapability {
 public:
  virtual ~SourceHierarchyCapability() = default;
  // The parent's reference, or nullopt at the root.
  virtual QCoro::Task<std::optional<ResourceRef>> parent(ResourceRef ref, CallContext context) = 0;
};

}  // namespace cdl
