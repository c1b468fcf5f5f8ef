#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>

#include "capabilities/assistant/tools/web/safe_http.h"

namespace cdl::assistant {

struct WebPage {
  QUrl url;
  QString title;
  QString text;
};

// Reads one web page as Markdown-like text: the page's main content, without navigation,
// scripts and forms.
class PageReader {
 public:
  explicit PageReader(const SafeHttp& http) : http_(http) {}

  // WebException "http<status>" for error statuses, "unsupportedContent" for anything but
  // HTML and plain text, "htmlParserUnavailable" for an HTML page without libgumbo, and the
  // fetcher's own codes. The conversion runs on a pool thread.
  QCoro::Task<WebPage> read(QUrl url, std::function<bool()> active) const;

  // WebException "htmlParserUnavailable" without libgumbo.
  static WebPage extract(const QString& html, const QUrl& pageUrl);
  // The same on a pool thread, so a large page never stalls the caller's loop.
  static QCoro::Task<WebPage> extractInBackground(QString html, QUrl pageUrl);
  // Every whitespace run becomes one space; trimmed.
  static QString clean(const QString& text);

 private:
  const SafeHttp& http_;
};

}  // namespace cdl::assistant
