/*
 * Captures microphone audio through Qt as mono signed 16-bit PCM, behind C entry points. The
 * support check and start build their format in one helper, so both concern the same layout. Start
 * returns a running source as a plain QObject, which stop takes back.
 */
#include "features/assistant/voice/audio_input_module.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>

namespace {

QAudioFormat audioInputFormat(int sampleRate) {
  QAudioFormat format;
  format.setSampleRate(sampleRate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  return format;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool cdl_audio_input_supported(int sampleRate) {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  return !device.isNull() && device.isFormatSupported(audioInputFormat(sampleRate));
}

__attribute__((visibility("default"))) bool cdl_audio_input_present() {
  return !QMediaDevices::defaultAudioInput().isNull();
}

__attribute__((visibility("default"))) QObject* cdl_audio_input_start(int sampleRate,
                                                                      int bufferBytes,
                                                                      QIODevice* sink,
                                                                      QObject* parent) {
  auto* source =
      new QAudioSource(QMediaDevices::defaultAudioInput(), audioInputFormat(sampleRate), parent);
  source->setBufferSize(bufferBytes);
  source->start(sink);
  // start() returns nothing, so failure shows only in error(); the source is deleted here rather
  // than left as a dead child of parent.
  if (source->error() != QAudio::NoError) {
    source->stop();
    delete source;
    return nullptr;
  }
  return source;
}

__attribute__((visibility("default"))) void cdl_audio_input_stop(QObject* input) {
  // Null or another QObject type is ignored, and stopping does not delete the source.
  if (auto* source = qobject_cast<QAudioSource*>(input)) source->stop();
}
}
