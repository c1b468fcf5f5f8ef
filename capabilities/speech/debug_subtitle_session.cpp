#include "capabilities/speech/debug_subtitle_session.h"

#include <exception>

#include "core/util/logging.h"

namespace cdl {

struct DebugSubtitleSession::State {
  std::shared_ptr<SubtitleDebugHost> host;
  ResourceRef resource;
  QStringList taskIds;
  bool closed = false;
};

namespace {

// Runs on after the session is gone: it holds the state, not the session.
QCoro::Task<void> closeDebugSession(std::shared_ptr<DebugSubtitleSession::State> state) {
  const std::shared_ptr<SubtitleDebugHost> host = state->host;
  const QStringList ids = state->taskIds;
  for (const QString& id : ids) {
    std::shared_ptr<SubtitleRun> run = host->activeRun(id);
    if (!run) continue;
    run->cancel();
    QCoro::Task<SubtitleRunState> finishing = run->done();
    try {
      co_await std::move(finishing);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const SubtitleException& error) {
      CDL_WARN("speech").noquote()
          << QStringLiteral("Debug run %1 ended with %2").arg(id, error.code());
    }
  }
  // One task's failed discard must not keep the others' files.
  for (const QString& id : ids) {
    QCoro::Task<void> discarding = host->discard(id);
    try {
      co_await std::move(discarding);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& error) {
      CDL_WARN("speech").noquote() << QStringLiteral("Discarding debug task %1 failed: %2")
                                          .arg(id, QString::fromUtf8(error.what()));
    }
  }
}

}  // namespace

DebugSubtitleSession::DebugSubtitleSession(std::shared_ptr<SubtitleDebugHost> host,
                                           ResourceRef resource)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->resource = std::move(resource);
}

std::shared_ptr<SubtitleRun> DebugSubtitleSession::start(const SubtitleRequest& request) {
  if (state_->closed) throw SubtitleException(QStringLiteral("closed"));
  if (request.resource.instance != state_->resource.instance ||
      request.resource.id != state_->resource.id)
    throw SubtitleException(QStringLiteral("access_denied"));
  // A run that was active before this call belongs to whoever created it: an identical request
  // hands it back, but closing this session must not cancel or discard it.
  const QStringList before = state_->host->activeTaskIds();
  std::shared_ptr<SubtitleRun> run = state_->host->start(request);
  const QString id = run->taskId();
  if (!state_->taskIds.contains(id) && !before.contains(id)) state_->taskIds << id;
  return run;
}

QCoro::Task<OrderedJson> DebugSubtitleSession::save(QString taskId, SubtitleFormat format) {
  return state_->host->save(std::move(taskId), format);
}

QCoro::Task<void> DebugSubtitleSession::close() {
  if (state_->closed) return []() -> QCoro::Task<void> { co_return; }();
  state_->closed = true;
  return closeDebugSession(state_);
}

bool DebugSubtitleSession::closed() const { return state_->closed; }

QStringList DebugSubtitleSession::taskIds() const { return state_->taskIds; }

}  // namespace cdl
