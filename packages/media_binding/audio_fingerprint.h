#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <optional>

namespace cdl {

// A raw Chromaprint fingerprint: one item per frame of about 123.81 ms, starting at the offset of
// the audio window it was taken from. Pure value; any thread.
struct AudioFingerprint {
  QList<std::uint32_t> items;
  qint64 offsetMs = 0;

  // One item covers 1365000/11025 ms; item i starts at i * 1365000 / 11025 ms (integers).
  static constexpr qint64 kFrameNumerator = 1365000;
  static constexpr qint64 kFrameDenominator = 11025;
  static constexpr qsizetype kMaxBytes = 200000;
  static qint64 itemTimeMs(qint64 index) { return index * kFrameNumerator / kFrameDenominator; }

  // Consecutive little-endian 32-bit items. Throws FormatError "Invalid fingerprint length" when
  // the length is not a multiple of 4 or exceeds 200000 bytes.
  static AudioFingerprint fromBytes(const QByteArray& bytes, qint64 offsetMs);
};

// Where two fingerprints share a stretch of audio, in ms including both offsets.
struct FingerprintMatch {
  qint64 startA = 0;
  qint64 endA = 0;
  qint64 startB = 0;
  qint64 endB = 0;
  double confidence = 0;  // 0..1
  bool operator==(const FingerprintMatch&) const = default;
};

// Finds the longest shared run of at least 15 s between two fingerprints. Keeps no state.
class AudioFingerprintMatcher {
 public:
  static constexpr qsizetype kMaxItems = 50000;
  static constexpr qsizetype kMinimumRun = 122;
  // Throws std::invalid_argument "Fingerprint matching bounds" when either holds over 50000 items.
  static std::optional<FingerprintMatch> match(const AudioFingerprint& a, const AudioFingerprint& b);
};

}  // namespace cdl
