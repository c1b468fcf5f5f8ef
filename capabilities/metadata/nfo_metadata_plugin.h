#pragma once

#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_registry.h"
#include "core/capabilities/metadata_types.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace cdl {

class SourceManager;

// Turns one NFO sidecar file (movie.nfo, tvshow.nfo, season.nfo, an episode's .nfo) into a
// metadata record. Sidecars come from shares the user does not control: document type and
// entity declarations are refused before any XML parsing, and size, tag count, nesting, value
// lengths and list lengths are bounded. Keeps no state between calls; main thread.
class NfoMetadataPlugin : public MetadataCapability {
 public:
  // Reads a small attachment file of a source (SourceManager::readAttachment).
  using AttachmentReader = std::function<QCoro::Task<QByteArray>(ResourceRef ref, qint64 maxBytes)>;

  static constexpr qint64 kMaxNfoBytes = 1048576;

  explicit NfoMetadataPlugin(AttachmentReader readAttachment);
  // Reads through the manager, which must outlive the provider's calls.
  static std::shared_ptr<NfoMetadataPlugin> forSourceManager(SourceManager* manager);

  // {details}, the only action answered.
  std::set<MetadataAction> actions() const override;
  // Answers `details` with an attachment reference: the one parsed record as the only child.
  // Anything else fails invalidInput; errors of the read itself reach the caller unchanged.
  QCoro::Task<MetadataResult> lookup(MetadataRequest request, CallContext context) override;
  QCoro::Task<void> dispose() override;

  // The record of an NFO file's bytes; `nfo` is where the file lies. Throws PluginException
  // (quotaExceeded or invalidMetadata, never retryable).
  static MetadataRecord parse(const QByteArray& bytes, const ResourceRef& nfo);
  // An image path of the NFO, resolved beside or below the NFO on the same source; none for
  // anything that could leave that folder or is no image.
  static std::optional<ResourceRef> relativeAttachment(const ResourceRef& nfo, const QString& path);

 private:
  AttachmentReader readAttachment_;
};

}  // namespace cdl
