#pragma once

#include <QString>
#include <stdexcept>

namespace cdl::playback {

// Inputs an engine refuses outright, told apart from every other failure so screens can say why.
enum class MediaInputProblem { protectedAudio, audioDiscRequired };

QString mediaInputProblemName(MediaInputProblem problem);

class MediaInputUnsupported : public std::runtime_error {
 public:
  explicit MediaInputUnsupported(MediaInputProblem problem);
  MediaInputProblem problem() const { return problem_; }
  // "MediaInputUnsupported(protectedAudio)"
  QString toString() const { return QString::fromUtf8(what()); }

 private:
  MediaInputProblem problem_;
};

// A converter or parser met bytes it cannot use; the message is a fixed English text.
class MediaFormatError : public std::runtime_error {
 public:
  explicit MediaFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// An operation that the player's current state does not allow ("no media opened",
// "No video frame to snapshot").
class PlayerStateError : public std::runtime_error {
 public:
  explicit PlayerStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

}  // namespace cdl::playback
