/*
 * Renders the player's widgets together on one page and takes a screenshot for each pairing of two
 * locales and two brightness modes. KitScreensGallery builds the whole page in its constructor
 * from fixed sample values, with no playback behind it. The test sets up locale and host, shows a
 * fresh gallery, fakes a hover on its seek bar and waits for the animations to end before it grabs
 * the image. Beside the pictures it checks the dark background in each round and one translated
 * text in the Chinese ones.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "features/player/model/player_time.h"
#include "features/player/widgets/player_chrome.h"
#include "features/player/widgets/player_controls.h"
#include "features/player/widgets/player_seek_bar.h"
#include "l10n/player_kit_texts.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;

namespace {

// A stand-in for the engine's picture.
class KitScreensPicture : public QWidget {
 protected:
  // A diagonal gradient from corner to corner makes the picture's edges and any cropping visible
  // against the flat page.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), height());
    gradient.setColorAt(0, QColor(38, 70, 110));
    gradient.setColorAt(1, QColor(120, 60, 40));
    painter.fillRect(rect(), gradient);
  }
};

// Everything of the kit on one dark surface, the way the page stacks it.
class KitScreensGallery : public QWidget {
 public:
  // Sibling widgets stack in the order they are created, so the video comes first, then the status
  // layers, then the bars over both. The 740 px on the left hold the player and the side panel
  // starts at 750. The bottom right corner has to stay empty, because the test samples the page
  // background there.
  KitScreensGallery() {
    setObjectName("kit-gallery");
    resize(1100, 640);
    auto* video = new PlayerVideoLayer(this);
    video->setGeometry(0, 0, 740, 640);
    video->setVideoView(new KitScreensPicture);
    video->setVideoSize(QSizeF(1920, 1080));
    video->setFrame({VideoFitMode::fit, 2, 1.0});

    auto* layers = new PlayerStatusLayers(this);
    layers->setGeometry(0, 0, 740, 640);
    // Error and flash are set together so that one picture shows both layers; the error text is
    // also what the Chinese rounds compare.
    StatusLayerState state;
    state.errorText = playbackErrorText(std::nullopt, true, this);
    state.flash = FlashMessage{PlayerGlyph::rewind, "-10 s", formatTime(55s)};
    layers->setState(state);

    // Top bar: title, chips, picture-in-picture.
    auto* top = new QWidget;
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(12, 8, 12, 8);
    auto* title = new QLabel(playerTitle(std::nullopt, QString("Big Buck Bunny.mkv")));
    title->setFont(PlayerStyle::font(this, 15, QFont::DemiBold));
    title->setStyleSheet("color: #FAFAFA");
    topRow->addWidget(title);
    auto* chips = new PlayerStatusChipRow;
    // The inputs deliberately differ from plain playback: speed 1.5, a loop start without an end,
    // repeat and a zoom of 2.0, so the row has something to show.
    StatusChipInputs in;
    in.now = QDateTime::currentDateTime();
    in.tools.speed = 1.5;
    in.tools.ab.a = 12s;
    in.tools.repeatOne = true;
    in.frame = {VideoFitMode::fit, 0, 2.0};
    chips->setChips(statusChips(in, {}, this));
    topRow->addWidget(chips);
    topRow->addStretch();
    topRow->addWidget(new PlayerIconButton(pictureInPictureButtonSpec(
        false, true, false, [] {}, this)));
    auto* topFrame = new PlayerChromeFrame(top, true, this);
    topFrame->setGeometry(0, 0, 740, 56);

    // Bottom bar: seek bar, transport, time, read speed.
    auto* bottom = new QWidget;
    auto* column = new QVBoxLayout(bottom);
    column->setContentsMargins(16, 4, 16, 10);
    auto* seek = new PlayerSeekBar;
    const playback::Micros duration = 120s;
    // The position 40200 is 0.335 of the 120 s duration in milliseconds, and the marks at 12 s and
    // 30 s lie at 0.1 and 0.25 of it, so the loop band sits wholly inside the filled part.
    applySeekBarInputs(*seek, {40200, duration, true, seekMarksFor({12s, 30s}, duration)});
    column->addWidget(seek);
    auto* transport = new QHBoxLayout;
    transport->addWidget(new PlayerIconButton({"Play", PlayerGlyph::play, [] {}, 40, 22}));
    transport->addWidget(
        new PlayerIconButton({"Back 10 s", PlayerGlyph::skipBack, [] {}, 40, 20, false, "10"}));
    // The last field makes this button active, so the row shows the accent icon beside plain ones.
    transport->addWidget(new PlayerIconButton({"Mute", PlayerGlyph::volume, [] {}, 40, 20, true}));
    // Takes the same duration and position as the seek bar above; change them together or the
    // picture contradicts itself.
    auto* time = new QLabel(timeText(duration, 40200, false));
    time->setObjectName("playback-time");
    time->setFont(PlayerStyle::font(this, 13, QFont::Normal, true));
    time->setStyleSheet("color: #FAFAFA");
    transport->addWidget(time);
    transport->addStretch();
    auto* speed = new PlayerReadSpeedLabel;
    speed->setReadSpeed(12.3456);
    speed->setRemote(true);
    transport->addWidget(speed);
    column->addLayout(transport);
    auto* bottomFrame = new PlayerChromeFrame(bottom, true, this);
    bottomFrame->setGeometry(0, 560, 740, 80);
    // Kept so that the test can send the hover to the bar. The member's nullptr initializer runs
    // before the constructor body, so it does not overwrite this.
    seekBar = seek;

    // A side panel of rows, tabs and choices.
    auto* panel = new QWidget;
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    // Only the picture tab is translated and marked as modified; the other two show their raw
    // keys. The empty last field means that there is no change callback.
    rows->addWidget(new SegmentedTabs({{"picture", "sync", "info"},
                                       "picture",
                                       [this](const QVariant& v) {
                                         return v == "picture"
                                                    ? playerKitText(this, PlayerKitText::Picture)
                                                    : v.toString();
                                       },
                                       [](const QVariant& v) { return v == "picture"; },
                                       {}}));
    rows->addWidget(new PlayerSectionLabel(playerKitText(this, PlayerKitText::Picture)));
    // The spec is filled by position, so the three flags in a row are selected, enabled and
    // submenu; a field inserted into the struct would shift them silently. This row is selected
    // and enabled, without a submenu.
    PlayerMenuRowSpec fit{fitLabel(VideoFitMode::fit, this),
                          PlayerGlyph::frame,
                          zoomLabel(2.0, this),
                          {},
                          true,
                          true,
                          false,
                          [] {},
                          40};
    rows->addWidget(new PlayerMenuRow(fit));
    // The unselected counterpart: it has a second line and opens a submenu, so it also shows a
    // taller row.
    PlayerMenuRowSpec aspect{displayLabel(this),
                             PlayerGlyph::picture,
                             aspectLabel(2, this),
                             "1920 × 1080",
                             false,
                             true,
                             true,
                             [] {},
                             40};
    rows->addWidget(new PlayerMenuRow(aspect));
    // Selected but disabled and without an action, the combination in which the selection must
    // stay visible on a greyed row.
    PlayerMenuRowSpec off{playerKitText(this, PlayerKitText::SubtitleDelay),
                          PlayerGlyph::subtitles,
                          "+0.05 s",
                          {},
                          true,
                          false,
                          false,
                          {},
                          40};
    rows->addWidget(new PlayerMenuRow(off));
    rows->addWidget(new PlayerSectionLabel(playerKitText(this, PlayerKitText::PlaybackSpeed)));
    auto* choices =
        new PlayerChoiceWrap({{0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0},
                              1.5,
                              [](const QVariant& v) { return formatSpeed(v.toDouble()); },
                              {}});
    // The nine speeds share at most 316 px, the panel's 340 less 12 of padding on each side, so
    // room is reserved for pills that wrap.
    choices->setMinimumHeight(70);
    rows->addWidget(choices);
    rows->addStretch();
    auto* glass = new PlayerGlass(panel, QMargins(12, 12, 12, 12), 14, 340, this);
    glass->setGeometry(750, 10, 340, 420);

    // The bubble is in no layout, so it keeps its own size and is only moved into the free area
    // below the panel.
    auto* osd = new PlayerOsd(PlayerGlyph::fastForward, boostText(1.0, this), {}, this);
    osd->move(760, 450);
  }
  PlayerSeekBar* seekBar = nullptr;

 protected:
  // Fills the page itself, so the areas between the widgets do not depend on the application's
  // palette.
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), PlayerStyle::background());
  }
};

}  // namespace

// The light rounds matter most for the background check: the host is light there, while the page
// must keep PlayerStyle's dark colour.
TEST(PlayerKitScreens, EnglishAndTraditionalChineseDarkAndTheKitStaysDarkInLightMode) {
  struct Shot {
    const char* locale;
    Brightness brightness;
    const char* name;
  };
  // The name labels both the screenshot and a failed background check, so it has to be unique per
  // round.
  const Shot shots[] = {{"en", Brightness::Dark, "player_kit_en_dark"},
                        {"zh_Hant", Brightness::Dark, "player_kit_zh_Hant_dark"},
                        {"en", Brightness::Light, "player_kit_en_light"},
                        {"zh_Hant", Brightness::Light, "player_kit_zh_Hant_light"}};
  for (const Shot& shot : shots) {
    test::ScopedLocale locale(shot.locale);
    test::UiHost host(shot.brightness, shot.locale);
    host.resize(1100, 640);
    // The gallery fetches its texts as plain strings in its constructor, so the locale must
    // already be in place when it is created.
    auto* gallery = new KitScreensGallery;
    // Has to come before the hover, since the seek bar shows its time label only while it is
    // visible.
    host.showPage(gallery);
    // Hover the seek bar so its time label shows.
    QMouseEvent move(QEvent::MouseMove, QPointF(300, 10),
                     gallery->seekBar->mapToGlobal(QPointF(300, 10)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // No button is held, so the bar treats this as hovering rather than dragging; y = 10 is the
    // middle of its 20 px lane. Delivery is direct, so the label can be checked right after.
    QApplication::sendEvent(gallery->seekBar, &move);
    ASSERT_NE(gallery->seekBar->hoverLabelWidget(), nullptr);
    // The track and the fill are animated; grabbing earlier would catch a frame in between and
    // make the pictures differ from run to run.
    ASSERT_TRUE(test::waitUntil([&] { return gallery->seekBar->settled(); }));
    const QImage image = gallery->grab().toImage();
    // The page background stays near-black whatever the application's mode.
    EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() - 3), PlayerStyle::background())
        << shot.name;
    test::screenshot(&host, shot.name);
    if (QString(shot.locale) == "zh_Hant") {
      EXPECT_EQ(host.findChild<QLabel*>("player-error")->text(),
                "播放失敗，請檢查檔案或重新選擇。");
    }
  }
}
