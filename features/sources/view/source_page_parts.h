/*
 * Declares the glyph code points and the two widget builders that the page's source files use. The
 * builders are defined in source_page.cpp and return widgets without a parent, so the caller must
 * place them in a layout.
 */
#pragma once

// What the source page's files share: its glyphs and the small widgets they all build.
#include <QColor>

#include "l10n/source_page_texts.h"

class QFrame;

namespace cdl {

class AppTheme;
class IconView;

using SPT = SourcePageText;

// These code points lie in Unicode's Private Use Area, so they draw as intended only with the icon
// font that assigns them.
inline constexpr char32_t kGlyphPlus = 0xE13D;
inline constexpr char32_t kGlyphBack = 0xE04A;
inline constexpr char32_t kGlyphWarning = 0xE193;
inline constexpr char32_t kGlyphFolder = 0xE0D7;
inline constexpr char32_t kGlyphFile = 0xE080;
inline constexpr char32_t kGlyphExpanded = 0xE06D;
inline constexpr char32_t kGlyphCollapsed = 0xE06F;
inline constexpr char32_t kGlyphRefresh = 0xE145;
inline constexpr char32_t kGlyphHidden = 0xE0BA;
inline constexpr char32_t kGlyphSyncSpace = 0xE1AE;
inline constexpr char32_t kGlyphSignIn = 0xE10D;
inline constexpr char32_t kGlyphHide = 0xE0BB;
inline constexpr char32_t kGlyphAddFolder = 0xE0D9;
inline constexpr char32_t kGlyphBrowse = 0xE247;
inline constexpr char32_t kGlyphSettings = 0xE154;
inline constexpr char32_t kGlyphEdit = 0xE1F9;
inline constexpr char32_t kGlyphDisable = 0xE12E;
inline constexpr char32_t kGlyphEnable = 0xE13C;
inline constexpr char32_t kGlyphDelete = 0xE18E;

IconView* sourcePageGlyph(char32_t glyph, int size, const QColor& color);
// The border colour is written into the style sheet when the line is made; another theme needs a
// new divider.
QFrame* sourcePageDivider(const AppTheme& theme);

}  // namespace cdl
