/*
 * Holds hand-written character scanners and quick rejection tests to the regular expressions they
 * replace, with the expressions as the reference. Both tests feed on the same generator of
 * pseudo-random names glued together from telling fragments. The first demands the same answer
 * from scanner and pattern, down to the start and end of each word found. The second is one-sided:
 * it looks only at texts a quick test rejects and demands that the pattern finds nothing there.
 * Expected values are computed, not stored, so a pattern and its scanner have to change together.
 */
#include "packages/cinderlux_recognition/name_scan.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <random>
#include <utility>

#include "packages/cinderlux_recognition/ecma_regex.h"
#include "tests/support/qt_printers.h"

using namespace cdl;

namespace {

// Texts built from pieces that the name patterns care about, including the characters a
// case-insensitive pattern folds onto ASCII (long s, Kelvin sign), a pair and lone surrogates.
QStringList scanTexts(int count) {
  // clang-format off
  const QStringList pieces = {
      "S", "s", "E", "e", "x", "X", "0", "1", "2", "4", "5", "9", "01", "19", "20", "2010", "123",
      "1920", "2160p", "1080P", "720p", "480p", "4K", "BluRay", "BDRip", "WEB", "web", "DL", "Rip",
      "HDR10", "HDR", "+", "DV", "x264", "H", "26", "265", "HEVC", "AV1", "REMUX", "AAC", "DTS",
      "CD", "cd", "DIS", "disk", "C", "K", " ", " ", ".", "_", "-", ":", "'", "[", "]", "(", ")",
      "【", "】", "\u3000", "\u00A0", "\u2028", "Season", "season", "Series", "Episode", "Extras",
      "Specials", "behind", "the", "scenes", "Deleted", "bonus", "feature", "features", "Disc",
      "trailer", "other", "sample", "mkv", "MP4", "m2ts", "ep", "\u017F", "\u212A", "第", "季",
      "\U0001F600", "é", "ab", "DVD", "Rip", "R", "Scr", "Blu-Ray", "EAC3", "AC3", "DDP", "DD",
      "P", "TrueHD", "Atmos", "EXTENDED", "Extended", "CUT", "Cut", "Edition", "Director", "'",
      "Theatrical", "FRENCH", "French", "SUBS", "SUB", "NF", "DC", "Multi", "IMAX", "LIMITED",
      "XviD", "10bit", "8bit", "VFF", "UHD", "UNCUT", "Dubbed", "REPACK", "Director's Cut",
      "Directors  Cut", "Director'sCut", "DDP5 1", "DD5 1", "DDP 5 1", "DD51", "EXTENDED CUT",
      "Extended\u3000Edition", "Theatrical Cut", "DVD5", "DVDR", "WEB-DL", "H 265", "DISK 12",
      "cd1", "1920x1080", "HDR10+",
  };
  // clang-format on
  std::mt19937 random(2026);
  // The seed is fixed and the draws use plain remainders, not a library distribution whose output
  // may differ between standard libraries, so a failing text comes back on the next run. A smaller
  // count yields the first texts of a larger one.
  QStringList texts;
  for (int i = 0; i < count; ++i) {
    QString text;
    const int n = 1 + int(random() % 7);
    // Pieces are joined without a separator, so "S", "01", "E", "2" can become "S01E2", and
    // run-together words such as "WEBx264" exercise the word boundaries.
    for (int k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
    // Roughly one text in forty gets a high surrogate, and by a separate draw a low one. The + 1
    // lets the insertion land at the very end too.
    if (random() % 40 == 0) text.insert(int(random() % (text.size() + 1)), QChar(0xD800));
    if (random() % 40 == 0) text.insert(int(random() % (text.size() + 1)), QChar(0xDC00));
    texts.append(text);
  }
  return texts;
}

QString removedAll(const EcmaRegex& regex, const QString& text) { return regex.removeAll(text); }

TEST(NameScan, HandWrittenFormsGiveWhatTheirPatternsGive) {
  // Needs two to five letters or digits after the last dot, at least one of them a letter: ".mp4"
  // is an extension, ".2010" is not.
  const EcmaRegex extension(u"\\.(?=[a-z0-9]*[a-z])[a-z0-9]{2,5}$", EcmaCase::insensitive);
  const EcmaRegex lowerExtension(u"\\.(?=[a-z0-9]*[a-z])[a-z0-9]{2,5}$");
  const EcmaRegex titleEdges(u"^[\\s\\[\\]()\\-]+|[\\s\\[\\]()\\-]+$");
  // The two ends differ: an opening bracket or parenthesis is dropped only at the tail, so "x ["
  // becomes "x " without its bracket and then "x", while "[x" stays whole.
  const EcmaRegex episodeEdges(u"^[\\s\\-:]+|[\\s\\-:(\\[]+$");
  const EcmaRegex twoLetters(u"[^\\W\\d_]{2}");
  const EcmaRegex groupFolder(
      u"^(?:(?:season|series|s)\\s*\\d{1,2}|specials|dis[ck]\\s*\\d+|cd\\s*\\d+)$",
      EcmaCase::insensitive);
  // Separators inside a phrase are exactly one character, so "behind  the scenes" with two spaces
  // fails. Only "bonus disc" may also be written with none.
  const EcmaRegex extraFolder(
      u"^(?:extras?|featurettes?|behind[ ._-]the[ ._-]scenes|deleted[ ._-]scenes|interviews?|"
      u"scenes|shorts|trailers?|samples?|bonus(?:[ ._-]features?)?|bonus[ ._-]?disc|bloopers|"
      u"other)$",
      EcmaCase::insensitive);
  // Optional tails make the length of a match matter: "Extended Cut" is one word, but "Extended
  // Cuts" gives only "Extended", because the boundary fails after "Cut". The audio form needs
  // white space between its digits, so "DD5 1" matches and "DD51" does not.
  const EcmaRegex releaseWord(
      u"\\b(?:DVDRip|DVDScr|DVD[59R]?|HDTV|PDTV|HDRip|BRRip|BDRemux|Blu-?Ray|UHD|XviD|DivX|"
      u"E?AC3|DDP?\\s?\\d\\s\\d|TrueHD|Atmos|FLAC|10bit|8bit|TRUEFRENCH|VOSTFR|VFF|MULTi|"
      u"SUBFRENCH|PROPER|REPACK|INTERNAL|LIMITED|UNRATED|UNCUT|REMASTERED|EXTENDED(?:\\s+(?:CUT|"
      u"EDITION))?|Director'?s\\s+Cut|Theatrical\\s+Cut|DUBBED|AMZN|DSNP|HMAX|ATVP|IMAX|PPV)\\b",
      EcmaCase::insensitive);
  // Built without the insensitive flag the other two word lists get, so pieces like "French" and
  // "web" check that the scanner respects case.
  const EcmaRegex upperReleaseWord(
      u"\\b(?:FRENCH|GERMAN|ITALIAN|SPANISH|DUTCH|NORDIC|RUSSIAN|WEB|NF|DC|SUBS?)\\b");
  // The closing boundary decides whether a plus sign belongs to the tag. In "HDR10+" at the end of
  // a text the match falls back to the five characters "HDR10"; in "HDR10+DV" a letter follows, so
  // the plus is included.
  const EcmaRegex technicalTag(
      u"\\b(?:2160p|1080p|720p|480p|4K|BluRay|BDRip|WEB[ ._-]?DL|WEBRip|HDR10\\+?|HDR|DV|"
      u"x26[45]|H[ .]?26[45]|HEVC|AV1|REMUX|AAC|DTS|\\d{3,4}x\\d{3,4}|CD\\s?\\d{1,2}|"
      u"DIS[CK]\\s?\\d{1,2})\\b",
      EcmaCase::insensitive);

  // The copy is changed in the loop: a length of 3 gets ".mKv", a length of 6 gets ".2010". The
  // mixed case tells the two extension modes apart, and the digits must be refused by both.
  for (QString text : scanTexts(30000)) {
    // Extensions are tried on texts that end like file names too.
    if (text.size() % 3 == 0) text += (text.size() % 2 ? u".mKv" : u".2010");
    const EcmaMatch ext = extension.match(text);
    EXPECT_EQ(name_scan::extensionStart(text, true), ext.hasMatch() ? ext.capturedStart() : -1)
        << text.toStdString();
    const EcmaMatch lower = lowerExtension.match(text);
    EXPECT_EQ(name_scan::extensionStart(text, false), lower.hasMatch() ? lower.capturedStart() : -1)
        << text.toStdString();
    EXPECT_EQ(name_scan::withoutEdges(text, name_scan::titleEdge, name_scan::titleEdge).toString(),
              removedAll(titleEdges, text))
        << text.toStdString();
    EXPECT_EQ(
        name_scan::withoutEdges(text, name_scan::episodeTitleLead, name_scan::episodeTitleTrail)
            .toString(),
        removedAll(episodeEdges, text))
        << text.toStdString();
    EXPECT_EQ(name_scan::hasTwoLetters(text), twoLetters.match(text).hasMatch())
        << text.toStdString();
    // Both folder patterns are anchored at each end and allow no outer spaces, so scanner and
    // pattern are given the same trimmed view.
    const QStringView trimmed = name_scan::trimmedView(text);
    EXPECT_EQ(name_scan::isGroupFolder(trimmed), groupFolder.match(trimmed).hasMatch())
        << text.toStdString();
    EXPECT_EQ(name_scan::isExtraFolder(trimmed), extraFolder.match(trimmed).hasMatch())
        << text.toStdString();
    // Word lists on text without surrogates (the parser leaves the rest to the pattern): every
    // match in order, and a search from inside the text.
    if (ecmaHasSurrogate(text)) continue;
    const std::pair<const EcmaRegex*, qsizetype (*)(QStringView, qsizetype)> wordLists[] = {
        {&technicalTag, name_scan::technicalTagAt},
        {&releaseWord, name_scan::releaseWordAt},
        {&upperReleaseWord, name_scan::upperReleaseWordAt}};
    // The scanner is walked in step with the pattern, each search starting where the previous
    // match ended.
    for (const auto& [regex, wordAt] : wordLists) {
      qsizetype from = 0;
      regex->forEach(text, 0, [&](const EcmaMatch& match) {
        const name_scan::Span word = name_scan::findWord(text, from, wordAt);
        EXPECT_EQ(word.start, match.capturedStart()) << text.toStdString();
        EXPECT_EQ(word.end, match.capturedEnd()) << text.toStdString();
        // Advancing by the pattern's end, not the scanner's, keeps one wrong result from spoiling
        // the comparisons after it.
        from = match.capturedEnd();
        return true;
      });
      // After the last match the scanner must find nothing more. If the pattern had no match at
      // all, from is still 0 and this covers the whole text.
      EXPECT_FALSE(name_scan::findWord(text, from, wordAt).found()) << text.toStdString();
      // Starting midway tests what counts as a boundary at the offset. In "480p720p" the offset is
      // 4, where a scanner that ignored the "p" before it would wrongly see a word start.
      const qsizetype inside = text.size() / 2;
      const EcmaMatch later = regex->match(text, inside);
      EXPECT_EQ(name_scan::findWord(text, inside, wordAt).start,
                later.hasMatch() ? later.capturedStart() : -1)
          << text.toStdString();
    }
  }
}

// A quick test may only say "cannot match" where its pattern indeed finds nothing.
TEST(NameScan, QuickTestsNeverRuleOutAMatch) {
  // The member possible is a plain function pointer, so the lambdas in the table cannot capture
  // anything.
  struct Guard {
    const char16_t* pattern;
    EcmaCase caseMode;
    bool (*possible)(QStringView);
  };
  using namespace name_scan;
  // Each quick test checks something its pattern cannot match without. For "a k a" that is just
  // the letter k, since optional spaces between the letters rule out a search for "aka".
  // Case-insensitive patterns need a test that folds case as well; the sensitive ones look at the
  // raw characters.
  const Guard guards[] = {
      {u"\\bS(\\d{1,2})((?:E\\d{1,3})+)", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).seasonBeforeDigit(); }},
      {u"\\bS(\\d{1,4})\\s?-?\\s?E(\\d{1,4})(?!\\d)", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).seasonBeforeDigit(); }},
      {u"\\bSeason\\s*(\\d{1,2})\\s*Episode\\s*(\\d{1,3})\\b", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).contains(u"episode"); }},
      {u"\\b(?:S|Season\\s*)(\\d{1,2})\\s*Extras?\\b", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).contains(u"extra"); }},
      {u"(?<![\\w])(\\d{1,2})x(\\d{2,3})((?:x\\d{2,3})*)(?![\\w])", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).digitXDigit(); }},
      {u"(?<!\\d)(?<!\\dx)(?:19|20)\\d{2}(?!\\d)(?!x\\d)", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).century(); }},
      {u"\\b(?:Episode|Ep)\\s?(\\d{1,4})(?![\\w])", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).contains(u"ep"); }},
      {u"\\bE(\\d{2,4})(?![\\w])", EcmaCase::sensitive,
       [](QStringView t) { return charBeforeDigit(t, u'E'); }},
      {u"\\s?[\\[【](\\d{1,4})(?:v\\d)?[\\]】]", EcmaCase::sensitive,
       [](QStringView t) { return charBeforeDigit(t, u'[') || charBeforeDigit(t, u'【'); }},
      {u"\\s+a\\s?k\\s?a\\s+.*$", EcmaCase::insensitive,
       [](QStringView t) { return FoldedText(t).contains(u"k"); }},
      {u"\\b(?:deleted[ ._-]scenes?|bloopers|gag[ ._-]reel|featurette)\\b|^sample[ ._-]|"
       u"[ ._-]sample$",
       EcmaCase::insensitive, [](QStringView t) { return mayBeExtraName(t); }},
  };
  QStringList texts = scanTexts(20000);
  texts += {"\u017F01E02", "S01\u212Axtra", "Ep\u00A012", "a \u212Aa x", "x 19\u017F", "E\u017Fo"};
  for (const Guard& guard : guards) {
    const EcmaRegex regex(guard.pattern, guard.caseMode);
    for (const QString& text : texts) {
      // A true answer proves nothing and is skipped: "deep" contains "ep" without being an
      // episode. Only a rejection can be wrong here.
      if (guard.possible(text)) continue;
      EXPECT_FALSE(regex.match(text).hasMatch())
          << QString::fromUtf16(guard.pattern).toStdString() << " on " << text.toStdString();
    }
  }
}

}  // namespace
