#include "features/library/artwork/metadata_artwork.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QThreadPool>

#include "data/net/http_client.h"
#include "features/library/artwork/title_logo.h"
#include "tests/support/artwork_image_host.h"
#include "tests/support/hostile_script.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

namespace cdl {
namespace {

TEST(ArtworkDecodeWidth, PhysicalWidthRoundedUpTo64AndBoundedByTheLimit) {
  struct Case {
    std::optional<qreal> width;
    qreal ratio;
    std::optional<int> limit;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {120, 1.5, 600, 192},         // 180 physical pixels -> 192
      {120, 6, 600, 600},           // 720 -> the limit
      {std::nullopt, 1, 600, 600},  // unbounded layout, no width: the limit
      {120, 1, 600, 128},
      {128, 1, 600, 128},
      {0, 1, 600, 1},                          // an empty box still decodes something
      {120, 1.5, std::nullopt, std::nullopt},  // no limit: full size
      {std::numeric_limits<qreal>::infinity(), 1, 96, 96},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(artworkDecodeWidth(c.width, c.ratio, c.limit), c.expected)
        << c.width.value_or(-1) << " @" << c.ratio;
  }
  EXPECT_EQ(artworkEffectiveWidth(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(artworkEffectiveWidth(std::nullopt, 300), 300);
  EXPECT_EQ(artworkEffectiveWidth(120, 300), 120);
  EXPECT_EQ(artworkEffectiveWidth(500, 300), 300);
  EXPECT_EQ(artworkEffectiveWidth(500, std::numeric_limits<qreal>::infinity()), 500);
}

QImage artworkTestImage(int width, int height, QColor color, bool clearEdges = false) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(clearEdges ? Qt::transparent : color);
  if (clearEdges) {
    QPainter painter(&image);
    painter.fillRect(QRect(width / 4, height / 4, width / 2, height / 2), color);
  }
  return image;
}

// The real artwork service, its images from the TMDB image host on loopback.
class MetadataArtworkTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    ASSERT_TRUE(images_.error().isEmpty()) << images_.error().toStdString();
    sources_ = manager(false);
    const QString parent = dir_.path() + "/cache";
    ArtworkServiceOptions options;
    options.cacheParent = [parent] { return cacheParentOf(parent); };
    service_ = std::make_unique<ArtworkService>(sources_.get(), options);
    images_.attach(*service_->httpClient());
    ArtworkImageCache::instance().clear();
  }
  void TearDown() override {
    host_.reset();
    service_->dispose();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    service_.reset();
    test::run(sources_->dispose());
  }
  static QCoro::Task<QString> cacheParentOf(QString parent) { co_return parent; }

  // A host window showing a view at a fixed size.
  template <typename W>
  W* shown(W* view, QSize size = {200, 300}) {
    host_ = std::make_unique<test::UiHost>();
    view->setParent(host_.get());
    view->resize(size);
    host_->resize(600, 600);
    host_->show();
    view->show();
    QApplication::processEvents();
    return view;
  }
  // Leases that fill the service's whole job table, their loads held at the proxy.
  std::vector<ArtworkLoad> fillJobTable(int count, const QString& prefix = "filler") {
    std::vector<ArtworkLoad> leases;
    for (int i = 0; i < count; ++i) {
      const QString name = prefix + QString::number(i) + QStringLiteral(".png");
      images_.servePng(name, artworkTestImage(8, 8, Qt::gray));
      leases.push_back(service_->acquire(test::ArtworkImageHost::remote(name)));
    }
    return leases;
  }

  test::ArtworkImageHost images_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<ArtworkService> service_;
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(MetadataArtworkTest, ShowsThePosterDecodedAtItsBoxWidthAndKeepsItsLeaseOnResize) {
  images_.servePng("poster.png", artworkTestImage(600, 900, Qt::red));
  MetadataArtworkOptions options;
  options.decodeWidthLimit = 600;
  auto* view = shown(
      new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("poster.png"), options),
      QSize(120, 180));
  ASSERT_TRUE(test::waitUntil([&] { return view->loaded(); }));
  EXPECT_EQ(view->image().width(), 128);  // 120 at ratio 1 rounds up to 128
  EXPECT_EQ(view->image().height(), 192);
  EXPECT_TRUE(view->holdsLease());
  EXPECT_EQ(view->requestCount(), 1);
  // Fading in: it was not there when the view was made.
  ASSERT_TRUE(test::waitUntil([&] { return view->imageOpacity() >= 1; }));
  EXPECT_EQ(test::shownColor(host_.get(), view, {60, 90}), QColor(Qt::red));

