#pragma once

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace cdl {
struct AppTheme;
}

namespace cdl::player {

// The player's glyphs: code points of the Lucide icon font that scripts/bootstrap pins.
enum class PlayerGlyph : char32_t {
  back = 57416,          // arrow-left
  check = 57452,         // check
  chevronRight = 57455,  // chevron-right
  play = 57660,
  pause = 57646,
  rewind = 57671,
  fastForward = 57533,
  clock = 57479,
  speed = 57791,  // gauge
  volume = 57771,
  muted = 57772,
  stop = 57703,  // square
  repeat = 57670,
  repeatOne = 57853,
  sleep = 57824,  // timer
  audio = 58714,  // audio-lines
  subtitles = 58276,
  picture = 57590,  // image
  frame = 57515,    // crop
  pictureInPicture = 58286,
  exitPictureInPicture = 58287,
  alignment = 58199,   // wand-sparkles
  emptyState = 58501,  // monitor-play
  skipBack = 57695,
  skipForward = 57696,
};

// Colours and fonts shared by every control of the player. The player always draws on the
// dark theme, whatever the rest of the application shows.
struct PlayerStyle {
  // The primary colour of the dark theme: what marks a current or active state.
  static QColor accent(const QWidget* context = nullptr);
  static QColor text();        // near-white primary text
  static QColor mutedText();   // secondary text, disabled entries (181, 181, 190)
  static QColor background();  // the page's near-black (9, 9, 11)
  static QColor amber();       // the remote badge (242, 184, 75)
  static QColor glassFill();
  static QColor glassBorder();
  static QColor error(const QWidget* context = nullptr);
  // The dark theme with the Chinese fallback font of the current language pinned.
  static const AppTheme& theme(const QWidget* context = nullptr);
  // A text font of the theme at a pixel size; `tabular` asks for equal-width figures.
  static QFont font(const QWidget* context, qreal pixelSize, QFont::Weight weight = QFont::Normal,
                    bool tabular = false);
  static QFont iconFont(int pixelSize);
};

// Announces a widget of the kit with this role (and its accessible name) to assistive
// technology.
void setPlayerAccessibleRole(QWidget* widget, QAccessible::Role role);

}  // namespace cdl::player
