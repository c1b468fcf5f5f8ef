#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/capabilities/contract_types.h"

namespace cdl {

class SourceManager;

// A failure of the media library (FFmpeg): a code such as "unavailable", "inputUnsupported" or
// "nativeFailure", and an optional reason.
class MediaException : public std::runtime_error {
 public:
  explicit MediaException(QString code, QString reason = {})
      : std::runtime_error(
            (code + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)).toStdString()),
        code_(std::move(code)),
        reason_(std::move(reason)) {}
  const QString& code() const { return code_; }
  const QString& reason() const { return reason_; }

 private:
  QString code_;
  QString reason_;
};

// What the artwork service needs of media processing: the frame cover of a video and a WebP copy
// of a JPEG. The media library is not part of the program yet; missingArtworkMedia() stands in
// for it until it is, and behaves as a machine without the library.
class ArtworkMedia {
 public:
  virtual ~ArtworkMedia() = default;
  // The image bytes of a frame at a fifth of the video's duration; MediaException on failure
  // ("unavailable" when the library is missing or switched off).
  virtual QCoro::Task<QByteArray> videoCover(SourceManager* sources, ResourceRef video) = 0;
  // Whether the library lists this encoder ("libwebp"); false when the library is missing.
  virtual QCoro::Task<bool> hasEncoder(QString name) = 0;
  // Writes a WebP preview of the image at `input` (one frame, fitted within 1280 x 720) to
  // `output`; the output's size when the job reported one. MediaException on failure.
  virtual QCoro::Task<std::optional<qint64>> writeWebpPreview(QString input, QString output) = 0;
};

// The media processing of a machine without the media library: every video cover fails with
// MediaException "unavailable" and no encoder is listed.
std::shared_ptr<ArtworkMedia> missingArtworkMedia();

}  // namespace cdl
