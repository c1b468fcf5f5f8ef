/*
 * Checks the reading of fingerprint bytes, the item times and the matcher, first on generated
 * items and then on audio made with ffmpeg. The generated prints come from a seeded sequence, so
 * they are the same on each run, and a test damages or shifts a copy to know exactly which run
 * must come back. Expected matches are compared for equality, including the confidence. The last
 * two tests tie the code to real prints: one compares items with those fpcalc lists, the other
 * looks for the intros and outros of a small generated season.
 */
#include "packages/media_binding/audio_fingerprint.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <stdexcept>
#include <vector>

#include "core/util/format_error.h"
#include "tests/support/season_fixture.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

// Items that look like real audio to the matcher: each differs from the others in about half of
// its bits, and no two share a value.
QList<std::uint32_t> variedItems(qsizetype count, std::uint32_t seed) {
  // A xorshift generator: a state of zero would stay zero, which none of the seeds used here
  // produces, and the sequence does not repeat a value before its full period of 2^32 - 1 steps.
  QList<std::uint32_t> items;
  std::uint32_t state = seed * 2654435761u + 1;
  for (qsizetype i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    items << state;
  }
  return items;
}

AudioFingerprint fingerprintOf(QList<std::uint32_t> items, qint64 offsetMs = 0) {
  AudioFingerprint print;
  print.items = std::move(items);
  print.offsetMs = offsetMs;
  return print;
}

// The inverse of fromBytes, built by shifting so that it does not depend on the byte order of the
// machine.
QByteArray littleEndianBytes(const QList<std::uint32_t>& items) {
  QByteArray bytes;
  for (std::uint32_t item : items)
    for (int k = 0; k < 4; ++k) bytes.append(char((item >> (8 * k)) & 0xff));
  return bytes;
}

// The match of two prints that agree on items [first, last] of A at offset `shift` in B, as the
// matcher reports it.
FingerprintMatch expectedMatch(qsizetype first, qsizetype last, qsizetype shift, double confidence,
                               qint64 offsetA = 0, qint64 offsetB = 0) {
  // The last item is included, so the end is the start of the item after it. The 2600 is written
  // out rather than shared with the matcher, so a change of its end allowance makes these tests
  // fail.
  return FingerprintMatch{offsetA + AudioFingerprint::itemTimeMs(first),
                          offsetA + AudioFingerprint::itemTimeMs(last + 1) + 2600,
                          offsetB + AudioFingerprint::itemTimeMs(first + shift),
                          offsetB + AudioFingerprint::itemTimeMs(last + shift + 1) + 2600,
                          confidence};
}

std::string describeMatch(const std::optional<FingerprintMatch>& match) {
  if (!match) return "none";
  return "A " + std::to_string(match->startA) + ".." + std::to_string(match->endA) + " B " +
         std::to_string(match->startB) + ".." + std::to_string(match->endB) + " confidence " +
         std::to_string(match->confidence);
}

}  // namespace

TEST(AudioFingerprint, ReadsLittleEndianItemsAndRefusesBadLengths) {
  const AudioFingerprint two =
      AudioFingerprint::fromBytes(QByteArray::fromHex("0102030405060708"), 4200);
  EXPECT_EQ(two.items, (QList<std::uint32_t>{0x04030201u, 0x08070605u}));
  EXPECT_EQ(two.offsetMs, 4200);
  const QList<std::uint32_t> varied = variedItems(1000, 5);
  EXPECT_EQ(AudioFingerprint::fromBytes(littleEndianBytes(varied), 0).items, varied);
  EXPECT_TRUE(AudioFingerprint::fromBytes(QByteArray(), 0).items.isEmpty());
  // Exactly 200000 bytes is still accepted, giving 50000 items.
  EXPECT_EQ(AudioFingerprint::fromBytes(QByteArray(200000, '\xff'), 0).items.size(), 50000);
  EXPECT_EQ(AudioFingerprint::fromBytes(QByteArray(200000, '\xff'), 0).items.last(), 0xffffffffu);

  // Lengths 1 and 6 are not multiples of 4, 200004 is a multiple but too long, and 200003 breaks
  // both rules.
  for (qsizetype length : {qsizetype(1), qsizetype(6), qsizetype(200004), qsizetype(200003)}) {
    SCOPED_TRACE(length);
    try {
      AudioFingerprint::fromBytes(QByteArray(length, '\0'), 0);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Invalid fingerprint length"));
    }
  }
}

