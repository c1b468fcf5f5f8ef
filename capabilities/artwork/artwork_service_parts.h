#pragma once

#include <QFuture>
#include <QPromise>
#include <exception>
#include <functional>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/artwork/artwork_texts.h"
#include "core/capabilities/plugin_exception.h"

// What the artwork service's files share: a load's job and the errors they raise.
namespace cdl {

struct ArtworkService::Job {
  QString key;
  ArtworkDescriptor descriptor;
  QPromise<QString> promise;
  QFuture<QString> future;
  bool completed = false;
  int leases = 0;
  bool pinned = false;
  bool cancelled = false;
  // Cuts the request in flight, when there is one.
  std::function<void()> abortRequest;
  // The download and its converted copy, removed when the load ends.
  QString temporary;

  void abort() {
    if (!abortRequest) return;
    auto cut = std::move(abortRequest);
    abortRequest = {};
    cut();
  }
};

inline PluginException artworkError(ErrorCode code, ArtworkText text) {
  return PluginException(code, artworkText(text), code == ErrorCode::busy);
}

inline std::exception_ptr artworkErrorPtr(ErrorCode code, ArtworkText text) {
  return std::make_exception_ptr(artworkError(code, text));
}

}  // namespace cdl
