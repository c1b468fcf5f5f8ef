// Playback negotiation of Jellyfin videos: PlaybackInfo, the stream it allows, the fallback and
// the stop report.
#include <QUrlQuery>

#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/media_server_common.h"
#include "data/sources/media/media_server_texts.h"

namespace cdl::sources {
namespace {

// Thrown for each refusal in checkedTranscoding, so the caller gets the same permissionDenied text
// whichever rule an address broke.
PluginException unsafe() {
  return PluginException(ErrorCode::permissionDenied, mediaText(MediaText::UnsafeAddress), false);
}

// Fills in the default port, so that an http address without a port and one with :80 compare as
// equal. Another scheme without a port gives -1.
int portOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.port(scheme == QLatin1String("https")  ? 443
                  : scheme == QLatin1String("http") ? 80
                                                    : -1);
}

struct Transcoding {
  QString path;
  QueryItems query;
};

// The server's transcoding address as a path below the source: same origin and base path only,
// credentials dropped from the query (they travel in the headers).
Transcoding checkedTranscoding(const QString& text, const QString& sourceAddress) {
  const QUrl address(text, QUrl::StrictMode);
  const QUrl source(sourceAddress);
  // Both paths are compared in their encoded form. Trailing slashes go, so /jellyfin/ becomes
  // /jellyfin and a bare / becomes empty, which means there is no base path to cut.
  QString basePath = source.path(QUrl::FullyEncoded);
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  if (!address.isValid() || address.hasFragment() || !address.userInfo().isEmpty()) throw unsafe();
  QString path = address.path(QUrl::FullyEncoded);
  // A plain path such as /videos/i1/stream.ts names no origin and skips these checks. An address
  // with a host but no scheme enters and fails, because its empty scheme differs from the
  // source's.
  if (!address.scheme().isEmpty() || address.authority().isEmpty() == false) {
    // The slash after basePath matters: with the base /jellyfin it keeps /jellyfin2/x from passing
    // as a path below it.
    if (address.scheme().toLower() != source.scheme().toLower() ||
        address.host().toLower() != source.host().toLower() || portOf(address) != portOf(source) ||
        !path.startsWith(basePath + QLatin1Char('/')))
      throw unsafe();
  }
  // The connection puts the base path in front again.
  if (!basePath.isEmpty() && path.startsWith(basePath + QLatin1Char('/')))
    path.remove(0, basePath.size());
  Transcoding result{path, {}};
  // Names are compared in lower case, so ApiKey and apikey are dropped alike. The other pairs keep
  // their order: A=1&api_key=k&B=2 leaves A=1 and B=2.
  for (const auto& [name, value] : QUrlQuery(address).queryItems(QUrl::FullyDecoded)) {
    const QString lower = name.toLower();
    if (lower == QLatin1String("apikey") || lower == QLatin1String("api_key") ||
        lower == QLatin1String("token"))
      continue;
    result.query.emplaceBack(name, value);
  }
  return result;
}

}  // namespace

// The fallback narrows the video direct play entry to h264 and aac; the audio and transcoding
// entries stay the same. The transcoding protocol has to stay http, because playback refuses a
// transcoding address with another sub-protocol.
OrderedJson JellyfinPlugin::profile(bool fallback) {
  OrderedJson video = OrderedJson::object();
  video["Type"] = "Video";
  video["Container"] = "mp4,mkv,webm,avi,mov,ts,m2ts";
  video["VideoCodec"] = fallback ? "h264" : "h264,hevc,av1,vp8,vp9,mpeg2video,mpeg4,vc1";
  video["AudioCodec"] = fallback ? "aac" : "aac,ac3,eac3,dts,truehd,flac,opus,vorbis,mp3";
  OrderedJson audio = OrderedJson::object();
  audio["Type"] = "Audio";
  audio["Container"] = "mp3,flac,ogg,opus,m4a,aac,wav";
  OrderedJson transcoding = OrderedJson::object();
  transcoding["Type"] = "Video";
  transcoding["Container"] = "ts";
  transcoding["VideoCodec"] = "h264";
  transcoding["AudioCodec"] = "aac";
  transcoding["Protocol"] = "http";
  transcoding["Context"] = "Streaming";
  OrderedJson profile = OrderedJson::object();
  profile["Name"] = "Cinderlux native";
  profile["MaxStreamingBitrate"] = 200000000;
  profile["MaxStaticBitrate"] = 200000000;
  profile["DirectPlayProfiles"] = OrderedJson::array({video, audio});
  profile["TranscodingProfiles"] = OrderedJson::array({transcoding});
  return profile;
}

