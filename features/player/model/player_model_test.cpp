/*
 * Feeds tables of values to the player's model types: language tags, stored subtitle choices and
 * their matching, speed and delay formatting, the A-B loop, and the stepping through audio and
 * subtitle tracks. Each test builds its own data and needs no running player. The small helpers
 * create optional texts and embedded subtitle options; the key made from an option's id, such as
 * "embedded:2", is what the matching and cycling tests look for.
 */
#include <gtest/gtest.h>

#include "features/player/controller/audio_track_controller.h"
#include "features/player/model/playback_tools_state.h"
#include "features/player/model/subtitle_choice.h"
#include "features/player/model/subtitle_state.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// A null pointer stands for no value, while "" gives a present but empty text. The tables need
// both, since an empty tag is an input of its own.
std::optional<QString> opt(const char* text) {
  return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

// The id goes into both the key and playerId, so a test can check a match through either. A null
// language leaves the option without one.
SubtitleOption embedded(int id, const char* name, const char* language) {
  SubtitleOption option;
  option.key = SubtitleOption::embeddedKey(id);
  option.source = EmbeddedSubtitle{};
  option.name = QString::fromUtf8(name);
  option.language = opt(language);
  option.playerId = id;
  return option;
}

}  // namespace

// Covers padding, letter case, both separators, and three-letter codes that map to two letters. An
// unknown word is merely lowercased, as with "Chinese", while "und" and tags with nothing before
// the separator have no base.
TEST(SubtitleLanguageBase, TableOfTags) {
  const std::pair<const char*, const char*> cases[] = {
      {" ENG ", "en"},       {"chi", "zh"},          {"zho", "zh"},    {"yue", "zh"},
      {"zh-Hans", "zh"},     {"zh_CN", "zh"},        {"ZH", "zh"},     {"pt_BR", "pt"},
      {"pt-BR", "pt"},       {"fre", "fr"},          {"ger", "de"},    {"nob", "no"},
      {"per", "fa"},         {"Chinese", "chinese"}, {"und", nullptr}, {"", nullptr},
      {"und-Latn", nullptr}, {"-en", nullptr}};
  for (const auto& [tag, base] : cases) {
    EXPECT_EQ(subtitleLanguageBase(opt(tag)), opt(base)) << tag;
  }
  EXPECT_EQ(subtitleLanguageBase(std::nullopt), std::nullopt);
}