  // Another box size: decoded again at the new width, no new lease, no new download.
  const int downloads = images_.requests();
  view->resize(300, 450);
  ASSERT_TRUE(test::waitUntil([&] { return view->image().width() == 320; }));
  EXPECT_EQ(view->requestCount(), 1);
  EXPECT_EQ(images_.requests(), downloads);
  view->setBoxSize(200, 300);
  EXPECT_EQ(view->requestCount(), 1);
}

TEST_F(MetadataArtworkTest, ManyTilesOfOnePosterDecodeItOnceAndACachedOneShowsWithoutFading) {
  images_.servePng("shared.png", artworkTestImage(400, 600, Qt::blue));
  const ArtworkDescriptor poster = test::ArtworkImageHost::remote("shared.png");
  host_ = std::make_unique<test::UiHost>();
  host_->resize(1000, 400);
  MetadataArtworkOptions options;
  options.width = 100;
  options.height = 150;
  options.decodeWidthLimit = 600;
  std::vector<MetadataArtwork*> tiles;
  for (int i = 0; i < 8; ++i) {
    auto* tile = new MetadataArtwork(service_.get(), poster, options, host_.get());
    tile->move(i * 110, 0);
    tiles.push_back(tile);
  }
  host_->show();
  const int before = ArtworkImageCache::instance().decodeCount();
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(tiles.begin(), tiles.end(), [](auto* t) { return t->loaded(); });
  }));
  EXPECT_EQ(ArtworkImageCache::instance().decodeCount() - before, 1);
  EXPECT_EQ(images_.requests(), 1);

  // The file and its decode are both cached now: a new tile shows in its first frame.
  auto* late = new MetadataArtwork(service_.get(), poster, options, host_.get());
  EXPECT_TRUE(late->loaded());
  EXPECT_EQ(late->imageOpacity(), 1);
  EXPECT_EQ(ArtworkImageCache::instance().decodeCount() - before, 1);
  EXPECT_TRUE(late->holdsLease());
  EXPECT_EQ(service_->jobCount(), 0) << "a cached file starts no load";

  // A decode in memory needs no look at the disk: with the file gone, another tile still shows
  // it in its first frame and loads nothing.
  ASSERT_TRUE(QFile::remove(service_->cachedFile(poster).value_or(QString())));
  auto* again = new MetadataArtwork(service_.get(), poster, options, host_.get());
  EXPECT_TRUE(again->loaded());
  EXPECT_TRUE(again->holdsLease());
  EXPECT_EQ(service_->jobCount(), 0);
  QApplication::processEvents();
  EXPECT_EQ(images_.requests(), 1);
}

TEST_F(MetadataArtworkTest, ReplacingTheArtworkReleasesTheOldLeaseBeforeTakingTheNew) {
  images_.servePng("a.png", artworkTestImage(60, 90, Qt::red));
  images_.servePng("b.png", artworkTestImage(60, 90, Qt::green));
  images_.hold();
  // The table holds 66 loads: 65 of the test's and the view's own.
  auto fillers = fillJobTable(ArtworkService::kJobTableSize - 1);
  MetadataArtworkOptions options;
  options.decodeWidthLimit = 600;
  auto* view =
      shown(new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("a.png"), options),
            QSize(60, 90));
  EXPECT_EQ(service_->jobCount(), ArtworkService::kJobTableSize);
  // Taking the new lease first would find the table full and fail as busy; releasing first
  // cancels the old load (nobody else wants it) and makes room.
  view->setArtwork(service_.get(), test::ArtworkImageHost::remote("b.png"));
  EXPECT_EQ(view->requestCount(), 2);
  EXPECT_EQ(service_->jobCount(), ArtworkService::kJobTableSize);
  // The same artwork again keeps the lease.
  view->setArtwork(service_.get(), test::ArtworkImageHost::remote("b.png"));
  EXPECT_EQ(view->requestCount(), 2);
  for (auto& lease : fillers) lease.release();
  images_.release();
  ASSERT_TRUE(test::waitUntil([&] { return view->loaded(); }));
  EXPECT_EQ(view->requestCount(), 2);  // never busy, never asked again
  ASSERT_TRUE(test::waitUntil([&] { return view->imageOpacity() >= 1; }));
  EXPECT_EQ(test::shownColor(host_.get(), view, {30, 45}), QColor(Qt::green));
  delete view;
  EXPECT_EQ(service_->jobCount(), 0);
}

TEST_F(MetadataArtworkTest, ABusyLoadIsAskedAgainEvery250MsWhileTheViewShowsIt) {
  images_.servePng("busy.png", artworkTestImage(60, 90, Qt::yellow));
  images_.hold();
  auto fillers = fillJobTable(ArtworkService::kJobTableSize);
  MetadataArtworkOptions options;
  options.decodeWidthLimit = 600;
  auto* view = shown(
      new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("busy.png"), options),
      QSize(60, 90));
  // Refused at once; asked again after the retry delay, as often as it is refused.
  ASSERT_TRUE(test::waitUntil([&] { return view->requestCount() >= 3; }));
  EXPECT_FALSE(view->loaded());
  EXPECT_TRUE(view->holdsLease());
  for (auto& lease : fillers) lease.release();
  images_.release();
  ASSERT_TRUE(test::waitUntil([&] { return view->loaded(); }));
  const int asked = view->requestCount();
  QTest::qWait(MetadataArtwork::kBusyRetryMs * 2);
  EXPECT_EQ(view->requestCount(), asked);  // loaded: no more retries
}

TEST_F(MetadataArtworkTest, AMissingOrUndecodableImageKeepsThePlaceholder) {
  images_.serve("broken.png", QByteArray("not an image"));
  MetadataArtworkOptions options;
  options.decodeWidthLimit = 600;
  auto* placeholder = new QLabel(QStringLiteral("none"));
  auto* missing =
      new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("missing.png"), options);
  missing->setPlaceholder(placeholder);
  shown(missing, QSize(60, 90));
  auto* broken = new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("broken.png"),
                                     options, host_.get());
  broken->show();
  ASSERT_TRUE(test::waitUntil([&] { return images_.requests() >= 2; }));
  ASSERT_TRUE(test::waitUntil([&] { return service_->jobCount() == 0; }));
  QApplication::processEvents();
  EXPECT_FALSE(missing->loaded());
  EXPECT_FALSE(broken->loaded());
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_EQ(missing->requestCount(), 1);  // only busy is asked again
}

// The peak resident size since the last reset (Linux: writing 5 to clear_refs resets it).
qint64 peakSinceReset(bool reset) {
  if (reset) {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
  }
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong() << 10;
  return 0;
}

// 30 KB of PNG whose header says 5600 x 5600: its decoder would allocate well over 100 MB
// whatever size is asked for, so it is refused and the placeholder stays.
TEST_F(MetadataArtworkTest, AnImageWhoseDecodeWouldOutgrowTheAllocationLimitIsRefused) {
  QFile fixture(QStringLiteral(CDL_SOURCE_DIR "/tests/support/hostile/artwork_5600x5600.png"));
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  images_.serve("huge.png", fixture.readAll());
  for (const std::optional<int> limit : {std::optional<int>(600), std::optional<int>()}) {
    SCOPED_TRACE(limit.value_or(-1));
    ArtworkImageCache::instance().clear();
    const int decodes = ArtworkImageCache::instance().decodeCount();
    MetadataArtworkOptions options;
    options.decodeWidthLimit = limit;
    const qint64 before = peakSinceReset(true);
    auto* view = shown(
        new MetadataArtwork(service_.get(), test::ArtworkImageHost::remote("huge.png"), options),
        QSize(60, 90));
    ASSERT_TRUE(
        test::waitUntil([&] { return ArtworkImageCache::instance().decodeCount() > decodes; }));
    QThreadPool::globalInstance()->waitForDone();  // decodes run on the global pool
    QApplication::processEvents();
    const qint64 growth = peakSinceReset(false) - before;
    RecordProperty("peakGrowthBytes", std::to_string(growth));
    EXPECT_FALSE(view->loaded());
    if (!test::sanitizedBuild() && before > 0) {
      EXPECT_LT(growth, 100LL << 20);
    }
    delete view;
  }
}

class TitleLogoTest : public MetadataArtworkTest {
 protected:
  TitleLogo* logo(QList<ArtworkDescriptor> candidates, TitleLogoOptions options = {}) {
    auto* text = new QLabel(QStringLiteral("Some Film"));
    text->setObjectName(QStringLiteral("logo-text"));
    return shown(new TitleLogo(service_.get(), std::move(candidates), text, options),
                 QSize(400, 80));
  }
};

TEST_F(TitleLogoTest, EmptyOrAllOpaqueCandidatesShowTheTextAtOnce) {
  EXPECT_EQ(logo({})->state(), TitleLogo::State::Text);
  // Once the service knows both candidates are opaque, a new logo decides without waiting.
  images_.servePng("opaque1.png", artworkTestImage(300, 100, Qt::white));
  images_.servePng("opaque2.png", artworkTestImage(300, 100, Qt::white));
  const QList<ArtworkDescriptor> opaque = {test::ArtworkImageHost::remote("opaque1.png", "logo"),
                                           test::ArtworkImageHost::remote("opaque2.png", "logo")};
  EXPECT_FALSE(test::run(service_->resolveLogo(opaque)).has_value());
  auto* view = logo(opaque);
  EXPECT_EQ(view->state(), TitleLogo::State::Text);
  EXPECT_TRUE(view->fallback()->isVisible());
}

TEST_F(TitleLogoTest, AKnownClearLogoShowsInTheFirstFrame) {
  images_.servePng("clear.png", artworkTestImage(400, 100, Qt::red, true));
  const QList<ArtworkDescriptor> candidates = {test::ArtworkImageHost::remote("clear.png", "logo")};
  ASSERT_TRUE(test::run(service_->resolveLogo(candidates)).has_value());
  auto* view = logo(candidates);
  EXPECT_EQ(view->state(), TitleLogo::State::Logo);
  EXPECT_EQ(view->chosen()->id, candidates[0].id);
  EXPECT_FALSE(view->fallback()->isVisible());
  // Contained and at the bottom centre of the 400 x 80 box.
  EXPECT_EQ(view->logoRect(), QRectF(40, 0, 320, 80));
}

TEST_F(TitleLogoTest, ALogoLaterThanTheTimeOutShowsTheTextThenTheLogo) {
  images_.servePng("opaque.png", artworkTestImage(300, 100, Qt::white));
  images_.servePng("late.png", artworkTestImage(400, 100, Qt::red, true));
  auto first = test::ArtworkImageHost::remote("opaque.png", "logo");
  first.width = 400;
  first.height = 100;
  images_.hold();
  auto* view = logo({first, test::ArtworkImageHost::remote("late.png", "logo")});
  QList<TitleLogo::State> states;
  QObject::connect(view, &TitleLogo::stateChanged,
                   [&](TitleLogo::State state) { states << state; });
  EXPECT_EQ(view->state(), TitleLogo::State::Resolving);
  // The blank box takes the first candidate's shape: 400 wide at 4:1 is 100, bounded by 80.
  EXPECT_EQ(view->blankHeight(400), 80);
  EXPECT_EQ(view->blankHeight(200), 50);
  ASSERT_TRUE(test::waitUntil([&] { return view->state() == TitleLogo::State::Text; }));
  ASSERT_TRUE(test::waitUntil([&] { return view->fallback()->isVisible(); }));
  images_.release();
  ASSERT_TRUE(test::waitUntil([&] { return view->state() == TitleLogo::State::Logo; }));
  EXPECT_EQ(view->chosen()->id, QStringLiteral("tmdb:logo:late.png"));
  EXPECT_EQ(states, (QList<TitleLogo::State>{TitleLogo::State::Text, TitleLogo::State::Logo}));
  ASSERT_TRUE(test::waitUntil([&] { return !view->fallback()->isVisible(); }));
}

TEST_F(TitleLogoTest, ANewCandidateListDropsTheOldResolution) {
  images_.servePng("old.png", artworkTestImage(400, 100, Qt::red, true));
  images_.hold();
  auto* view = logo({test::ArtworkImageHost::remote("old.png", "logo")});
  const int generation = view->generation();
  view->setCandidates(service_.get(), {test::ArtworkImageHost::remote("old.png", "logo")});
  EXPECT_EQ(view->generation(), generation);  // the same ids: nothing starts over
  view->setCandidates(service_.get(), {});
  EXPECT_EQ(view->state(), TitleLogo::State::Text);
  images_.release();
  ASSERT_TRUE(test::waitUntil([&] { return service_->jobCount() == 0; }));
  QApplication::processEvents();
  EXPECT_EQ(view->state(), TitleLogo::State::Text);
  EXPECT_FALSE(view->chosen().has_value());
}

}  // namespace
}  // namespace cdl