TEST(AudioFingerprint, ItemTimesAreWholeMillisecondsFromTheOffset) {
  EXPECT_EQ(AudioFingerprint::itemTimeMs(0), 0);
  // 1365000 / 11025 is about 123.81, cut to 123. The fraction is cut from the product and not from
  // each item, so the loss stays below 1 ms however large the index is.
  EXPECT_EQ(AudioFingerprint::itemTimeMs(1), 123);
  EXPECT_EQ(AudioFingerprint::itemTimeMs(8), 990);  // 990.47: truncated, not rounded
  EXPECT_EQ(AudioFingerprint::itemTimeMs(11025), 1365000);
  EXPECT_EQ(AudioFingerprint::itemTimeMs(50000), 6190476);
}

TEST(AudioFingerprintMatcher, RefusesPrintsPastTheBoundsAndIgnoresShortOnes) {
  // One item over the bound; it must be refused on either side, whatever the size of the other
  // print.
  const QList<std::uint32_t> big = variedItems(50001, 1);
  const AudioFingerprint small = fingerprintOf(variedItems(200, 2));
  EXPECT_THROW(AudioFingerprintMatcher::match(fingerprintOf(big), small), std::invalid_argument);
  EXPECT_THROW(AudioFingerprintMatcher::match(small, fingerprintOf(big)), std::invalid_argument);
  try {
    AudioFingerprintMatcher::match(fingerprintOf(big), fingerprintOf(big));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Fingerprint matching bounds");
  }
  // 50000 items are within the bounds and match themselves.
  const AudioFingerprint most = fingerprintOf(big.mid(0, 50000));
  EXPECT_EQ(AudioFingerprintMatcher::match(most, most), expectedMatch(0, 49999, 0, 1.0));

  // 121 items are below the 15 s minimum even when identical; 122 are enough.
  const AudioFingerprint shortest = fingerprintOf(variedItems(121, 3));
  EXPECT_EQ(AudioFingerprintMatcher::match(shortest, shortest), std::nullopt);
  // One short print is enough for no match, even though the other has 200 items.
  EXPECT_EQ(AudioFingerprintMatcher::match(shortest, small), std::nullopt);
  const AudioFingerprint enough = fingerprintOf(variedItems(122, 3));
  EXPECT_EQ(AudioFingerprintMatcher::match(enough, enough), expectedMatch(0, 121, 0, 1.0));
}

TEST(AudioFingerprintMatcher, IdenticalVariedPrintsMatchWhole) {
  const AudioFingerprint print = fingerprintOf(variedItems(1000, 7));
  const std::optional<FingerprintMatch> match = AudioFingerprintMatcher::match(print, print);
  ASSERT_TRUE(match) << describeMatch(match);
  // 1000 items end at 123809 ms, and the end allowance of 2600 is added on both sides.
  EXPECT_EQ(*match, (FingerprintMatch{0, 123809 + 2600, 0, 123809 + 2600, 1.0}));
  // Unrelated prints share nothing.
  EXPECT_EQ(AudioFingerprintMatcher::match(print, fingerprintOf(variedItems(1000, 8))),
            std::nullopt);
}

