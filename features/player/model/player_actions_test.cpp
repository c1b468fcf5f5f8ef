/*
 * Checks the key map and the action table separately, each against expectations written out by
 * hand. The first test sends key presses through resolvePlayerKey and compares the action; the
 * second walks the enum by index and compares label and repeat flag. Both use playerActionName to
 * make a failure readable, so the names must stay distinct for the first test to tell actions
 * apart.
 */
#include "features/player/model/player_actions.h"

#include <gtest/gtest.h>

#include <Qt>

using namespace cdl::player;

namespace {

// One key press and what it should resolve to. An empty action means that the press must be
// ignored, which is checked as strictly as a match.
struct KeyCase {
  // Used for the failure trace and nothing else; the fields below decide what is sent.
  const char* keys;  // how a person names the press
  int key;
  // The order follows the parameters of resolvePlayerKey, with control before shift. All four are
  // bool, so swapped values in a row would still compile.
  bool alt, meta, control, shift;
  std::optional<PlayerAction> action;
};

// Short names of similar length keep the four modifier columns of the table readable.
constexpr bool kNo = false;
constexpr bool kYes = true;

}  // namespace

// Beside the matching presses, the table holds near misses: a modifier too many, Meta with a key
// that works alone, and keys such as Q and Escape that have no action.
TEST(PlayerKeyMap, ResolvesEveryKeyOfTheTableAndNothingElse) {
  using A = PlayerAction;
  // Some rows pin down tolerances that a tidy-up could easily lose: Alt+ArrowLeft equals
  // ArrowLeft, Ctrl+ArrowUp equals ArrowUp, Shift+Plus equals Plus, and Ctrl+Question still opens
  // the help. Their neighbours mark the limits, for example Alt+ArrowDown and Ctrl+Plus, which
  // give nothing.
  const KeyCase cases[] = {
      {"Space", Qt::Key_Space, kNo, kNo, kNo, kNo, A::togglePlay},
      {"Shift+Space", Qt::Key_Space, kNo, kNo, kNo, kYes, std::nullopt},
      {"Select", Qt::Key_Select, kNo, kNo, kNo, kNo, A::togglePlay},
      {"MediaPlayPause", Qt::Key_MediaTogglePlayPause, kNo, kNo, kNo, kNo, A::togglePlay},
      {"Ctrl+MediaPlayPause", Qt::Key_MediaTogglePlayPause, kNo, kNo, kYes, kNo, std::nullopt},
      {"MediaStop", Qt::Key_MediaStop, kNo, kNo, kNo, kNo, A::stop},
      {"MediaFastForward", Qt::Key_AudioForward, kNo, kNo, kNo, kNo, A::jumpForwardMedium},
      {"MediaRewind", Qt::Key_AudioRewind, kNo, kNo, kNo, kNo, A::jumpBackMedium},
      {"ClosedCaptionToggle", Qt::Key_Subtitle, kNo, kNo, kNo, kNo, A::nextSubtitle},
      {"MediaAudioTrack", Qt::Key_AudioCycleTrack, kNo, kNo, kNo, kNo, A::nextAudioTrack},
      {"Info", Qt::Key_Info, kNo, kNo, kNo, kNo, A::showPosition},
      {"ContextMenu", Qt::Key_Menu, kNo, kNo, kNo, kNo, A::toggleControls},
      {"S", Qt::Key_S, kNo, kNo, kNo, kNo, A::stop},
      {"F", Qt::Key_F, kNo, kNo, kNo, kNo, A::toggleFullscreen},
      {"Shift+ArrowLeft", Qt::Key_Left, kNo, kNo, kNo, kYes, A::jumpBackExtraShort},
      {"Shift+ArrowRight", Qt::Key_Right, kNo, kNo, kNo, kYes, A::jumpForwardExtraShort},
      {"ArrowLeft", Qt::Key_Left, kNo, kNo, kNo, kNo, A::jumpBackShort},
      {"Alt+ArrowLeft", Qt::Key_Left, kYes, kNo, kNo, kNo, A::jumpBackShort},
      {"ArrowRight", Qt::Key_Right, kNo, kNo, kNo, kNo, A::jumpForwardShort},
      {"Alt+ArrowRight", Qt::Key_Right, kYes, kNo, kNo, kNo, A::jumpForwardShort},
      {"Ctrl+ArrowLeft", Qt::Key_Left, kNo, kNo, kYes, kNo, A::jumpBackMedium},
      {"Ctrl+ArrowRight", Qt::Key_Right, kNo, kNo, kYes, kNo, A::jumpForwardMedium},
      {"Ctrl+Alt+ArrowLeft", Qt::Key_Left, kYes, kNo, kYes, kNo, A::jumpBackLong},
      {"Ctrl+Alt+ArrowRight", Qt::Key_Right, kYes, kNo, kYes, kNo, A::jumpForwardLong},
      {"Shift+Ctrl+ArrowLeft", Qt::Key_Left, kNo, kNo, kYes, kYes, std::nullopt},
      {"Shift+Alt+ArrowLeft", Qt::Key_Left, kYes, kNo, kNo, kYes, std::nullopt},
      {"Ctrl+Alt+Shift+ArrowLeft", Qt::Key_Left, kYes, kNo, kYes, kYes, std::nullopt},
      {"Plus", Qt::Key_Plus, kNo, kNo, kNo, kNo, A::faster},
      {"Shift+Plus", Qt::Key_Plus, kNo, kNo, kNo, kYes, A::faster},
      {"Ctrl+Plus", Qt::Key_Plus, kNo, kNo, kYes, kNo, std::nullopt},
      {"Shift+Equal", Qt::Key_Equal, kNo, kNo, kNo, kYes, A::faster},
      {"Equal", Qt::Key_Equal, kNo, kNo, kNo, kNo, A::normalSpeed},
      {"Ctrl+Equal", Qt::Key_Equal, kNo, kNo, kYes, kNo, std::nullopt},
      {"Minus", Qt::Key_Minus, kNo, kNo, kNo, kNo, A::slower},
      {"Shift+Minus", Qt::Key_Minus, kNo, kNo, kNo, kYes, std::nullopt},
      {"BracketRight", Qt::Key_BracketRight, kNo, kNo, kNo, kNo, A::fasterFine},
      {"BracketLeft", Qt::Key_BracketLeft, kNo, kNo, kNo, kNo, A::slowerFine},
      {"T", Qt::Key_T, kNo, kNo, kNo, kNo, A::showPosition},
      {"Ctrl+T", Qt::Key_T, kNo, kNo, kYes, kNo, A::jumpToTime},
      {"ArrowUp", Qt::Key_Up, kNo, kNo, kNo, kNo, A::volumeUp},
      {"Ctrl+ArrowUp", Qt::Key_Up, kNo, kNo, kYes, kNo, A::volumeUp},
      {"Shift+ArrowUp", Qt::Key_Up, kNo, kNo, kNo, kYes, std::nullopt},
      {"ArrowDown", Qt::Key_Down, kNo, kNo, kNo, kNo, A::volumeDown},
      {"Alt+ArrowDown", Qt::Key_Down, kYes, kNo, kNo, kNo, std::nullopt},
      {"M", Qt::Key_M, kNo, kNo, kNo, kNo, A::mute},
      {"B", Qt::Key_B, kNo, kNo, kNo, kNo, A::nextAudioTrack},
      {"V", Qt::Key_V, kNo, kNo, kNo, kNo, A::nextSubtitle},
      {"Alt+V", Qt::Key_V, kYes, kNo, kNo, kNo, A::previousSubtitle},
      {"Shift+V", Qt::Key_V, kNo, kNo, kNo, kYes, A::toggleSubtitles},
      {"Ctrl+V", Qt::Key_V, kNo, kNo, kYes, kNo, std::nullopt},
      {"H", Qt::Key_H, kNo, kNo, kNo, kNo, A::subtitleDelayUp},
      {"G", Qt::Key_G, kNo, kNo, kNo, kNo, A::subtitleDelayDown},
      {"K", Qt::Key_K, kNo, kNo, kNo, kNo, A::audioDelayUp},
      {"J", Qt::Key_J, kNo, kNo, kNo, kNo, A::audioDelayDown},
      {"A", Qt::Key_A, kNo, kNo, kNo, kNo, A::cycleAspectRatio},
      {"Z", Qt::Key_Z, kNo, kNo, kNo, kNo, A::cycleZoom},
      {"Shift+Z", Qt::Key_Z, kNo, kNo, kNo, kYes, A::cycleZoomReverse},
      {"O", Qt::Key_O, kNo, kNo, kNo, kNo, A::cycleFitMode},
      {"I", Qt::Key_I, kNo, kNo, kNo, kNo, A::toggleControls},
      {"Shift+S", Qt::Key_S, kNo, kNo, kNo, kYes, A::snapshot},
      {"L", Qt::Key_L, kNo, kNo, kNo, kNo, A::cycleRepeat},
      {"Ctrl+O", Qt::Key_O, kNo, kNo, kYes, kNo, A::openFile},
      {"Question", Qt::Key_Question, kNo, kNo, kNo, kNo, A::shortcutHelp},
      {"Ctrl+Question", Qt::Key_Question, kNo, kNo, kYes, kNo, A::shortcutHelp},
      {"Shift+Slash", Qt::Key_Slash, kNo, kNo, kNo, kYes, A::shortcutHelp},
      {"Shift+Alt+Slash", Qt::Key_Slash, kYes, kNo, kNo, kYes, A::shortcutHelp},
      {"Slash", Qt::Key_Slash, kNo, kNo, kNo, kNo, std::nullopt},
      {"Meta+Question", Qt::Key_Question, kNo, kYes, kNo, kNo, std::nullopt},
      {"Meta+Space", Qt::Key_Space, kNo, kYes, kNo, kNo, std::nullopt},
      {"Meta+ArrowRight", Qt::Key_Right, kNo, kYes, kNo, kNo, std::nullopt},
      {"Q", Qt::Key_Q, kNo, kNo, kNo, kNo, std::nullopt},
      {"Escape", Qt::Key_Escape, kNo, kNo, kNo, kNo, std::nullopt},
      {"GoBack", Qt::Key_Back, kNo, kNo, kNo, kNo, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in the output, since all failures in the loop are reported from the same
    // source lines.
    SCOPED_TRACE(c.keys);
    // The keypad argument is left at its default of false, so these rows cover the main keys.
    const auto got = resolvePlayerKey(c.key, c.alt, c.meta, c.control, c.shift);
    // An assertion rather than an expectation: it ends the test when just one side holds an
    // action, so the dereferences below never meet an empty optional. Rows after such a mismatch
    // are not run.
    ASSERT_EQ(got.has_value(), c.action.has_value());
    if (got) {
      // Compares names instead of enum values, so that a failure prints "jumpBackShort" and not a
      // bare number.
      EXPECT_EQ(playerActionName(*got), playerActionName(*c.action));
    }
  }
}

// Repeats the table's contents in a second form, so that a row moved or changed in one place shows
// up here. A new action needs an entry in both arrays at its enum position.
TEST(PlayerKeyMap, LabelsAndOneShotFlagsAreExact) {
  // Position is what ties an entry to its action: index 17 is jumpToTime, with "Ctrl+T" here and
  // true in the flags below. An array that is too short still compiles; the missing labels would
  // be null pointers and the missing flags false.
  const char* labels[kPlayerActionCount] = {
      "Space",   "S",          "F",          "Shift+←", "Shift+→", "←", "→", "Ctrl+←",
      "Ctrl+→",  "Ctrl+Alt+←", "Ctrl+Alt+→", "+",       "\u2212",  "]", "[", "=",
      "T",       "Ctrl+T",     "↑",          "↓",       "M",       "B", "V", "Alt+V",
      "Shift+V", "H",          "G",          "K",       "J",       "A", "Z", "Shift+Z",
      "O",       "I",          "Shift+S",    "L",       "Ctrl+O",  "?"};
  const bool oneShot[kPlayerActionCount] = {
      true,  true,  true,  false, false, false, false, false, false, false, false, false, false,
      false, false, false, false, true,  false, false, true,  true,  true,  true,  true,  false,
      false, false, false, true,  true,  true,  true,  true,  true,  true,  true,  true};
  // Relies on the enum values running from 0 to kPlayerActionCount - 1 without gaps.
  for (int i = 0; i < kPlayerActionCount; ++i) {
    const auto action = static_cast<PlayerAction>(i);
    SCOPED_TRACE(playerActionName(action).toStdString());
    EXPECT_EQ(playerShortcutLabel(action), QString::fromUtf8(labels[i]));
    EXPECT_EQ(isTogglePlayerAction(action), oneShot[i]);
  }
  // The minus sign, not the hyphen.
  EXPECT_EQ(playerShortcutLabel(PlayerAction::slower).at(0).unicode(), 0x2212);
}
