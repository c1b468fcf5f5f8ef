/*
 * Drives headless chromium through chromedriver's HTTP interface. request() makes one exchange by
 * way of webFetch, and call() puts the current session's path in front. startDriver() comes first,
 * then open(), which sets the session_ that the page methods need; quit() clears it. Answers carry
 * their result under "value", and the readers fall back to null or an empty value when the reply
 * is no JSON object.
 */
#include "tests/support/web_driver.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/web_client.h"

namespace cdl::test {

namespace {
constexpr const char* kWebDriverBase = "http://127.0.0.1:9515";
}  // namespace

// The session closes before the members go, so chromedriver is still there to take the request and
// the profile directory is removed only afterwards.
WebDriverSession::~WebDriverSession() { quit(); }

bool WebDriverSession::startDriver() {
  driver_.setProcessChannelMode(QProcess::MergedChannels);
  driver_.start(QStringLiteral("chromedriver"), {QStringLiteral("--port=9515")});
  if (!driver_.waitForStarted()) return false;
  // Until chromedriver listens, curl gets no answer and request() returns null, which counts as
  // not ready and is tried again.
  return waitUntil(
      [&] {
        const Json status = request("GET", "/status");
        return status.is_object() && status.value("value", Json::object()).is_object() &&
               status["value"].value("ready", false);
      },
      60'000);
}

void WebDriverSession::stopDriver() {
  quit();
  driver_.terminate();
  driver_.waitForFinished(10'000);
}

bool WebDriverSession::open(const QString& language) {
  // The old browser must go first: assigning profile_ deletes the directory it works in.
  quit();
  profile_ = std::make_unique<QTemporaryDir>(makeTempDir());
  const Json args = Json::array({"--headless=new", "--no-sandbox", "--disable-gpu", "--mute-audio",
                                 "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                                 ("--user-data-dir=" + profile_->path()).toStdString(),
                                 ("--accept-lang=" + language).toStdString()});
  // The "ALL" logging level is what lets browserLog() return console entries of every level.
  const Json body = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", "chrome"},
                         {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}},
                         {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
  const Json answer = request("POST", "/session", body);
  const Json value = answer.is_object() ? answer.value("value", Json::object()) : Json::object();
  // A refusal also has an object under "value", but without sessionId; session_ then stays empty
  // and quit() does nothing.
  if (!value.is_object() || !value.contains("sessionId")) {
    ADD_FAILURE() << answer.dump();
    return false;
  }
  session_ = QString::fromStdString(value["sessionId"].get<std::string>());
  return true;
}

void WebDriverSession::quit() {
  if (session_.isEmpty()) return;
  request("DELETE", "/session/" + session_);
  session_.clear();
}

bool WebDriverSession::addStartScript(const QString& js) {
  const Json answer = call("POST", "/goog/cdp/execute",
                           {{"cmd", "Page.addScriptToEvaluateOnNewDocument"},
                            {"params", {{"source", js.toStdString()}}}});
  const Json value = answer.is_object() ? answer.value("value", Json()) : Json();
  // "identifier" marks success. The registration belongs to this browser, so it is needed again
  // after each open().
  if (value.is_object() && value.contains("identifier")) return true;
  ADD_FAILURE() << answer.dump();
  return false;
}

void WebDriverSession::go(const QString& url) {
  call("POST", "/url", {{"url", url.toStdString()}});
}

Json WebDriverSession::script(const QString& js) {
  // The text runs as a function body: "return 1 + 1;" gives 2, while "1 + 1" gives null.
  const Json answer =
      call("POST", "/execute/sync", {{"script", js.toStdString()}, {"args", Json::array()}});
  return answer.is_object() ? answer.value("value", Json()) : Json();
}

bool WebDriverSession::waitFor(const QString& condition, int timeoutMs) {
  // !! turns any value into a boolean, so a found element compares equal to true. A condition that
  // throws yields an error object, which is not true, and is tried again.
  return waitUntil([&] { return script("return !!(" + condition + ");") == Json(true); },
                   timeoutMs);
}

QString WebDriverSession::element(const QString& css) {
  const Json found =
      call("POST", "/element", {{"using", "css selector"}, {"value", css.toStdString()}});
  const Json value = found.is_object() ? found.value("value", Json::object()) : Json::object();
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return {};
}

void WebDriverSession::click(const QString& css) {
  // The empty object sends "{}"; the default null body would send nothing.
  call("POST", "/element/" + element(css) + "/click", Json::object());
}

void WebDriverSession::type(const QString& css, const QString& text) {
  const QString id = element(css);
  call("POST", "/element/" + id + "/clear", Json::object());
  call("POST", "/element/" + id + "/value", {{"text", text.toStdString()}});
}

Json WebDriverSession::browserLog() {
  const Json answer = call("POST", "/se/log", {{"type", "browser"}});
  return answer.is_object() ? answer.value("value", Json::array()) : Json::array();
}

Json WebDriverSession::call(const QString& method, const QString& path, const Json& body) {
  return request(method, "/session/" + session_ + path, body);
}

Json WebDriverSession::request(const QString& method, const QString& path, const Json& body) {
  // dump() of null would be the text "null"; a null array makes webArguments leave out the body
  // option.
  const QByteArray data = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
  const WebReply reply = webFetch(method, QString::fromLatin1(kWebDriverBase) + path,
                                  {"Content-Type: application/json"}, data);
  return reply.json();
}

int makeBrowserClip(const QString& path, int seconds) {
  // Both lavfi sources are endless, so -t is what ends the encoding: 2 seconds make 30 frames at
  // rate 15. The container follows from the extension of path.
  return runProgram("ffmpeg", {"-y",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=320x180:rate=15",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440",
                               "-t",
                               QString::number(seconds),
                               "-c:v",
                               "libvpx-vp9",
                               "-deadline",
                               "realtime",
                               "-cpu-used",
                               "8",
                               "-b:v",
                               "150k",
                               "-c:a",
                               "libopus",
                               "-b:a",
                               "32k",
                               path});
}

}  // namespace cdl::test