TEST(AudioFingerprintMatcher, RunsTolerateTwoMissesInARowAndSplitOnThree) {
  struct Case {
    const char* name;
    qsizetype size;
    QList<qsizetype> misses;                // items of B flipped in 8 bits
    QList<std::pair<qsizetype, int>> near;  // items of B off by that many bits, still matching
    // First and last item of the expected run, both included; empty when no match may be found.
    std::optional<std::pair<qsizetype, qsizetype>> run;
    // The sum of differing bits over the items that match, from which the expected confidence is
    // worked out.
    qint64 distanceSum;
  };
  // Three misses at 60 to 62 leave pieces of 60 and 67 items, both below the minimum of 122. In
  // the 300 items the pieces are 140 and 157 long, so the second wins; in the 263 they are 130
  // each and the first stays. With misses at 30, 31, 33 and 34, the match at 32 starts the count
  // of misses again.
  const std::vector<Case> cases{
      {"two misses inside 130", 130, {60, 61}, {}, std::pair<qsizetype, qsizetype>{0, 129}, 0},
      {"three misses split 130", 130, {60, 61, 62}, {}, std::nullopt, 0},
      {"two misses apart twice",
       130,
       {30, 31, 33, 34},
       {},
       std::pair<qsizetype, qsizetype>{0, 129},
       0},
      {"the longer piece after three misses",
       300,
       {140, 141, 142},
       {},
       std::pair<qsizetype, qsizetype>{143, 299},
       0},
      {"the first of two equal pieces",
       263,
       {130, 131, 132},
       {},
       std::pair<qsizetype, qsizetype>{0, 129},
       0},
      {"leading and trailing misses stay outside",
       200,
       {0, 1, 198, 199},
       {},
       std::pair<qsizetype, qsizetype>{2, 197},
       0},
      {"near items count their bits, misses none",
       200,
       {50, 51},
       {{10, 6}, {20, 3}, {90, 1}},
       std::pair<qsizetype, qsizetype>{0, 199},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<std::uint32_t> items = variedItems(c.size, 11);
    QList<std::uint32_t> other = items;
    // Flips 8 bits, more than the 6 a match may differ by, so the item is sure to miss.
    for (qsizetype i : c.misses) other[i] ^= 0x00ff0000u;
    // Flips the lowest bits: 6 gives the mask 0x3f, which is exactly at the limit and still
    // matches.
    for (const auto& [i, bits] : c.near) other[i] ^= (1u << bits) - 1;
    const std::optional<FingerprintMatch> match =
        AudioFingerprintMatcher::match(fingerprintOf(items), fingerprintOf(other));
    if (!c.run) {
      EXPECT_EQ(match, std::nullopt) << describeMatch(match);
      continue;
    }
    // Misses inside the run count towards its length. In the last case the sum is 6 + 3 + 1 = 10
    // over 200 items, so the confidence is 1 - 10/6400.
    const qsizetype n = c.run->second - c.run->first + 1;
    EXPECT_EQ(match, expectedMatch(c.run->first, c.run->second, 0,
                                   1.0 - double(c.distanceSum) / (32.0 * double(n))))
        << describeMatch(match);
  }
}

TEST(AudioFingerprintMatcher, RunsWithoutContentAreRejected) {
  // Twelve values is exactly the number of different items a run needs.
  const QList<std::uint32_t> pool = variedItems(12, 21);
  struct Case {
    const char* name;
    QList<std::uint32_t> items;
    bool matches;
  };
  const auto cycling = [&](int distinct) {
    QList<std::uint32_t> items;
    // Steps of 5 share no factor with 11 or 12, so the cycle visits each of the chosen values.
    for (int i = 0; i < 200; ++i) items << pool[(i * 5) % distinct];
    return items;
  };
  // Items that differ from a base only in the bits of `mask`.
  const auto within = [](std::uint32_t mask) {
    // Bits outside the mask keep the base's value in all items, so at most as many bits change as
    // the mask has set.
    QList<std::uint32_t> items;
    for (std::uint32_t item : variedItems(200, 23))
      items << ((0x5a5a5a5au & ~mask) | (item & mask));
    return items;
  };
  // The last two masks have 9 and 10 bits set, one below the limit of changing bits and exactly on
  // it. Their items are otherwise varied enough, so only the bit count decides.
  const std::vector<Case> cases{
      {"silence", QList<std::uint32_t>(200, 0u), false},
      {"eleven values", cycling(11), false},
      {"twelve values", cycling(12), true},
      {"nine changing bits", within(0x0003c0f0u | 0x80000000u), false},
      {"ten changing bits", within(0x0007c0f0u | 0x80000000u), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioFingerprint print = fingerprintOf(c.items);
    // A print agrees with itself over its full 200 items, so only the content check can turn the
    // match down.
    const std::optional<FingerprintMatch> match = AudioFingerprintMatcher::match(print, print);
    if (c.matches)
      EXPECT_EQ(match, expectedMatch(0, 199, 0, 1.0)) << describeMatch(match);
    else
      EXPECT_EQ(match, std::nullopt) << describeMatch(match);
  }
}

TEST(AudioFingerprintMatcher, ShiftedCopiesReportBothOffsets) {
  // 300 shared items: A's 100.. and B's 57.., each print with its own window offset.
  const QList<std::uint32_t> shared = variedItems(300, 31);
  // A has 440 items with the shared ones at 100 to 399, B has 557 with them at 57 to 356. The
  // shift from A to B is therefore 57 - 100 = -43.
  const QList<std::uint32_t> a = variedItems(100, 32) + shared + variedItems(40, 33);
  const QList<std::uint32_t> b = variedItems(57, 34) + shared + variedItems(200, 35);
  struct Case {
    qint64 offsetA, offsetB;
  };
  for (const Case& c : {Case{0, 0}, Case{5000, 70000}, Case{2100000, 0}}) {
    SCOPED_TRACE(c.offsetA);
    const std::optional<FingerprintMatch> match =
        AudioFingerprintMatcher::match(fingerprintOf(a, c.offsetA), fingerprintOf(b, c.offsetB));
    // Each side adds its own window offset: with 5000 and 70000 the match starts at 12380 + 5000
    // in A and 7057 + 70000 in B.
    EXPECT_EQ(match, expectedMatch(100, 399, -43, 1.0, c.offsetA, c.offsetB))
        << describeMatch(match);
    // With the prints exchanged the shift changes sign and the two spans trade places, so neither
    // side is treated specially.
    const std::optional<FingerprintMatch> swapped =
        AudioFingerprintMatcher::match(fingerprintOf(b, c.offsetB), fingerprintOf(a, c.offsetA));
    EXPECT_EQ(swapped, expectedMatch(57, 356, 43, 1.0, c.offsetB, c.offsetA))
        << describeMatch(swapped);
  }
}

TEST(AudioFingerprint, ReadsTheMuxersPrintAsTheReferenceToolPrintsIt) {
  QTemporaryDir dir = test::makeTempDir();
  const QString clip = dir.filePath("tones.wav");
  QByteArray out;
  // Already mono at 11025 Hz, so that neither side resamples and the items agree exactly.
  ASSERT_EQ(
      test::runProgram("ffmpeg",
                       {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "aevalsrc=0.5*sin(2*PI*(220+110*mod(floor(t*2)*5\\,7))*t):s=11025:d=12",
                        "-ac", "1", "-c:a", "pcm_s16le", clip},
                       &out),
      0)
      << out.toStdString();
  const QString raw = dir.filePath("tones.raw");
  // An empty string means success; anything else is shown as the reason for the failure.
  ASSERT_EQ(test::writeCliFingerprint(clip, 0, 12000, raw), QString());
  QFile file(raw);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const AudioFingerprint print = AudioFingerprint::fromBytes(file.readAll(), 0);

  // fpcalc reports the end of the file as a decoding error (exit code 3) and still prints.
  test::runProgram("fpcalc", {"-raw", clip}, &out);
  const QRegularExpressionMatch listed =
      QRegularExpression("FINGERPRINT=([0-9,]+)").match(QString::fromUtf8(out));
  ASSERT_TRUE(listed.hasMatch()) << out.toStdString();
  QList<std::uint32_t> expected;
  for (const QString& value : listed.captured(1).split(',')) expected << value.toUInt();
  // Guards against two empty or cut lists comparing equal. Twelve seconds hold about 96 items of
  // 123.81 ms, so 60 leaves room for the frames lost at the edges.
  EXPECT_GT(expected.size(), 60);
  EXPECT_EQ(print.items, expected);
}

TEST(SeasonFixture, EveryIntroAndTheThreeOutrosAreFoundWhereTheyWereWritten) {
  QTemporaryDir dir = test::makeTempDir();
  QString error;
  const QList<test::SeasonEpisode> season =
      test::writeSeason(dir.path(), test::fourEpisodeSeason(), &error);
  ASSERT_EQ(season.size(), 4) << error.toStdString();

  // Each episode's head and tail window as the batch takes them, printed by the ffmpeg CLI.
  struct Windows {
    AudioFingerprint head, tail;
  };
  QList<Windows> prints;
  for (const test::SeasonEpisode& episode : season) {
    // The head is the first half, at most 10 minutes; the tail is the last 5 minutes but never
    // starts inside the head. An episode of 8 minutes gives 0 to 4 and 4 to 8, one of 20 minutes
    // gives 0 to 10 and 15 to 20.
    const qint64 headEnd = std::min<qint64>(episode.durationMs / 2, 600000);
    const qint64 tailStart = std::max<qint64>(headEnd, episode.durationMs - 300000);
    Windows windows;
    for (auto [start, end, print] : {std::tuple{qint64(0), headEnd, &windows.head},
                                     std::tuple{tailStart, episode.durationMs, &windows.tail}}) {
      // Head windows all start at 0, so the name comes back for the next episode; that works
      // because each file is read before the next one is written.
      const QString raw = dir.filePath(QStringLiteral("window-%1.raw").arg(start));
      ASSERT_EQ(test::writeCliFingerprint(episode.path, start, end, raw), QString());
      QFile file(raw);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      *print = AudioFingerprint::fromBytes(file.readAll(), start);
    }
    prints << windows;
  }

  // Every pair, each episode keeping its most confident match per kind (the first of equals).
  struct Found {
    std::optional<std::pair<qint64, qint64>> span;
    // Below any real confidence, which lies in 0 to 1, so the first match is always taken.
    double confidence = -1;
  };
  QList<Found> intros(season.size()), outros(season.size());
  const auto keep = [&](Found& found, qint64 start, qint64 end, double confidence, qint64 length) {
    // An equal confidence does not replace the match already kept, so the order of the pairs
    // decides between equals.
    if (found.confidence >= confidence) return;
    // The matcher's end includes its allowance and can pass the end of the episode, so it is cut
    // to the episode's length.
    found = Found{std::pair{start, std::min(end, length)}, confidence};
  };
  for (qsizetype j = 0; j < season.size(); ++j) {
    // Starts after j, so each pair is matched once: four episodes give six pairs. The result
    // serves both, the A span for j and the B span for k.
    for (qsizetype k = j + 1; k < season.size(); ++k) {
      if (const auto m = AudioFingerprintMatcher::match(prints[j].head, prints[k].head)) {
        keep(intros[j], m->startA, m->endA, m->confidence, season[j].durationMs);
        keep(intros[k], m->startB, m->endB, m->confidence, season[k].durationMs);
      }
      if (const auto m = AudioFingerprintMatcher::match(prints[j].tail, prints[k].tail)) {
        keep(outros[j], m->startA, m->endA, m->confidence, season[j].durationMs);
        keep(outros[k], m->startB, m->endB, m->confidence, season[k].durationMs);
      }
    }
  }
  for (qsizetype i = 0; i < season.size(); ++i) {
    SCOPED_TRACE(season[i].path.toStdString());
    ASSERT_TRUE(intros[i].span);
    EXPECT_LE(std::abs(intros[i].span->first - season[i].introStartMs), 1000);
    EXPECT_GE(intros[i].span->second, season[i].introEndMs);
    // The reported end may be late but not early. The matcher adds 2600 ms itself, and 4000 leaves
    // some room beyond that.
    EXPECT_LE(intros[i].span->second, season[i].introEndMs + 4000);
    EXPECT_GT(intros[i].confidence, 0.8);
    if (!season[i].outroStartMs) {
      // An episode written without an outro must not pick one up from the tails of the others.
      EXPECT_FALSE(outros[i].span);
      continue;
    }
    ASSERT_TRUE(outros[i].span);
    EXPECT_LE(std::abs(outros[i].span->first - *season[i].outroStartMs), 1000);
    // The outro has to reach the end of the episode to within a second; the cut in keep stops it
    // from going past.
    EXPECT_GE(outros[i].span->second, season[i].durationMs - 1000);
  }
}
