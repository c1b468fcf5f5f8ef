/*
 * Turns a key with its modifiers into a player action, and looks up the fixed texts and the repeat
 * flag of each action. The two halves meet only in the PlayerAction value: resolvePlayerKey is a
 * chain of cases that never reads the table, while the three lookups at the end read nothing else.
 * A changed shortcut therefore has to be edited twice, in the cases and in the label. No state is
 * kept between key presses.
 */
#include "features/player/model/player_actions.h"

#include <Qt>

namespace cdl::player {

namespace {

// The fixed data of one action. The strings are literals, so the pointers stay valid for the whole
// run.
struct PlayerActionRow {
  const char* name;
  const char* label;  // UTF-8
  // True for actions that must not repeat while the key is held, such as mute; jumps and volume
  // steps have false so that holding the key goes on.
  bool oneShot;
};

// Indexed by PlayerAction.
const PlayerActionRow kPlayerActionRows[kPlayerActionCount] = {
    {"togglePlay", "Space", true},
    {"stop", "S", true},
    {"toggleFullscreen", "F", true},
    {"jumpBackExtraShort", "Shift+\u2190", false},
    {"jumpForwardExtraShort", "Shift+\u2192", false},
    {"jumpBackShort", "\u2190", false},
    {"jumpForwardShort", "\u2192", false},
    {"jumpBackMedium", "Ctrl+\u2190", false},
    {"jumpForwardMedium", "Ctrl+\u2192", false},
    {"jumpBackLong", "Ctrl+Alt+\u2190", false},
    {"jumpForwardLong", "Ctrl+Alt+\u2192", false},
    {"faster", "+", false},
    {"slower", "\u2212", false},
    {"fasterFine", "]", false},
    {"slowerFine", "[", false},
    {"normalSpeed", "=", false},
    {"showPosition", "T", false},
    {"jumpToTime", "Ctrl+T", true},
    {"volumeUp", "\u2191", false},
    {"volumeDown", "\u2193", false},
    {"mute", "M", true},
    {"nextAudioTrack", "B", true},
    {"nextSubtitle", "V", true},
    {"previousSubtitle", "Alt+V", true},
    {"toggleSubtitles", "Shift+V", true},
    {"subtitleDelayUp", "H", false},
    {"subtitleDelayDown", "G", false},
    {"audioDelayUp", "K", false},
    {"audioDelayDown", "J", false},
    {"cycleAspectRatio", "A", true},
    {"cycleZoom", "Z", true},
    {"cycleZoomReverse", "Shift+Z", true},
    {"cycleFitMode", "O", true},
    {"toggleControls", "I", true},
    {"snapshot", "Shift+S", true},
    {"cycleRepeat", "L", true},
    {"openFile", "Ctrl+O", true},
    {"shortcutHelp", "?", true},
};

// The enum value is used as the index without a range check, so the table must list its rows in
// the order of PlayerAction. A row out of place would give its action another one's label, name
// and flag.
const PlayerActionRow& actionRow(PlayerAction action) {
  return kPlayerActionRows[static_cast<int>(action)];
}

}  // namespace

std::optional<PlayerAction> resolvePlayerKey(int key, bool alt, bool meta, bool control, bool shift,
                                             bool keypad) {
  using A = PlayerAction;
  // Checked before the switch, so no case below has to consider Meta.
  if (meta) return std::nullopt;
  const bool plain = !shift && !alt && !control;
  // For keys that have one meaning and accept no modifier: Space toggles play, Shift+Space gives
  // nothing.
  auto onlyPlain = [plain](A action) -> std::optional<A> {
    if (plain) return action;
    return std::nullopt;
  };
  switch (key) {
    // Remote and media keys.
    case Qt::Key_Select:
    case Qt::Key_MediaTogglePlayPause:
      return onlyPlain(A::togglePlay);
    case Qt::Key_MediaStop:
      return onlyPlain(A::stop);
    case Qt::Key_AudioForward:
      return onlyPlain(A::jumpForwardMedium);
    case Qt::Key_AudioRewind:
      return onlyPlain(A::jumpBackMedium);
    case Qt::Key_Subtitle:
      return onlyPlain(A::nextSubtitle);
    case Qt::Key_AudioCycleTrack:
      return onlyPlain(A::nextAudioTrack);
    case Qt::Key_Info:
      return onlyPlain(A::showPosition);
    case Qt::Key_Menu:
      return onlyPlain(A::toggleControls);
    case Qt::Key_Left:
    case Qt::Key_Right: {
      const bool left = key == Qt::Key_Left;
      // Each arrow combination is matched in full, so Shift with Ctrl or Alt falls through to
      // none.
      if (shift && !alt && !control) return left ? A::jumpBackExtraShort : A::jumpForwardExtraShort;
      // Alt is left out of this test on purpose of the mapping: Alt+Left gives the same short jump
      // as Left alone. Ctrl+Alt is not caught here because control must be false.
      if (!shift && !control) return left ? A::jumpBackShort : A::jumpForwardShort;
      if (control && !alt && !shift) return left ? A::jumpBackMedium : A::jumpForwardMedium;
      if (control && alt && !shift) return left ? A::jumpBackLong : A::jumpForwardLong;
      return std::nullopt;
    }
    case Qt::Key_Up:
    case Qt::Key_Down:
      // Ctrl is not tested, so Ctrl+Up changes the volume just as Up does.
      if (shift || alt) return std::nullopt;
      return key == Qt::Key_Up ? A::volumeUp : A::volumeDown;
    case Qt::Key_Plus:
      // Shift is let through, because many keyboard layouts need it to type a plus.
      if (alt || control) return std::nullopt;
      return A::faster;
    case Qt::Key_Equal:
      if (alt || control) return std::nullopt;
      // Where plus shares a key with the equals sign, Shift may arrive with Key_Equal; it then
      // counts as plus.
      return shift ? A::faster : A::normalSpeed;
    case Qt::Key_Minus:
      return onlyPlain(A::slower);
    case Qt::Key_BracketRight:
      return onlyPlain(A::fasterFine);
    case Qt::Key_BracketLeft:
      return onlyPlain(A::slowerFine);
    case Qt::Key_Slash:
    case Qt::Key_Question:
      // Key_Question is accepted with or without Shift, as the character already tells what was
      // typed. Key_Slash needs Shift, and a bare slash gives nothing. Ctrl and Alt are ignored for
      // both.
      if (shift || key == Qt::Key_Question) return A::shortcutHelp;
      return std::nullopt;
    case Qt::Key_Space:
      return onlyPlain(A::togglePlay);
    default:
      break;
  }
  (void)keypad;  // the keypad's Plus and Minus are the same keys here
  // Qt numbers the letter keys from A to Z without gaps, which the subtraction below relies on:
  // Key_C lies 2 after Key_A and gives 'C'. Anything outside the range has no action.
  if (key < Qt::Key_A || key > Qt::Key_Z) return std::nullopt;
  const char letter = static_cast<char>('A' + (key - Qt::Key_A));
  // Each block for a single modifier returns in every case, so an unlisted combination such as
  // Ctrl+V never falls through to the action of the plain letter.
  if (control && !alt && !shift) {
    if (letter == 'T') return A::jumpToTime;
    if (letter == 'O') return A::openFile;
    return std::nullopt;
  }
  if (shift && !alt && !control) {
    if (letter == 'V') return A::toggleSubtitles;
    if (letter == 'Z') return A::cycleZoomReverse;
    if (letter == 'S') return A::snapshot;
    return std::nullopt;
  }
  if (alt && !shift && !control) {
    if (letter == 'V') return A::previousSubtitle;
    return std::nullopt;
  }
  // Only letters with two or more modifiers are left at this point besides the plain ones.
  if (!plain) return std::nullopt;
  switch (letter) {
    case 'S':
      return A::stop;
    case 'F':
      return A::toggleFullscreen;
    case 'T':
      return A::showPosition;
    case 'M':
      return A::mute;
    case 'B':
      return A::nextAudioTrack;
    case 'V':
      return A::nextSubtitle;
    case 'H':
      return A::subtitleDelayUp;
    case 'G':
      return A::subtitleDelayDown;
    case 'K':
      return A::audioDelayUp;
    case 'J':
      return A::audioDelayDown;
    case 'A':
      return A::cycleAspectRatio;
    case 'Z':
      return A::cycleZoom;
    case 'O':
      return A::cycleFitMode;
    case 'I':
      return A::toggleControls;
    case 'L':
      return A::cycleRepeat;
    default:
      return std::nullopt;
  }
}

// Decoded as UTF-8 because the arrows and the minus sign lie outside Latin-1.
QString playerShortcutLabel(PlayerAction action) {
  return QString::fromUtf8(actionRow(action).label);
}

bool isTogglePlayerAction(PlayerAction action) { return actionRow(action).oneShot; }

QString playerActionName(PlayerAction action) {
  return QString::fromLatin1(actionRow(action).name);
}

}  // namespace cdl::player
