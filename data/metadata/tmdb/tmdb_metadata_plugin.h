#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "core/capabilities/metadata_registry.h"
#include "data/metadata/tmdb/tmdb_transport.h"

namespace cdl {

struct TmdbProviderOptions {
  // The one host image addresses may name.
  QString imageHost = QString::fromLatin1(kTmdbImageHostName);
  // Milliseconds since the epoch, for the search cache; the system clock unless a test sets it.
  std::function<qint64()> nowMs;
};

// The TMDB metadata provider: searches, details, seasons and episodes, and alternative titles,
// mapped to metadata records. Built with a transport's get and close; searches are cached for
// two minutes (15 s when empty), alternative titles for the provider's life.
class TmdbMetadataPlugin : public MetadataCapability {
 public:
  TmdbMetadataPlugin(TmdbGet get, TmdbClose close, TmdbProviderOptions options = {});
  ~TmdbMetadataPlugin() override;

  std::set<MetadataAction> actions() const override;
  QCoro::Task<MetadataResult> lookup(MetadataRequest request, CallContext context) override;
  // Closes the transport; lookups afterwards fail with "cancelled".
  QCoro::Task<void> dispose() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl
