/*
 * Keeps the OAuth tokens of an account and hands out an access token, renewing it shortly before
 * it expires. access() returns the held token or joins the one refresh in flight; refreshFlight()
 * gets new tokens from CloudOAuth, passes them to the persist callback and only then puts them
 * into the State. The State is shared by the session and its coroutines, which can therefore
 * finish after the session object is gone. After close(), access() is cancelled and the listeners
 * have been called once. encode() and decode() convert the tokens to and from their stored text.
 */
#include "data/sources/cloud/cloud_token_session.h"

#include <QDateTime>
#include <QRegularExpression>

#include "core/async/single_flight.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/json.h"
#include "data/sources/cloud/cloud_oauth.h"
#include "data/sources/cloud/cloud_texts.h"

namespace cdl {

using sources::cloudFail;
using sources::CloudText;

namespace {

[[noreturn]] void revoked() { cloudFail(ErrorCode::authRequired, CloudText::AuthExpired); }

// Microseconds since the epoch of an ISO-8601 date-time; the fraction may be longer than Qt's
// millisecond field holds.
std::optional<qint64> parseIsoMicros(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral(
          R"(^(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?(Z|[+-]\d{2}(?::?\d{2})?)?$)"),
      QRegularExpression::CaseInsensitiveOption);
  const auto match = pattern.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  QString head = match.captured(1);
  head[10] = QLatin1Char('T');
  const QString zone = match.captured(3).toUpper();
  const QDateTime at = QDateTime::fromString(head + zone, Qt::ISODate);
  if (!at.isValid()) return std::nullopt;
  // Padded and then cut to six digits, so .5 becomes 500000 and digits past the microsecond are
  // dropped.
  const QString fraction = (match.captured(2) + QStringLiteral("000000")).left(6);
  return at.toMSecsSinceEpoch() * 1000 + fraction.toLongLong();
}

}  // namespace

qint64 CloudTokens::nowMicros() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

// Counts a token as stale two minutes early, so one that is handed out still has time for the
// request it is used in.
bool CloudTokens::needsRefresh() const { return expiresAt < nowMicros() + 120'000'000; }

CloudTokens CloudTokens::decode(const QString& text) {
  const std::optional<Json> json = tryParseJson(text.toUtf8());
  if (!json || !json->is_object()) revoked();
  const auto access = json->find("accessToken");
  const auto refresh = json->find("refreshToken");
  const auto expires = json->find("expiresAt");
  if (access == json->end() || !access->is_string() || refresh == json->end() ||
      !refresh->is_string() || expires == json->end())
    revoked();
  CloudTokens tokens;
  tokens.accessToken = QString::fromStdString(access->get<std::string>());
  tokens.refreshToken = QString::fromStdString(refresh->get<std::string>());
  if (expires->is_string()) {
    const auto at = parseIsoMicros(QString::fromStdString(expires->get<std::string>()));
    if (!at) revoked();
    tokens.expiresAt = *at;
  } else if (expires->is_number_integer()) {
    tokens.expiresAt = expires->get<qint64>() * 1000;
  } else {
    revoked();
  }
  return tokens;
}

QString CloudTokens::encode() const {
  // Division rounds towards zero, so a time before 1970 needs a borrow: -1 gives millis 0 and
  // micros -1, then -1 and 999, written as 23:59:59.999999.
  qint64 millis = expiresAt / 1000;
  qint64 micros = expiresAt % 1000;
  if (micros < 0) {
    micros += 1000;
    millis -= 1;
  }
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
  QString text = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  text += QLatin1Char('Z');
  OrderedJson json = OrderedJson::object();
  json["accessToken"] = accessToken.toStdString();
  json["refreshToken"] = refreshToken.toStdString();
  json["expiresAt"] = text.toStdString();
  return QString::fromStdString(json.dump());
}

struct CloudTokenSession::State {
  SourceKind kind;
  CloudTokens tokens;
  Persist persist;
  bool closed = false;
  SingleFlight<int, QString> refreshes;
};

CloudTokenSession::CloudTokenSession(SourceKind kind, CloudTokens tokens, Persist persist)
    : state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->tokens = std::move(tokens);
  state_->persist = std::move(persist);
}

SourceKind CloudTokenSession::kind() const { return state_->kind; }
const CloudTokens& CloudTokenSession::tokens() const { return state_->tokens; }
bool CloudTokenSession::closed() const { return state_->closed; }

// Takes the State by value, so the coroutine's own pointer keeps it alive across the awaits.
QCoro::Task<QString> CloudTokenSession::refreshFlight(std::shared_ptr<State> state) {
  const CloudTokens current = state->tokens;
  auto refreshing = sources::CloudOAuth::refresh(state->kind, current);
  CloudTokens fresh = co_await std::move(refreshing);
  // The session may have been closed during the request; the new tokens are then neither stored
  // nor used.
  if (state->closed) cloudFail(ErrorCode::cancelled, CloudText::SettingsChanged);
  // Stored first: if this throws, the old tokens stay and the next access() tries again.
  if (state->persist) {
    auto storing = state->persist(fresh);
    co_await std::move(storing);
  }
  state->tokens = fresh;
  QString token = fresh.accessToken;
  co_return token;
}

QCoro::Task<QString> CloudTokenSession::access(bool force, QString rejectedToken) {
  std::shared_ptr<State> state = state_;
  if (state->closed) cloudFail(ErrorCode::cancelled, CloudText::SettingsChanged);
  // With a refresh in flight every caller waits for it, forced or not, because its result replaces
  // the held token.
  if (!state->refreshes.has(0)) {
    // A copy: this compiler moves from a member named in co_return.
    QString current = state->tokens.accessToken;
    // The refused token has already been replaced, say a1 by a2, so a2 is returned without a
    // request.
    if (force && !rejectedToken.isEmpty() && current != rejectedToken) co_return current;
    if (!force && !state->tokens.needsRefresh()) co_return current;
  }
  const SingleFlight<int, QString>::Start start = [state]() { return refreshFlight(state); };
  auto waiting = state->refreshes.run(0, start);
  co_return co_await std::move(waiting);
}

// Keeps the order of refreshFlight(): a store that throws leaves the held tokens as they were.
QCoro::Task<void> CloudTokenSession::refreshed(CloudTokens tokens) {
  std::shared_ptr<State> state = state_;
  if (state->persist) {
    auto storing = state->persist(tokens);
    co_await std::move(storing);
  }
  state->tokens = std::move(tokens);
}

void CloudTokenSession::close() {
  if (state_->closed) return;
  state_->closed = true;
  // The map is moved out first, so a listener that removes itself does not disturb the loop.
  auto listeners = std::move(*listeners_);
  listeners_->clear();
  for (auto& [id, listener] : listeners) listener();
}

std::function<void()> CloudTokenSession::onClose(std::function<void()> listener) {
  // After close() the listener runs at once, and there is nothing left to remove.
  if (state_->closed) {
    listener();
    return [] {};
  }
  const int id = nextListener_++;
  listeners_->emplace(id, std::move(listener));
  // Weak, so a remover kept longer than the session does nothing.
  std::weak_ptr<std::map<int, std::function<void()>>> weak = listeners_;
  return [weak, id]() {
    if (auto map = weak.lock()) map->erase(id);
  };
}

}  // namespace cdl
