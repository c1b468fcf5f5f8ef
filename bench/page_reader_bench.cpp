// Reading a generated article page of CDL_BENCH_MB megabytes (3) as the web tool does
// (PageReader::extract), beside Debian's html2text converting the same file in the same run.
// Goal: at most 0.5x html2text and under 300 ms; meanwhile the caller's event loop, with the
// conversion on a pool thread, never stalls above 16 ms. CDL_BENCH_RUNS sets the runs (5).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench_stats.h"
#include "capabilities/assistant/tools/web/page_reader.h"
#include "core/async/detach.h"

namespace {

int envOr(const char* name, int fallback) {
  const int value = qEnvironmentVariableIntValue(name);
  return value > 0 ? value : fallback;
}

QString articlePage(qint64 bytes) {
  QString html = QStringLiteral(
      "<html><head><title>Bench article</title><script>var x = 1;</script></head><body>"
      "<nav><a href=\"/\">Home</a><a href=\"/a\">About</a></nav><article><h1>Heading</h1>");
  for (int i = 0; html.size() < bytes; ++i) {
    html += QStringLiteral(
                "<h2>Section %1</h2><p>Paragraph %1 with <b>bold</b>, <i>italic</i> and a "
                "<a href=\"/page/%1\">relative link</a> plus <code>inline()</code> text that "
                "runs on for a while to look like prose.</p><ul><li>one</li><li>two<ul><li>"
                "nested</li></ul></li></ul><table><tr><td>a</td><td>%1</td></tr></table>"
                "<pre>code block %1\n  indented</pre><img src=\"x.png\" alt=\"figure %1\">")
                .arg(i);
  }
  return html + QStringLiteral("</article><footer>end</footer></body></html>");
}

double timedMs(const std::function<void()>& run) {
  QElapsedTimer clock;
  clock.start();
  run();
  return double(clock.nsecsElapsed()) / 1e6;
}

QCoro::Task<void> convertOffThread(QString page, QUrl address, bool* finished) {
  QCoro::Task<cdl::assistant::WebPage> reading =
      cdl::assistant::PageReader::extractInBackground(std::move(page), std::move(address));
  co_await std::move(reading);
  *finished = true;
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qint64 megabytes = envOr("CDL_BENCH_MB", 3);
  const int runs = envOr("CDL_BENCH_RUNS", 5);
  const QString html = articlePage(megabytes << 20);
  QTemporaryDir dir;
  const QString file = dir.path() + QStringLiteral("/article.html");
  {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return 1;
    out.write(html.toUtf8());
  }
  const QUrl url(QStringLiteral("https://example.org/article.html"));

  qsizetype characters = 0;  // of one run's text
  QString text;              // of the last run, hashed after: a change of the reader shows it
  bool html2textRan = true;
  // Taken in turns, so that both sides see the same speed of a machine whose speed drifts.
  std::vector<double> readerTimes;
  std::vector<double> floorTimes;
  for (int i = 0; i < runs; ++i) {
    readerTimes.push_back(timedMs([&] {
      text = cdl::assistant::PageReader::extract(html, url).text;
      characters = text.size();
    }));
    floorTimes.push_back(timedMs([&] {
      QProcess process;
      process.start(QStringLiteral("html2text"), {QStringLiteral("-utf8"), file});
      html2textRan = process.waitForFinished(60000) && process.exitCode() == 0 &&
                     !process.readAllStandardOutput().isEmpty() && html2textRan;
    }));
  }
  const double reader = cdl::bench::median(readerTimes);
  const double floor = cdl::bench::median(floorTimes);
  const QByteArray digest =
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);

  // The caller's loop while the conversion runs off it, and the same loop as long with nothing
  // running: on a loaded machine the second shows the stall that scheduling alone causes.
  bool done = false;
  cdl::bench::UiStallMeter stalls;
  QElapsedTimer converting;
  converting.start();
  stalls.start();
  cdl::detach(convertOffThread(html, url, &done), QStringLiteral("page reader bench"));
  if (!done) app.exec();
  stalls.stop();
  cdl::bench::UiStallMeter idle;
  idle.start();
  QTimer::singleShot(std::max<qint64>(converting.elapsed(), 1), &app, &QCoreApplication::quit);
  app.exec();
  idle.stop();

  const double ratio = reader / floor;
  std::printf("article page of %.1f MiB, median of %d runs in turns (%lld characters of text, SHA-256 %s)\n",
              double(html.toUtf8().size()) / (1 << 20), runs, static_cast<long long>(characters),
              digest.constData());
  std::printf("  html2text (floor)          %8.1f ms%s\n", floor,
              html2textRan ? "" : "  (html2text failed: not installed?)");
  std::printf("  PageReader::extract        %8.1f ms  goal < 300 ms: %s\n", reader,
              reader < 300 ? "met" : "MISSED");
  std::printf("  ratio %.2f to html2text          goal <= 0.5x: %s\n", ratio,
              html2textRan && ratio <= 0.5 ? "met" : "MISSED");
  std::printf("  longest UI-thread stall    %8.1f ms  goal <= 16 ms: %s\n", stalls.longestMs(),
              stalls.longestMs() <= 16 ? "met" : "MISSED");
  std::printf("  same loop, idle            %8.1f ms  (the machine's own scheduling)\n",
              idle.longestMs());
  return 0;
}
