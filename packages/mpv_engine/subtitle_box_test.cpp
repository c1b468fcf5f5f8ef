#include "packages/mpv_engine/subtitle_box.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>

namespace cdl::media {
namespace {

// The overlay as the video widget styles it.
struct Box {
  explicit Box(const QString& html) {
    label.setAlignment(Qt::AlignCenter);
    label.setWordWrap(true);
    label.setStyleSheet(
        QStringLiteral("QLabel { color: white; background: rgba(0,0,0,170); font-size: 32px; "
                       "padding: 0px 16px; }"));
    label.setText(html);
    label.ensurePolished();
  }
  int lineHeight() { return QFontMetrics(label.font()).lineSpacing(); }
  QLabel label;
};

TEST(SubtitleBox, ALineThatFitsTheViewStaysOneLineAndOnlyALongerOneWraps) {
  const QString line = QStringLiteral("Somewhere far beyond the hills, the old road waits for us");
  struct Case {
    const char* name;
    QSize area;
  };
  for (const Case& c : {Case{"wide", {1920, 1080}}, Case{"desktop", {1280, 720}}}) {
    SCOPED_TRACE(c.name);
    Box box(line);
    const QRect r = subtitleBoxGeometry(&box.label, c.area, 1.0, 0);
    EXPECT_LT(r.height(), 2 * box.lineHeight());
    EXPECT_GE(r.width(), QFontMetrics(box.label.font()).horizontalAdvance(line));
    EXPECT_NEAR(r.center().x(), c.area.width() / 2, 1);
    EXPECT_EQ(r.bottom() + 1, c.area.height() - 24);
  }
  // Narrower than the line: the box takes the view's width and wraps.
  Box narrow(line);
  const QRect r = subtitleBoxGeometry(&narrow.label, {480, 320}, 1.0, 0);
  EXPECT_EQ(r.width(), 480 - 32);
  EXPECT_GE(r.height(), 2 * narrow.lineHeight());
  // Two lines of its own stay two lines; the lift raises the box.
  Box two(QStringLiteral("First line<br>Second line"));
  const QRect lifted = subtitleBoxGeometry(&two.label, {1920, 1080}, 1.0, 120);
  EXPECT_LT(lifted.height(), 3 * two.lineHeight());
  EXPECT_EQ(lifted.bottom() + 1, 1080 - 24 - 120);
}

}  // namespace
}  // namespace cdl::media
