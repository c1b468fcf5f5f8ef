/*
 * Turns a cloud drive's OAuth tokens to and from JSON text and holds the current pair for a
 * session. Tokens enter through the constructor or through refreshed(), which swaps them in only
 * after the persistence action has finished. Closing is one-way: close() runs the registered
 * listeners, and onClose() afterwards runs a new one at once.
 */
#include "data/sources/common/cloud_token_session.h"

#include "core/capabilities/plugin_exception.h"
#include "core/util/json.h"

namespace cdl {

namespace {

[[noreturn]] void revoked() {
  throw PluginException(
      ErrorCode::authRequired,
      QStringLiteral("Authorization expired or was revoked. Please sign in again."), false);
}

}  // namespace

CloudTokens CloudTokens::decode(const QString& text) {
  const std::optional<Json> json = tryParseJson(text.toUtf8());
  if (!json || !json->is_object()) revoked();
  const auto access = json->find("accessToken");
  const auto refresh = json->find("refreshToken");
  const auto expires = json->find("expiresAt");
  if (access == json->end() || !access->is_string() || refresh == json->end() ||
      !refresh->is_string())
    revoked();
  CloudTokens tokens;
  tokens.accessToken = QString::fromStdString(access->get<std::string>());
  tokens.refreshToken = QString::fromStdString(refresh->get<std::string>());
  // A missing expiry is accepted and stays 0; one that is present must be a whole number, so 1.5
  // or a string is refused.
  if (expires != json->end()) {
    if (!expires->is_number_integer()) revoked();
    tokens.expiresAt = expires->get<qint64>();
  }
  return tokens;
}

QString CloudTokens::encode() const {
  OrderedJson json = OrderedJson::object();
  json["accessToken"] = accessToken.toStdString();
  json["refreshToken"] = refreshToken.toStdString();
  json["expiresAt"] = expiresAt;
  return QString::fromStdString(json.dump());
}

CloudTokenSession::CloudTokenSession(SourceKind kind, CloudTokens tokens, Persist persist)
    : kind_(kind), tokens_(std::move(tokens)), persist_(std::move(persist)) {}

QCoro::Task<void> CloudTokenSession::refreshed(CloudTokens tokens) {
  if (persist_) {
    auto storing = persist_(tokens);
    co_await std::move(storing);
  }
  tokens_ = std::move(tokens);
}

void CloudTokenSession::close() {
  if (closed_) return;
  closed_ = true;
  // Listeners run from a moved-out map, so one that removes itself or another cannot disturb the
  // loop.
  auto listeners = std::move(*listeners_);
  listeners_->clear();
  for (auto& [id, listener] : listeners) listener();
}

std::function<void()> CloudTokenSession::onClose(std::function<void()> listener) {
  if (closed_) {
    listener();
    return [] {};
  }
  const int id = nextListener_++;
  listeners_->emplace(id, std::move(listener));
  // Held weakly, so the remover does nothing once the session is gone.
  std::weak_ptr<std::map<int, std::function<void()>>> weak = listeners_;
  return [weak, id]() {
    if (auto map = weak.lock()) map->erase(id);
  };
}

}  // namespace cdl
