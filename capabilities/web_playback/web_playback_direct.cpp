// The media requests of open sessions answered on the server's threads: the view this thread
// publishes for them, and the answer they give from it.
#include <QUrl>

#include "capabilities/web_playback/web_playback_service.h"
#include "data/net/http_file_body.h"

namespace cdl {

void WebPlaybackService::publishView() {
  auto view = std::make_shared<MediaView>();
  if (server_) view->host = boundHost_.toLatin1();
  for (const auto& [token, device] : devices_)
    view->devices.insert(token, MediaView::Device{device.address, device.expiresAt});
  for (const auto& [id, session] : sessions_) {
    const QUrl uri = session->stream ? session->stream->uri() : QUrl();
    if (uri.scheme() != QLatin1String("file")) continue;
    view->sessions.insert(id, MediaView::Session{session->deviceToken, uri.toLocalFile(),
                                                 mediaType(session->media.name), session->openFlag,
                                                 std::make_shared<MediaView::Check>()});
  }
  direct_->view.store(std::move(view));
}

std::optional<net::HttpResponse> WebPlaybackService::answerDirectly(
    const DirectState& state, const net::HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  if (!request.target.startsWith("/api/playback/")) return std::nullopt;
  const std::shared_ptr<const MediaView> view = state.view.load();
  // Anything but an open session's media asked by its own device, under the guard, goes to
  // handle(), which answers it (or refuses it) as it always has.
  if (!allowedFrom(request, view->host)) return std::nullopt;
  if (state.activeRequests.load() > kMaxActiveRequests) return std::nullopt;
  const QStringList segments = request.pathSegments();
  if (segments.size() != 4 || segments[3] != QLatin1String("media")) return std::nullopt;
  const auto session = view->sessions.constFind(segments[2]);
  if (session == view->sessions.constEnd() || !session->open->load()) return std::nullopt;
  const auto cookie = request.cookie("cdl_web");
  if (!cookie || QString::fromLatin1(*cookie) != session->device) return std::nullopt;
  const auto device = view->devices.constFind(session->device);
  if (device == view->devices.constEnd() || state.now() > device->expiresAt ||
      device->address != request.peer.toString())
    return std::nullopt;
  // The item was found shared in this view, under a mark that still holds.
  if (!state.marks) return std::nullopt;
  const std::optional<WebCheckMark> mark = state.marks->take();
  if (!mark) return std::nullopt;
  {
    const std::lock_guard<std::mutex> lock(session->check->mutex);
    if (session->check->passed != mark) return std::nullopt;
  }
  net::HttpResponse out;
  try {
    out = fileMedia(request, session->file, session->type, session->open);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // handle() tells the browser
  }
  for (const auto& [name, value] : fixedHeaders()) out.setHeader(name, value);
  return out;
}

}  // namespace cdl