// The comparison is on the exact text, so field order counts. Absent values are written as null
// rather than left out, the space in the file URL becomes %20, and a rule gets its kind moved to
// the front.
TEST(SubtitleChoice, EncodesInItsStoredForm) {
  const std::pair<SubtitleChoice, const char*> cases[] = {
      {OffChoice{}, R"({"kind":"off"})"},
      {EmbeddedChoice{std::nullopt, QStringLiteral("Main"), std::nullopt},
       R"({"kind":"embedded","player_id":null,"name":"Main","language":null})"},
      {EmbeddedChoice{3, QStringLiteral("中文"), QStringLiteral("chi")},
       R"({"kind":"embedded","player_id":3,"name":"中文","language":"chi"})"},
      {ExternalChoice{QUrl(QStringLiteral("file:///tmp/a b.srt"))},
       R"({"kind":"external","file":"file:///tmp/a%20b.srt"})"},
      {RecognizedChoice{QStringLiteral("b1")}, R"({"kind":"recognized","binding_id":"b1"})"},
      {SubtitleRuleChoice{OrderedJson{{"enabled", false}, {"kind", "x"}}},
       R"({"kind":"x","enabled":false})"}};
  for (const auto& [choice, text] : cases) {
    EXPECT_EQ(encodeSubtitleChoice(choice), QString::fromUtf8(text)) << text;
  }
}

// Input that does not fit gives no choice instead of a partly filled one: a fractional or textual
// player_id, a file that is a number, a disabled rule, an unknown kind, a JSON value that is no
// object, or text cut short. A missing or null name is tolerated and becomes empty.
TEST(SubtitleChoice, DecodesOnlyWhatItCanUse) {
  struct Case {
    const char* text;
    std::optional<SubtitleChoice> expected;
  };
  const Case cases[] = {
      {R"({"kind":"off"})", OffChoice{}},
      {R"({"kind":"embedded","player_id":2,"name":"Eng","language":"eng"})",
       EmbeddedChoice{2, QStringLiteral("Eng"), QStringLiteral("eng")}},
      {R"({"kind":"embedded","player_id":null,"language":null})",
       EmbeddedChoice{std::nullopt, QString(), std::nullopt}},
      {R"({"kind":"embedded","player_id":2,"name":null})", EmbeddedChoice{2, QString(), {}}},
      {R"({"kind":"embedded","player_id":2.5,"name":"x"})", std::nullopt},
      {R"({"kind":"embedded","player_id":"2","name":"x"})", std::nullopt},
      {R"({"kind":"external","file":"file:///s/a.srt"})",
       ExternalChoice{QUrl(QStringLiteral("file:///s/a.srt"))}},
      {R"({"kind":"external","file":7})", std::nullopt},
      {R"({"kind":"recognized","binding_id":"b"})", RecognizedChoice{QStringLiteral("b")}},
      {R"({"kind":"rule","enabled":false})", std::nullopt},
      {R"({"kind":"other"})", std::nullopt},
      {R"(["off"])", std::nullopt},
      {R"("off")", std::nullopt},
      {R"({"kind":)", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSubtitleChoice(QString::fromUtf8(c.text)), c.expected) << c.text;
  }
}

TEST(SubtitleChoice, EmbeddedAndRuleMatching) {
  const QList<SubtitleOption> twins{embedded(1, "Eng", "eng"), embedded(2, "Eng", "eng")};
  // Id 5 is not listed and two tracks share the name and language, so the choice is ambiguous and
  // nothing matches.
  EXPECT_EQ(EmbeddedChoice({5, QStringLiteral("Eng"), QStringLiteral("eng")}).match(twins),
            std::nullopt);
  // The same twins are told apart once the stored id is among them.
  EXPECT_EQ(EmbeddedChoice({2, QStringLiteral("Eng"), QStringLiteral("eng")}).match(twins)->key,
            QStringLiteral("embedded:2"));
  const QList<SubtitleOption> single{embedded(3, "Eng", "eng")};
  // The id has changed from 7 to 3, but a single track has the name and language, so it is taken.
  EXPECT_EQ(EmbeddedChoice({7, QStringLiteral("Eng"), QStringLiteral("eng")}).match(single)->key,
            QStringLiteral("embedded:3"));

  // Tracks 2 and 3 both have the language base zh, which lets the cases below show that the
  // earlier one is picked.
  const QList<SubtitleOption> tracks{embedded(1, "English", "eng"), embedded(2, "Chinese", "chi"),
                                     embedded(3, "Traditional", "zh-Hant")};
  struct Case {
    OrderedJson rule;
    std::optional<int> expected;
  };
  // A rule that asks for an external origin, a bilingual track or a saved subtitle finds nothing
  // among these embedded tracks. The text "true" is not the boolean, so that bilingual condition
  // has no effect and track 2 is still found.
  const Case cases[] = {
      {{{"enabled", true}, {"language", "zh"}}, 2},
      {{{"enabled", true}, {"language", "en"}, {"origin", "embedded"}}, 1},
      {{{"enabled", true}, {"language", "zh"}, {"origin", "external"}}, std::nullopt},
      {{{"enabled", true}, {"language", "zh"}, {"bilingual", true}}, std::nullopt},
      {{{"enabled", true}, {"language", "zh"}, {"bilingual", "true"}}, 2},
      {{{"enabled", true}, {"language", "zh"}, {"saved_subtitle_uid", "u"}}, std::nullopt},
      {{{"enabled", true}, {"language", "fr"}}, std::nullopt},
      {{{"enabled", true}, {"language", 5}}, std::nullopt},
      {{{"enabled", true}}, std::nullopt}};
  for (const auto& c : cases) {
    const auto found = SubtitleRuleChoice{c.rule}.match(tracks);
    EXPECT_EQ(found ? found->playerId : std::nullopt, c.expected) << c.rule.dump();
  }
}

TEST(PlaybackToolsFormatters, TablesOfValues) {
  // From 1.1, which is no preset, up leads to 1.25 and down to 1.0. Below the lowest preset the
  // step ends at 0.25, and at the top it stays at 4.0.
  const std::tuple<bool, double, double> presets[] = {
      {true, 1.0, 1.25},  {false, 1.0, 0.75},  {true, 1.1, 1.25}, {false, 1.1, 1.0},
      {false, 0.5, 0.25}, {false, 0.25, 0.25}, {true, 4.0, 4.0}};
  for (const auto& [up, from, to] : presets)
    EXPECT_DOUBLE_EQ(nextSpeedPreset(up, from), to) << from;
  // Both limits, then rounding to two decimals: 1.235 goes up to 1.24.
  const std::pair<double, double> clamps[] = {{5, 4.0}, {0.1, 0.25}, {1.234, 1.23}, {1.235, 1.24}};
  for (const auto& [from, to] : clamps) EXPECT_DOUBLE_EQ(clampSpeed(from), to) << from;
  // A boost reaches at least 2.0 and then adds 1.0 up to the cap: 7.5 would be 8.5 and is held at
  // 8.0, and 9.0 comes down to it.
  const std::pair<double, double> boosts[] = {
      {1.0, 2.0}, {1.99, 2.0}, {2.0, 3.0}, {4.0, 5.0}, {7.5, 8.0}, {9.0, 8.0}, {std::nan(""), 2.0}};
  for (const auto& [from, to] : boosts) EXPECT_DOUBLE_EQ(boostSpeed(from), to) << from;
  const std::pair<double, const char*> speeds[] = {
      {1.0, "1×"}, {1.5, "1.5×"}, {0.25, "0.25×"}, {10.0, "10×"}, {1.25, "1.25×"}};
  for (const auto& [speed, text] : speeds) EXPECT_EQ(formatSpeed(speed), QString::fromUtf8(text));
  // The plus sign appears from 1 ms on even though the digits still read 0.00, and 1999 µs counts
  // as 1 ms.
  const std::pair<cdl::playback::Micros, const char*> delays[] = {
      {50ms, "+0.05 s"}, {-50ms, "-0.05 s"},  {0ms, "0.00 s"},
      {1ms, "+0.00 s"},  {1999us, "+0.00 s"}, {1500ms, "+1.50 s"}};
  for (const auto& [delay, text] : delays) EXPECT_EQ(formatDelay(delay), QString::fromUtf8(text));
  // Whole percent with halves going up: 1.125 is 112.5 percent and shows as 113%.
  const std::pair<double, const char*> scales[] = {
      {0.75, "75%"}, {2.0, "200%"}, {1.125, "113%"}, {1.25, "125%"}};
  for (const auto& [scale, text] : scales) {
    EXPECT_EQ(formatSubtitleScale(scale), QString::fromUtf8(text));
  }
}

TEST(AbLoop, AdvancesAndJumps) {
  AbLoop loop = AbLoop{}.advance(10s);
  EXPECT_EQ(loop.phase(), AbPhase::aSet);
  // Choosing the same position again must not create a loop without length.
  EXPECT_EQ(loop.advance(10s), loop);
  // The second point lies before the first, so the two trade places and the loop runs from 5 s to
  // 10 s.
  loop = loop.advance(5s);
  EXPECT_EQ(loop, (AbLoop{5s, 10s}));
  EXPECT_EQ(loop.jumpFor(9s), std::nullopt);
  // Reaching B exactly is enough to jump back.
  EXPECT_EQ(loop.jumpFor(10s), 5s);
  EXPECT_EQ(loop.advance(7s).phase(), AbPhase::off);
}

TEST(AudioTrackState, NextTrack) {
  // Builds tracks from ids alone; the names are empty and have no part in the stepping.
  auto tracks = [](std::initializer_list<int> ids) {
    QList<cdl::playback::PlayerAudioTrack> list;
    for (int id : ids) list << cdl::playback::PlayerAudioTrack{id, QString(), std::nullopt};
    return list;
  };
  struct Case {
    QList<cdl::playback::PlayerAudioTrack> tracks;
    std::optional<int> selected;
    std::optional<int> next;
  };
  // With nothing selected the first track counts as the current one, so the next is 2. Stepping
  // wraps from 3 to 1, an unlisted id 9 starts again at 1, a lone track follows itself, and an
  // empty list has no next.
  const Case cases[] = {{tracks({1, 2, 3}), std::nullopt, 2},
                        {tracks({1, 2, 3}), 3, 1},
                        {tracks({1, 2, 3}), 9, 1},
                        {tracks({4}), std::nullopt, 4},
                        {tracks({}), std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    AudioTrackState state{c.tracks, c.selected, {}};
    EXPECT_EQ(state.nextTrack(), c.next);
  }
  EXPECT_EQ(AudioTrackState{}.current(), std::nullopt);
}

// Going forward, the cycle runs off, first option, second option and back to off. The steps below
// change one state object in turn, so their order matters.
TEST(SubtitleState, ToggleAndCycleTargets) {
  SubtitleState state;
  state.options = {embedded(1, "A", "eng"), embedded(2, "B", "chi")};
  const SubtitleSelection a = SubtitleChosen{QStringLiteral("embedded:1")};
  const SubtitleSelection b = SubtitleChosen{QStringLiteral("embedded:2")};
  const SubtitleSelection off = SubtitleOff{};
  EXPECT_EQ(state.toggleTarget(), off);  // from the default
  state.selection = off;
  state.lastChosen = QStringLiteral("embedded:9");  // no longer listed
  // The remembered key is not among the options, so switching on falls back to the first one.
  EXPECT_EQ(state.toggleTarget(), a);
  EXPECT_EQ(state.cycleTarget(1), a);
  state.selection = b;
  // Past the last option comes off, not the first option again.
  EXPECT_EQ(state.cycleTarget(1), off);
  state.selection = a;
  EXPECT_EQ(state.cycleTarget(-1), off);
  state.selection = SubtitleDefault{};
  // From the default, a step back gives off and a step forward gives the first option.
  EXPECT_EQ(state.cycleTarget(-1), off);
  EXPECT_EQ(state.cycleTarget(1), a);
  // Without options there is nothing to cycle to, not even off.
  EXPECT_EQ(SubtitleState{}.cycleTarget(1), std::nullopt);
}
