/*
 * Approximates a Gaussian blur with three box passes on a reduced copy of the picture.
 * blurredImage() shrinks the source, derives the box widths from sigma, runs each pass along rows
 * and then columns, and scales the result up to the requested size. The passes work in place on
 * 32-bit premultiplied pixels and reflect indexes at the borders, so edges do not darken.
 */
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "features/library/detail_kit/detail_backdrops.h"

namespace cdl {

namespace {

// Mirrored index: -1 -> 0, n -> n-1 (the edge is repeated once, as a mirror does).
int detailBlurMirror(int i, int n) {
  // The modulo lets a radius exceed the line length. With n = 4, index 5 gives 8 - 1 - 5 = 2, and
  // -1 wraps to 7 and gives 0.
  if (n == 1) return 0;
  const int period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// One box pass of radius r along rows (horizontal) or columns, channels premultiplied.
void detailBoxPass(QImage& image, int r, bool horizontal) {
  if (r <= 0) return;
  const int w = image.width(), h = image.height();
  const int length = horizontal ? w : h, lines = horizontal ? h : w;
  const int span = 2 * r + 1;
  // The line is copied first because results are written back into the image; reading from there
  // would feed blurred pixels into the window.
  std::vector<QRgb> line(length);
  for (int l = 0; l < lines; ++l) {
    for (int i = 0; i < length; ++i) {
      line[i] = horizontal ? reinterpret_cast<const QRgb*>(image.constScanLine(l))[i]
                           : reinterpret_cast<const QRgb*>(image.constScanLine(i))[l];
    }
    // Running sums over the window make the cost per pixel independent of the radius: each step
    // adds one entering pixel and subtracts one leaving.
    int sa = 0, sr = 0, sg = 0, sb = 0;
    for (int k = -r; k <= r; ++k) {
      const QRgb p = line[detailBlurMirror(k, length)];
      sa += qAlpha(p), sr += qRed(p), sg += qGreen(p), sb += qBlue(p);
    }
    for (int i = 0; i < length; ++i) {
      const QRgb out = qRgba(sr / span, sg / span, sb / span, sa / span);
      if (horizontal) {
        reinterpret_cast<QRgb*>(image.scanLine(l))[i] = out;
      } else {
        reinterpret_cast<QRgb*>(image.scanLine(i))[l] = out;
      }
      const QRgb gone = line[detailBlurMirror(i - r, length)];
      const QRgb come = line[detailBlurMirror(i + r + 1, length)];
      sa += qAlpha(come) - qAlpha(gone);
      sr += qRed(come) - qRed(gone);
      sg += qGreen(come) - qGreen(gone);
      sb += qBlue(come) - qBlue(gone);
    }
  }
}

}  // namespace

QImage blurredImage(const QImage& source, QSize size, qreal sigma) {
  if (source.isNull() || size.isEmpty()) return {};
  // A wide blur leaves nothing finer than sigma / 3: work at that scale and draw it larger.
  const qreal scale = std::max<qreal>(1, sigma / 3);
  // For sigma 70 the scale is 23.3, so 640x480 is worked at 28x21. A sigma of 3 or less keeps full
  // size.
  const QSize small(std::max(1, int(std::ceil(size.width() / scale))),
                    std::max(1, int(std::ceil(size.height() / scale))));
  QImage work = source.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal s = sigma / scale;
  // Three box passes approximate the Gaussian.
  const double ideal = std::sqrt(12.0 * s * s / 3 + 1);
  // Box widths must be odd to have a centre pixel. With s = 3 the ideal is 6.08, so lower becomes
  // 5 and upper 7; m is 1.5 and rounds to 2, giving widths 5, 5, 7 and radii 2, 2, 3. Sigma 0
  // gives three widths of 1, which leave the pixels as they are.
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = (12.0 * s * s - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0);
  const int smaller = int(std::lround(m));
  for (int pass = 0; pass < 3; ++pass) {
    const int width = pass < smaller ? lower : upper;
    const int radius = (width - 1) / 2;
    detailBoxPass(work, radius, true);
    detailBoxPass(work, radius, false);
  }
  return work.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace cdl
