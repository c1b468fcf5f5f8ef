#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "capabilities/sources/source_space_sync.h"
#include "core/util/json.h"
#include "data/sync/account_sync_service.h"

namespace cdl {

class SourceManager;

// The task name under which a background work scheduler starts the upload.
inline constexpr const char* kSpaceUploadTaskName = "cinderlux.space.upload";

// One background sync cycle of one engine. Stopping disposes the engine, so a running cycle
// ends at its next account check.
class SpaceUploadAttempt {
 public:
  explicit SpaceUploadAttempt(AccountSyncService& engine) : engine_(&engine) {}
  // True only when the cycle ran clean, nothing is left pending and the attempt was not
  // stopped; true at once with sync off, false at once when stopped.
  QCoro::Task<bool> run();
  void stop();
  bool stopped() const { return stopped_; }

 private:
  AccountSyncService* engine_;
  bool stopped_ = false;
};

struct SpaceUploadTaskOptions {
  // The engine's platform origin, credential store and relay engine (tests).
  AccountSyncOptions sync;
  // Installs the engine's source hook over the task's source manager: by default the
  // manager's network sources follow the space as in a window; none leaves it without one.
  std::function<void(AccountSyncService&, SourceManager&)> sourceSync = &SourceSpaceSync::install;
};

// Runs one sync cycle without a window: opens the active environment's databases, drives an
// engine of its own and records the outcome under "space_upload_background"/"last_attempt".
// True when the task is done for now (also for another environment's input or with sync off);
// false when it failed or left work pending and may be retried.
QCoro::Task<bool> runSpaceUploadTask(Json input, SpaceUploadTaskOptions options = {});
// Stops the process's current upload attempt, if any (the scheduler cancelled the task).
void stopSpaceUpload();

}  // namespace cdl
