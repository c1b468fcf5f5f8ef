/*
 * Builds the header that makes raw voice samples a WAV file, writing its numbers little-endian
 * whatever the machine's byte order.
 */
#pragma once

#include <QByteArray>
#include <QtEndian>

namespace cdl::assistant {

inline constexpr int kVoiceSampleRate = 16000;
inline constexpr int kVoiceWavHeaderBytes = 44;

// The canonical 44-byte RIFF/WAVE header of 16 kHz mono 16-bit PCM with `dataBytes` of samples.
inline QByteArray voiceWavHeader(quint32 dataBytes) {
  QByteArray header(kVoiceWavHeaderBytes, '\0');
  char* h = header.data();
  auto put32 = [h](int at, quint32 value) { qToLittleEndian<quint32>(value, h + at); };
  auto put16 = [h](int at, quint16 value) { qToLittleEndian<quint16>(value, h + at); };
  memcpy(h, "RIFF", 4);
  // Counts everything after the first 8 bytes: 32000 bytes of samples give 32036.
  put32(4, 36 + dataBytes);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, kVoiceSampleRate);
  // Bytes per second: 16000 samples of 2 bytes make 32000.
  put32(28, kVoiceSampleRate * 2);
  put16(32, 2);
  put16(34, 16);
  memcpy(h + 36, "data", 4);
  put32(40, dataBytes);
  return header;
}

}  // namespace cdl::assistant
