#pragma once

#include <QRect>
#include <QSize>

class QLabel;

namespace cdl::media {

// Where the text subtitle box stands in a view of `area`: as wide as its longest line up to the
// view's width less 32 (only a longer line wraps), centred, its bottom 24 × scale above the
// bottom of the view plus the lift, never above the top.
QRect subtitleBoxGeometry(QLabel* box, QSize area, double scale, int lift);

}  // namespace cdl::media
