/*
 * Turns raw fingerprint bytes into items and finds the longest stretch two fingerprints share. The
 * matcher indexes B's items by their bytes, lets a sample of A's items vote for the shift between
 * the prints, and scans the best shifts item by item. One RunSearch goes through all those scans
 * and keeps the longest run that passes the content check. The public match function checks the
 * sizes first, which the inner code relies on, and then picks the form of the matcher that suits
 * the processor.
 */
#include "packages/media_binding/audio_fingerprint.h"

#include <QtEndian>
#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <vector>

#include "core/util/format_error.h"

namespace cdl {

AudioFingerprint AudioFingerprint::fromBytes(const QByteArray& bytes, qint64 offsetMs) {
  // The limit of 200000 bytes is 50000 items, the matcher's own bound, so a print read here is
  // never too large to match. Empty input passes and gives an empty print.
  if (bytes.size() % 4 != 0 || bytes.size() > kMaxBytes)
    throw FormatError(QStringLiteral("Invalid fingerprint length"));
  AudioFingerprint print;
  print.offsetMs = offsetMs;
  print.items.resize(bytes.size() / 4);
  qFromLittleEndian<std::uint32_t>(bytes.constData(), print.items.size(), print.items.data());
  return print;
}

namespace {

// Two items agree when at most 6 of their 32 bits differ; unrelated items differ in about 16.
constexpr int kMatchBitLimit = 6;
constexpr int kKeyCount = 4 * 256;
// The fill counts are kept in 8 bits, so this must not exceed 255.
constexpr int kPositionsPerKey = 128;
constexpr int kVoteStep = 4;
constexpr int kCandidateCount = 24;
constexpr int kCandidateSpread = 3;
constexpr int kMaxMissesInRun = 2;
constexpr int kMinDistinctItems = 12;
constexpr int kMinChangingBits = 10;
// Added to both ends of a match, which can therefore lie past the end of the audio; the caller has
// to clip it.
constexpr qint64 kEndAllowanceMs = 2600;

// Inlined into both forms of the matcher below, so that the popcount form counts bits with one
// instruction.
#define CDL_MATCH_INLINE [[gnu::always_inline]] inline

CDL_MATCH_INLINE int bitDistance(std::uint32_t x, std::uint32_t y) { return std::popcount(x ^ y); }

// Enough different items and enough bits that ever change: silence and steady hum share long
// runs without sharing any content.
CDL_MATCH_INLINE bool runHasContent(const std::uint32_t* items, qsizetype count) {
  std::array<std::uint32_t, kMinDistinctItems> seen{};
  int distinct = 0;
  std::uint32_t ored = 0;
  // Starts with all bits set so that the first item replaces it. A bit differs between the two
  // totals only if it was 1 in some item and 0 in another: 1100 and 1010 give 1110 and 1000, so
  // two bits change.
  std::uint32_t anded = ~std::uint32_t{0};
  for (qsizetype i = 0; i < count; ++i) {
    const std::uint32_t item = items[i];
    ored |= item;
    anded &= item;
    if (distinct < kMinDistinctItems &&
        std::find(seen.begin(), seen.begin() + distinct, item) == seen.begin() + distinct)
      seen[distinct++] = item;
  }
  return distinct >= kMinDistinctItems && std::popcount(ored ^ anded) >= kMinChangingBits;
}

struct RunSearch {
  const AudioFingerprint& a;
  const AudioFingerprint& b;
  qsizetype bestLength = 0;
  std::optional<FingerprintMatch> best;

  // Takes the run s to e, both included. An empty run has e = s - 1 and so length 0, which the
  // minimum rejects. An equal length does not replace the best, so the first one found stays.
  CDL_MATCH_INLINE void consider(qsizetype s, qsizetype e, qsizetype offset, qint64 errorSum) {
    const qsizetype n = e - s + 1;
    if (n < AudioFingerprintMatcher::kMinimumRun || n <= bestLength) return;
    // Checked before bestLength is raised, so a long stretch of hum cannot keep out a shorter run
    // with content.
    if (!runHasContent(a.items.constData() + s, n)) return;
    bestLength = n;
    // Misses inside the run count in n but add no error: a sum of 10 over 200 items gives 1 -
    // 10/6400, about 0.998.
    const double confidence = 1.0 - double(errorSum) / (32.0 * double(n));
    best = FingerprintMatch{
        a.offsetMs + AudioFingerprint::itemTimeMs(s),
        a.offsetMs + AudioFingerprint::itemTimeMs(e + 1) + kEndAllowanceMs,
        b.offsetMs + AudioFingerprint::itemTimeMs(s + offset),
        b.offsetMs + AudioFingerprint::itemTimeMs(e + offset + 1) + kEndAllowanceMs,
        std::clamp(confidence, 0.0, 1.0)};
  }

