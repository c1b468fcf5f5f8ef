#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>

#include "capabilities/speech/subtitle_debug_host.h"

namespace cdl {

// The subtitle runs of one screen for one resource. It starts runs only for its resource and
// remembers the runs its own starts created; closing cancels those that still run and then
// discards the working files of all of them, so only what was saved survives. A run another
// caller (the assistant) started for an identical request is handed back but not taken over.
// Main-thread use; the session's close keeps the host until it is done.
class DebugSubtitleSession {
 public:
  DebugSubtitleSession(std::shared_ptr<SubtitleDebugHost> host, ResourceRef resource);

  // SubtitleException "closed" after close, "access_denied" for another resource; the host's
  // failures pass unchanged and record nothing.
  std::shared_ptr<SubtitleRun> start(const SubtitleRequest& request);
  // The host's save, unchanged.
  QCoro::Task<OrderedJson> save(QString taskId, SubtitleFormat format);
  // Cancels the recorded runs one after another, waits for each, then discards every recorded
  // task. A second close does nothing. The work goes on when the session object is gone.
  QCoro::Task<void> close();

  bool closed() const;
  // The recorded task ids, in the order first seen.
  QStringList taskIds() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl
