// The browser client in a real browser: Debian's chromium, headless, driven through
// chromedriver's WebDriver protocol, against the service over a real library, all inside a
// private network namespace.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>

#include "capabilities/web_playback/web_playback_catalog.h"
#include "capabilities/web_playback/web_playback_service.h"
#include "tests/support/home_library_fixture.h"
#include "tests/support/private_lan.h"
#include "tests/support/web_client.h"
#include "tests/support/web_driver.h"

namespace cdl {
namespace {

// Put into the page before its own script: the ten-second beats can be held or run by the
// test, progress reports are recorded as they are sent and counted once answered, and their
// sending can be held; so can the ends of sessions, and playback requests are recorded.
constexpr const char* kWebPageProbe = R"js(
(() => {
  const probe = { beats: [], ticks: [], holdTicks: false, posts: [], answered: 0, hold: null,
                  release: null, opens: [], ends: [], holdEnd: null };
  window.__cdl = probe;
  const setIntervalFirst = window.setInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => {
    const tick = () => fn(...rest);
    probe.beats.push(ms);
    probe.ticks.push(tick);
    return setIntervalFirst(() => { if (!probe.holdTicks) tick(); }, ms);
  };
  const fetchFirst = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (init && init.method === 'DELETE') {
      probe.ends.push(String(input));
      if (probe.holdEnd) return probe.holdEnd.then(() => fetchFirst(input, init));
    }
    if (init && init.method === 'POST' && String(input).endsWith('/api/playback'))
      probe.opens.push(JSON.parse(init.body).id);
    if (init && init.method === 'POST' && String(input).endsWith('/progress')) {
      probe.posts.push(JSON.parse(init.body));
      const sent = probe.hold ? probe.hold.then(() => fetchFirst(input, init))
                              : fetchFirst(input, init);
      return sent.finally(() => { probe.answered += 1; });
    }
    return fetchFirst(input, init);
  };
})();
)js";

class WebPlaybackBrowserTest : public test::HomeLibraryTest {
 protected:
  // A 24-second WebM (VP9 and Opus) made with ffmpeg.
  QString makeClip() {
    const QString path = homeDir_.path() + "/clip.webm";
    const int code = test::makeBrowserClip(path, 24);
    EXPECT_EQ(code, 0);
    return path;
  }
  std::atomic<qint64> skew_ = 0;  // the server's threads read the clock too
};

TEST_F(WebPlaybackBrowserTest, ABrowserPairsBrowsesPlaysAndReportsProgress) {
  CDL_RUN_IN_PRIVATE_LAN();
  if (QStandardPaths::findExecutable("chromedriver").isEmpty())
    GTEST_SKIP() << "chromedriver (chromium-driver) is not installed";
  const QString films =
      scanFolder("Films", {"Movie.2019.mkv", "Clip.webm", "Markup.webm"}, makeClip());
  // A title that is markup is shown as its text.
  const QString markup = QStringLiteral("<img src=x onerror=alert(1)><b>Bold</b>");
  identify("Markup.webm", "movie", markup);
  // A long title wraps between words; "É" finds it as "é".
  const QString longTitle = QStringLiteral(
      "Un été à Paris, chronique extraordinairement détaillée d'une saison particulièrement "
      "mémorable");
  identify("Movie.2019.mkv", "movie", longTitle);
  auto catalogue = std::make_shared<LibraryWebPlaybackCatalog>(library_.get(), sources_.get());
  WebPlaybackService::Options options;
  options.now = [this] { return QDateTime::currentMSecsSinceEpoch() + skew_.load(); };
  options.sweepPeriod = std::chrono::milliseconds(0);
  WebPlaybackService service(catalogue, options);
  test::run(service.setSharedScopes({films}));
  test::run(service.start(QString::fromLatin1(test::kLanAddress)));
  const QString origin = *service.address();
  const QString clip = resourceOf("Clip.webm");

  test::WebDriverSession browser;
  ASSERT_TRUE(browser.startDriver());
  ASSERT_TRUE(browser.open("en-US"));
  ASSERT_TRUE(browser.addStartScript(QString::fromLatin1(kWebPageProbe)));
  browser.go(origin + "/");
  ASSERT_TRUE(browser.waitFor("!document.getElementById('pair').hidden"));
  browser.type("#device", "Test browser");
  browser.type("#code", *service.pairingCode());
  browser.click("#connect");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#grid .card').length == 3"));
  EXPECT_EQ(browser.script("return [...document.querySelectorAll('#grid .card')].find(c => "
                           "c.querySelector('.card-name').textContent == 'Movie.2019.mkv')"
                           ".querySelector('.format').textContent;"),
            "MKV");
  const Json marked = browser.script(
      "const t = [...document.querySelectorAll('#grid .card')].find(c => "
      "c.querySelector('.card-name').textContent == 'Markup.webm').querySelector('.card-title');"
      "return [t.textContent, t.childElementCount, document.images.length];");
  EXPECT_EQ(marked, Json::array({markup.toStdString(), 0, 0}));

  // Plays: time moves, and a ten-second beat brings a report of the position reached while the
  // 24-second clip plays (the progress row itself exists from the start, at 0).
  auto progressMs = [&] {
    const auto p = library_->progressOf(clip);
    return p ? qint64(p->position.count()) : qint64(-1);
  };
  auto lastPost = [&] {
    return browser.script("return __cdl.posts.length ? __cdl.posts.at(-1).positionMs : -1;")
        .get<qint64>();
  };
  const QString video = QStringLiteral("document.getElementById('video')");
  EXPECT_EQ(browser.script("return __cdl.beats;"), Json::array({10000}));
  browser.click(QStringLiteral("button.card[data-id='%1']").arg(clip));
  ASSERT_TRUE(browser.waitFor(video + ".currentTime > 1.5"))
      << browser.script("return document.getElementById('play-status').textContent;").dump();
  EXPECT_TRUE(test::waitUntil([&] { return progressMs() > 0; }, 30'000));
  EXPECT_EQ(browser.script("return __cdl.posts[0].completed;"), false)
      << "the first report came at the end, not on a beat";

  // A pause is reported by itself, no beat being let through from here on.
  browser.script("__cdl.holdTicks = true;");
  int posts = browser.script("return __cdl.posts.length;").get<int>();
  browser.script(video + ".pause();");
  ASSERT_TRUE(browser.waitFor(
      QStringLiteral("%1.paused && __cdl.posts.length > %2").arg(video).arg(posts)));
  const double paused = browser.script("return " + video + ".currentTime;").get<double>();
  EXPECT_NEAR(double(lastPost()), paused * 1000, 300);
  EXPECT_TRUE(test::waitUntil([&] { return progressMs() == lastPost(); }));
  // The card says where it resumes at once, without a new listing.
  const QString clipResume =
      QStringLiteral("document.querySelector(\"button.card[data-id='%1'] .card-resume\")").arg(clip);
  ASSERT_TRUE(browser.waitFor(clipResume + " && !" + clipResume + ".hidden && " + clipResume +
                              ".textContent.startsWith('Resume · 0:00:')"));

  // A pause while a report is still unanswered is reported once that one is.
  browser.script(video + ".play();");
  ASSERT_TRUE(browser.waitFor(video + QStringLiteral(".currentTime > %1").arg(paused + 1)));
  browser.script(
      "__cdl.hold = new Promise((resolve) => { __cdl.release = resolve; }); __cdl.ticks[0]();");
  ASSERT_TRUE(browser.waitFor(video + ".currentTime * 1000 > __cdl.posts.at(-1).positionMs + 500"));
  posts = browser.script("return __cdl.posts.length;").get<int>();
  browser.script(video + ".pause();");
  ASSERT_TRUE(browser.waitFor(video + ".paused"));
  browser.script("__cdl.hold = null; __cdl.release();");
  ASSERT_TRUE(browser.waitFor(QStringLiteral("__cdl.posts.length > %1").arg(posts)));
  const double later = browser.script("return " + video + ".currentTime;").get<double>();
  EXPECT_NEAR(double(lastPost()), later * 1000, 300);
  EXPECT_TRUE(test::waitUntil([&] { return progressMs() == lastPost(); }));
  browser.script("__cdl.holdTicks = false;");
  EXPECT_EQ(service.sessions().size(), 1);

  // Two quick card clicks leave one session on the service, the second card's. Only the second
  // is asked for, and only once the end of the session before was answered: the service counts
  // that end as overtaking a request still pending.
  browser.script(
      "__cdl.opens = []; __cdl.ends = []; "
      "__cdl.holdEnd = new Promise((resolve) => { __cdl.releaseEnd = resolve; });");
  browser.script(
      "const cards = document.querySelectorAll('#grid .card'); cards[0].click(); "
      "cards[1].click();");
  const QString second =
      QString::fromStdString(browser
                                 .script("return document.querySelectorAll('#grid .card')[1]"
                                         ".dataset.id;")
                                 .get<std::string>());
  ASSERT_TRUE(browser.waitFor("__cdl.ends.length == 1"));
  EXPECT_EQ(browser.script("return __cdl.opens.length;"), 0);
  browser.script("__cdl.holdEnd = null; __cdl.releaseEnd();");
  ASSERT_TRUE(browser.waitFor("__cdl.opens.length > 0"));
  EXPECT_EQ(browser.script("return __cdl.opens;"), Json::array({second.toStdString()}));
  ASSERT_TRUE(browser.waitFor("document.getElementById('video').currentTime > 0.5"));
  EXPECT_TRUE(test::waitUntil([&] {
    const auto sessions = service.sessions();
    return sessions.size() == 1 && sessions.front()->media.id == second;
  }));

  // A resume point two seconds before the end starts from the beginning. Written once the
  // closed player's last report was answered and its session ended, so that no late report of
  // the second card (which may be the clip) overwrites it.
  auto closePlayer = [&] {
    browser.click("#close-player");
    ASSERT_TRUE(browser.waitFor("__cdl.answered == __cdl.posts.length"));
    EXPECT_TRUE(test::waitUntil([&] { return service.sessions().empty(); }));
  };
  // Progress saved by the library: after a new listing the card reads `card`, and the clip
  // plays from its start.
  auto playsFromTheStart = [&](qint64 positionMs, bool completed, const QString& card) {
    closePlayer();
    const QString session = test::run(library_->beginSessionAsync(clip));
    test::run(library_->saveProgressAsync(clip, session, std::chrono::milliseconds(positionMs),
                                          std::chrono::milliseconds(24'000), completed));
    browser.click("#search-button");
    ASSERT_TRUE(browser.waitFor(clipResume + ".textContent == '" + card + "'"));
    browser.click(QStringLiteral("button.card[data-id='%1']").arg(clip));
    ASSERT_TRUE(browser.waitFor("document.getElementById('video').currentTime > 0.3"));
    EXPECT_LT(browser.script("return document.getElementById('video').currentTime;").get<double>(),
              10.0);
  };
  playsFromTheStart(22'000, false, QStringLiteral("Resume · 0:00:22"));
  // Finished: shown as watched, and played from the start.
  playsFromTheStart(24'000, true, QStringLiteral("Watched"));
  closePlayer();

  // "É" finds "é", and the long title wraps between words, no word cut in two.
  browser.type("#search", QStringLiteral("ÉTÉ À"));
  browser.click("#search-button");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#grid .card').length == 1"));
  const Json wrapped = browser.script(
      "const t = document.querySelector('#grid .card .card-title');"
      "const node = t.firstChild; const text = node.textContent; let split = 0, at = 0;"
      "for (const word of text.split(' ')) {"
      "  const r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + word.length);"
      "  if (r.getClientRects().length > 1) split += 1; at += word.length + 1; }"
      "const line = parseFloat(getComputedStyle(t).lineHeight) || 20;"
      "return [text, split, t.getBoundingClientRect().height > 1.5 * line, "
      "t.scrollWidth <= t.clientWidth];");
  EXPECT_EQ(wrapped, Json::array({longTitle.toStdString(), 0, true, true}));
  // No match says so, not that nothing is shared.
  browser.type("#search", QStringLiteral("no such title anywhere"));
  browser.click("#search-button");
  ASSERT_TRUE(browser.waitFor("!document.getElementById('empty').hidden && "
                              "document.querySelectorAll('#grid .card').length == 0"));
  EXPECT_EQ(browser.script("return document.getElementById('empty').textContent;"),
            "Nothing shared matches this search.");
  browser.type("#search", QString());
  browser.click("#search-button");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#grid .card').length == 3"));

  // The device's cookie expires: the next call brings back pairing and stops the player.
  skew_ = 43'201'000;
  browser.click("#search-button");
  ASSERT_TRUE(
      browser.waitFor("!document.getElementById('pair').hidden && "
                      "document.getElementById('player').hidden && "
                      "document.getElementById('video').paused"));

  // Nothing broke the content security policy and nothing left the service's origin.
  const Json log = browser.browserLog();
  for (const Json& entry : log) {
    const std::string message = entry.value("message", std::string());
    EXPECT_EQ(message.find("Content Security Policy"), std::string::npos) << message;
    EXPECT_EQ(message.find("Refused to"), std::string::npos) << message;
  }
  const Json resources =
      browser.script("return performance.getEntriesByType('resource').map(e => e.name);");
  for (const Json& name : resources)
    EXPECT_EQ(name.get<std::string>().rfind(origin.toStdString(), 0), 0u) << name.dump();

  // Languages.
  const std::pair<const char*, const char*> languages[] = {
      {"zh-TW", "zh-Hant"}, {"zh-Hant-HK", "zh-Hant"}, {"zh-Hans-TW", "zh-Hans"}, {"fr", "en"}};
  for (const auto& [accept, shown] : languages) {
    ASSERT_TRUE(browser.open(QString::fromLatin1(accept)));
    browser.go(origin + "/");
    ASSERT_TRUE(browser.waitFor("!document.getElementById('pair').hidden"));
    EXPECT_EQ(browser.script("return document.documentElement.lang;"), shown) << accept;
  }
  browser.stopDriver();
  test::run(service.shutdown());
}

}  // namespace
}  // namespace cdl
