/*
 * Turns a refused-input problem into its enumerator's spelling and wraps that name in the
 * exception's message, which toString() later reads back through what().
 */
#include "packages/playback/media_input_error.h"

namespace cdl::playback {

QString mediaInputProblemName(MediaInputProblem problem) {
  switch (problem) {
    case MediaInputProblem::protectedAudio:
      return QStringLiteral("protectedAudio");
    case MediaInputProblem::audioDiscRequired:
      return QStringLiteral("audioDiscRequired");
  }
  // Reached only by a value outside the enum.
  return {};
}

MediaInputUnsupported::MediaInputUnsupported(MediaInputProblem problem)
    : std::runtime_error(
          ("MediaInputUnsupported(" + mediaInputProblemName(problem) + ")").toStdString()),
      problem_(problem) {}

}  // namespace cdl::playback
