#pragma once

// One chromedriver (Debian's chromium-driver on 127.0.0.1:9515) with one headless chromium
// session at a time, its own temporary profile, autoplay allowed, spoken to over WebDriver.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "core/util/json.h"

namespace cdl::test {

class WebDriverSession {
 public:
  ~WebDriverSession();
  // Starts chromedriver and waits until it is ready.
  bool startDriver();
  void stopDriver();
  // A new browser whose languages are `language` (the one before is closed).
  bool open(const QString& language);
  void quit();
  // Runs `js` first in every document the browser opens from now on, before the page's own
  // scripts (through chromium's DevTools protocol); false when refused.
  bool addStartScript(const QString& js);
  void go(const QString& url);
  // The value of a script's return.
  Json script(const QString& js);
  // Until the expression is true in the page.
  bool waitFor(const QString& condition, int timeoutMs = 60'000);
  QString element(const QString& css);
  void click(const QString& css);
  void type(const QString& css, const QString& text);
  // The console's entries.
  Json browserLog();

 private:
  Json call(const QString& method, const QString& path, const Json& body = Json());
  Json request(const QString& method, const QString& path, const Json& body = Json());

  QProcess driver_;
  QString session_;
  std::unique_ptr<QTemporaryDir> profile_;
};

// A VP9 and Opus WebM of `seconds` seconds that every browser plays, made with ffmpeg; its exit
// code.
int makeBrowserClip(const QString& path, int seconds);

}  // namespace cdl::test
