#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

#include "capabilities/artwork/artwork_media.h"

namespace cdl {

// What the player and the skip segment store need of the media-processing service: its storage
// root. The root is given by whoever builds the service; none means it is unavailable.
class MediaProcessingService : public QObject {
  Q_OBJECT
 public:
  using RootProvider = std::function<QCoro::Task<std::optional<QString>>()>;
  explicit MediaProcessingService(RootProvider root, QObject* parent = nullptr)
      : QObject(parent), root_(std::move(root)) {}

  // The storage root's path; fails with MediaException "unavailable" (the media library's
  // error) when there is none.
  QCoro::Task<QString> storageRoot();

 private:
  RootProvider root_;
};

}  // namespace cdl
