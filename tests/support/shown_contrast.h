#pragma once

// How well what a widget paints stands out from what it is painted on, read from its window's
// rendering: a glyph or a text a person cannot see (white on a light card) has next to no
// contrast. Header only: used by the test programs of ui and above.

#include <QApplication>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QRegion>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui/components/app_icons.h"

namespace cdl::test {

// The WCAG contrast ratio of two colours: 1 for equal ones, 21 for black on white.
inline double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast between the most common colour of the widget's visible area in the
// shot of its window (what it is drawn on) and any other colour there (what it draws).
inline double shownContrast(const QImage& shot, QWidget* window, const QWidget* w) {
  const QRect visible = w->visibleRegion().boundingRect();
  if (visible.isEmpty()) return 0;
  const double scale = shot.devicePixelRatio();
  const QRect local(w->mapTo(window, visible.topLeft()) * scale, visible.size() * scale);
  const QRect area = local & shot.rect();
  if (area.isEmpty()) return 0;  // outside the window: nobody sees it there
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++counts[shot.pixel(x, y)];
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) {
      most = it.value();
      background = it.key();
    }
  double best = 1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    best = std::max(best, contrastRatio(QColor(it.key()), QColor(background)));
  return best;
}

// The glyphs (IconView) and non-empty labels shown whole under root whose drawing stands out less
// than `minimum` from what they are drawn on, one line each with the contrast found.
inline QStringList faintViews(QWidget* window, QWidget* root, double minimum = 2.0) {
  QApplication::processEvents();
  const QImage shot = window->grab().toImage();
  QStringList faint;
  const QList<QWidget*> all = root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    if (!w->isVisibleTo(window) || w->width() <= 0 || w->height() <= 0) continue;
    const auto* label = qobject_cast<QLabel*>(w);
    const bool glyph = qobject_cast<IconView*>(w) != nullptr;
    if (!glyph && !(label && !label->text().trimmed().isEmpty())) continue;
    // Only what is shown whole: a label cut by a scroll area's edge may show its margin alone.
    if (w->visibleRegion().boundingRect() != w->rect()) continue;
    const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
    if (!window->rect().contains(inWindow)) continue;
    const double contrast = shownContrast(shot, window, w);
    if (contrast == 0 || contrast >= minimum) continue;
    const QString name =
        w->objectName().isEmpty()
            ? (label ? label->text() : QString::fromLatin1(w->metaObject()->className()))
            : w->objectName();
    faint << QStringLiteral("%1 (contrast %2)").arg(name).arg(contrast, 0, 'f', 2);
  }
  return faint;
}

}  // namespace cdl::test