// Sends at most one report per negotiation and none without a play session. A failed request
// reaches the caller: playback logs it, releaseHandle lets it through.
QCoro::Task<void> JellyfinPlugin::stopReport(std::shared_ptr<Negotiated> negotiated) {
  if (negotiated->reported || !negotiated->playSessionId) co_return;
  // Set before the first suspension, so that a second call arriving while the request runs returns
  // at once. A failed report is therefore not repeated.
  negotiated->reported = true;
  // No PositionTicks: a server may store 0 as the resume point.
  OrderedJson body = OrderedJson::object();
  body["ItemId"] = negotiated->itemId.toStdString();
  body["MediaSourceId"] = negotiated->mediaSourceId.toStdString();
  body["PlaySessionId"] = negotiated->playSessionId->toStdString();
  auto http = http_;
  QCoro::Task<std::optional<Json>> reporting =
      http->request(QStringLiteral("Sessions/Playing/Stopped"), std::move(body));
  co_await std::move(reporting);
}

// Negotiates one stream and wraps it in a handle. itemId must already be percent-encoded, since it
// goes into the request paths as it is; resolve passes it that way.
QCoro::Task<std::shared_ptr<PlayableStream>> JellyfinPlugin::playback(QString itemId,
                                                                      QString mediaSourceId,
                                                                      bool fallback) {
  auto self = shared_from_this();
  OrderedJson body = OrderedJson::object();
  body["UserId"] = config_.userId.toStdString();
  body["MediaSourceId"] = mediaSourceId.toStdString();
  body["EnableDirectPlay"] = !fallback;
  body["EnableDirectStream"] = true;
  body["EnableTranscoding"] = true;
  body["AllowVideoStreamCopy"] = true;
  body["AllowAudioStreamCopy"] = true;
  body["DeviceProfile"] = profile(fallback);
  QCoro::Task<std::optional<Json>> asking =
      http_->request(QStringLiteral("Items/%1/PlaybackInfo").arg(itemId), std::move(body));
  const std::optional<Json> answer = co_await std::move(asking);
  if (!answer || !answer->is_object())
    throw FormatError("The PlaybackInfo answer is not a JSON object.");
  // Points into answer, which stays in the coroutine frame, so it remains valid after later
  // suspensions.
  const Json* source = nullptr;
  for (const Json& candidate : arrayAt(*answer, "MediaSources"))
    if (candidate.is_object() && textAt(candidate, "Id") == mediaSourceId) {
      source = &candidate;
      break;
    }
  // This refusal comes before a Negotiated exists, so it sends no stop report, even when the
  // answer has a PlaySessionId.
  if (!source || !member(*answer, "ErrorCode").is_null())
    throw PluginException(ErrorCode::notFound, mediaText(MediaText::NoPlayableVersion), false);

  auto negotiated = std::make_shared<Negotiated>();
  negotiated->itemId = itemId;
  negotiated->mediaSourceId = mediaSourceId;
  negotiated->fallback = fallback;
  negotiated->playSessionId = jsonString(*answer, "PlaySessionId");

  const bool direct = !fallback && isTrue(*source, "SupportsDirectPlay");
  // co_await is not allowed inside a catch block, so a failure is stored here and the stop report
  // is awaited after the handlers.
  std::exception_ptr failed;
  std::optional<QCoro::Task<std::shared_ptr<PlayableStream>>> opening;
  try {
    if (direct) {
      QueryItems query{{QStringLiteral("Static"), QStringLiteral("true")},
                       {QStringLiteral("MediaSourceId"), mediaSourceId}};
      if (negotiated->playSessionId)
        query.emplaceBack(QStringLiteral("PlaySessionId"), *negotiated->playSessionId);
      const QString name = QStringLiteral("media.") +
                           jsonString(*source, "Container").value_or(QStringLiteral("bin"));
      opening.emplace(http_->stream(QStringLiteral("Videos/%1/stream").arg(itemId), name, query));
    } else if (isTrue(*source, "SupportsTranscoding") &&
               member(*source, "TranscodingUrl").is_string() &&
               jsonString(*source, "TranscodingSubProtocol") == QStringLiteral("http")) {
      const Transcoding target =
          checkedTranscoding(*jsonString(*source, "TranscodingUrl"), config_.address);
      opening.emplace(http_->stream(target.path, QStringLiteral("media.ts"), target.query));
    } else {
      // The catch below stores this too, so a session whose answer offers nothing usable still
      // gets its stop report.
      throw PluginException(ErrorCode::invalidInput, mediaText(MediaText::NoPlayableVersion),
                            false);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) {
    try {
      negotiated->inner = co_await std::move(*opening);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) {
    // By now the server may have a session, so it is told to stop. An error of the report is just
    // logged, which leaves the first failure as the one the caller gets.
    QCoro::Task<void> reporting = stopReport(negotiated);
    try {
      co_await std::move(reporting);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      CDL_DEBUG("jellyfin") << "The stop report failed:" << currentExceptionText();
    }
    std::rethrow_exception(failed);
  }

  // The handle holds these callbacks and playback_ holds the handle, so a strong pointer would
  // close a cycle and keep the plugin alive.
  std::weak_ptr<JellyfinPlugin> weak = weak_from_this();
  PlayableStream::RetryCallback retry;
  // Direct play gets the one retry: it negotiates with fallback set, so the stream it yields is
  // not direct and has no retry callback.
  if (direct) {
    retry = [weak, itemId, mediaSourceId]() -> QCoro::Task<std::shared_ptr<PlayableStream>> {
      auto plugin = weak.lock();
      if (!plugin)
        throw PluginException(ErrorCode::cancelled, mediaText(MediaText::ConnectionClosed), false);
      return plugin->playback(itemId, mediaSourceId, true);
    };
  }
  auto release = [weak, negotiated]() -> QCoro::Task<void> {
    auto plugin = weak.lock();
    if (!plugin) return negotiated->inner->release();
    return plugin->releaseHandle(negotiated);
  };
  auto handle = PlayableStream::create(negotiated->inner->uri(), retry, release);
  // A raw pointer, used for comparison in releaseHandle. The handle's release callback owns
  // negotiated, so a shared_ptr back would make a cycle.
  negotiated->handle = handle.get();
  playback_.insert(handle);
  co_return handle;
}

// Releases the inner stream, forgets the handle, then reports the stop. A failed release does not
// skip the later two steps; it is rethrown at the end.
QCoro::Task<void> JellyfinPlugin::releaseHandle(std::shared_ptr<Negotiated> negotiated) {
  auto self = shared_from_this();
  QCoro::Task<void> releasing = negotiated->inner->release();
  std::exception_ptr failed;
  try {
    co_await std::move(releasing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failed = std::current_exception();
  }
  for (auto it = playback_.begin(); it != playback_.end(); ++it)
    if (it->get() == negotiated->handle) {
      playback_.erase(it);
      break;
    }
  QCoro::Task<void> reporting = stopReport(negotiated);
  co_await std::move(reporting);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace cdl::sources
