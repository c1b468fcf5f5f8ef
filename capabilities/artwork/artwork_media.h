#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "packages/media_binding/media_errors.h"

namespace cdl {

class MediaProcessor;
class SourceManager;

// What the artwork service needs of media processing: the frame cover of a video and a WebP copy
// of a JPEG.
class ArtworkMedia {
 public:
  virtual ~ArtworkMedia() = default;
  // The image bytes of a frame at a fifth of the video's duration; MediaException on failure
  // (unavailable when the library is missing or switched off).
  virtual QCoro::Task<QByteArray> videoCover(SourceManager* sources, ResourceRef video) = 0;
  // Whether the library lists this encoder ("libwebp"); false when the library is missing.
  virtual QCoro::Task<bool> hasEncoder(QString name) = 0;
  // Writes a WebP preview of the image at `input` (one frame, fitted within 1280 x 720) to
  // `output`; the output's size when the job reported one. MediaException on failure.
  virtual QCoro::Task<std::optional<qint64>> writeWebpPreview(QString input, QString output) = 0;
};

// The media library's side of artwork, over the process's shared media processor: the one every
// artwork service uses unless it is given another.
std::shared_ptr<ArtworkMedia> libraryArtworkMedia();
// The same over another processor (tests).
std::shared_ptr<ArtworkMedia> libraryArtworkMediaOver(MediaProcessor* processor);

}  // namespace cdl