  // Runs of items that agree at B position i + offset, up to two misses in a row inside a run.
  CDL_MATCH_INLINE void scan(qsizetype offset) {
    const std::uint32_t* itemsA = a.items.constData();
    const std::uint32_t* itemsB = b.items.constData();
    // Keeps i and i + offset inside both prints. With 440 and 557 items and offset -43, i runs
    // from 43 to 439.
    const qsizetype end = std::min(a.items.size(), b.items.size() - offset);
    qsizetype i = std::max<qsizetype>(0, -offset);
    qsizetype s = i;
    qsizetype e = s - 1;
    qint64 sum = 0;
    int misses = 0;
    for (; i < end; ++i) {
      const int distance = bitDistance(itemsA[i], itemsB[i + offset]);
      if (distance <= kMatchBitLimit) {
        // The run starts at its first match and e moves only on a match, so misses at either edge
        // stay outside.
        if (e < s) s = i;
        e = i;
        sum += distance;
        misses = 0;
      } else if (++misses > kMaxMissesInRun) {
        consider(s, e, offset, sum);
        s = i + 1;
        e = i;
        sum = 0;
        misses = 0;
      }
    }
    // A run still open at the end of the overlap has not been considered yet.
    consider(s, e, offset, sum);
  }
};

CDL_MATCH_INLINE std::optional<FingerprintMatch> matchItems(const AudioFingerprint& a,
                                                            const AudioFingerprint& b) {
  const qsizetype sizeA = a.items.size();
  const qsizetype sizeB = b.items.size();
  const std::uint32_t* itemsA = a.items.constData();
  const std::uint32_t* itemsB = b.items.constData();

  // Positions of B by each of its four bytes; a common byte value keeps its first 128.
  std::vector<std::int32_t> positions(std::size_t{kKeyCount} * kPositionsPerKey);
  std::array<std::uint8_t, kKeyCount> filled{};
  for (qsizetype j = 0; j < sizeB; ++j) {
    const std::uint32_t item = itemsB[j];
    for (int k = 0; k < 4; ++k) {
      const int key = k * 256 + int((item >> (8 * k)) & 0xff);
      if (filled[key] < kPositionsPerKey)
        positions[std::size_t(key) * kPositionsPerKey + filled[key]++] = std::int32_t(j);
    }
  }

  // Votes per offset j - i, kept at index offset + sizeA - 1.
  std::vector<std::uint32_t> votes(std::size_t(sizeA + sizeB - 1));
  // Every fourth item of A is enough to vote, as all positions of B are tried. A pair votes once
  // per equal byte, up to four times; one with no equal byte casts no vote but still counts in the
  // scan.
  for (qsizetype i = 0; i < sizeA; i += kVoteStep) {
    const std::uint32_t item = itemsA[i];
    for (int k = 0; k < 4; ++k) {
      const int key = k * 256 + int((item >> (8 * k)) & 0xff);
      const std::int32_t* list = positions.data() + std::size_t(key) * kPositionsPerKey;
      for (int p = 0; p < filled[key]; ++p) {
        const qsizetype j = list[p];
        if (bitDistance(item, itemsB[j]) <= kMatchBitLimit) ++votes[std::size_t(j - i + sizeA - 1)];
      }
    }
  }

  struct Voted {
    std::uint32_t count;
    qsizetype offset;
  };
  std::vector<Voted> voted;
  voted.reserve(std::size_t(
      std::count_if(votes.begin(), votes.end(), [](std::uint32_t v) { return v != 0; })));
  for (std::size_t index = 0; index < votes.size(); ++index)
    if (votes[index]) voted.push_back({votes[index], qsizetype(index) - (sizeA - 1)});
  const auto top = voted.begin() + std::min<qsizetype>(kCandidateCount, qsizetype(voted.size()));
  // Ties go to the smaller offset, so that the same prints always give the same match.
  std::partial_sort(voted.begin(), top, voted.end(), [](const Voted& x, const Voted& y) {
    return x.count != y.count ? x.count > y.count : x.offset < y.offset;
  });

  std::array<qsizetype, kCandidateCount*(2 * kCandidateSpread + 1)> candidates{};
  std::size_t candidateCount = 0;
  for (auto it = voted.begin(); it != top; ++it) {
    // Neighbouring shifts overlap, hence the duplicate check. A shift widened past the end of a
    // print overlaps nothing, and its scan yields an empty run.
    for (qsizetype o = it->offset - kCandidateSpread; o <= it->offset + kCandidateSpread; ++o) {
      const auto used = candidates.begin() + candidateCount;
      if (std::find(candidates.begin(), used, o) == used) candidates[candidateCount++] = o;
    }
  }

  RunSearch search{a, b, 0, std::nullopt};
  // Scanned from the most votes down, so between runs of equal length the better voted shift wins.
  for (std::size_t c = 0; c < candidateCount; ++c) search.scan(candidates[c]);
  return search.best;
}

#if defined(__x86_64__) || defined(__i386__)
// The program is built for every x86-64 processor, whose baseline counts bits in a library call;
// nearly all have the instruction, and counting bits is most of the matcher's work.
[[gnu::target("popcnt")]] std::optional<FingerprintMatch> matchWithPopcount(
    const AudioFingerprint& a, const AudioFingerprint& b) {
  return matchItems(a, b);
}
std::optional<FingerprintMatch> matchPortably(const AudioFingerprint& a,
                                              const AudioFingerprint& b) {
  return matchItems(a, b);
}
#endif

#undef CDL_MATCH_INLINE

}  // namespace

std::optional<FingerprintMatch> AudioFingerprintMatcher::match(const AudioFingerprint& a,
                                                               const AudioFingerprint& b) {
  if (a.items.size() > kMaxItems || b.items.size() > kMaxItems)
    throw std::invalid_argument("Fingerprint matching bounds");
  // Also ensures that neither print is empty, which the size of the vote table depends on.
  if (a.items.size() < kMinimumRun || b.items.size() < kMinimumRun) return std::nullopt;
#if defined(__x86_64__) || defined(__i386__)
  static const bool popcount = __builtin_cpu_supports("popcnt");
  return popcount ? matchWithPopcount(a, b) : matchPortably(a, b);
#else
  return matchItems(a, b);
#endif
}

}  // namespace cdl
