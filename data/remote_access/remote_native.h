#pragma once

#include <QString>

#include "core/util/json.h"

namespace cdl {

// The binding of the remote tunnel library (cinderlux_remote): one per process, kept once bound.
// Its calls block (binding the library, a start reading the system's certificates): callers on the
// UI thread make them on a pool thread.
class RemoteNative {
 public:
  // The bound library, opened by its base name on the first call: beside the program first, then
  // through the system's library search. PluginException remoteCoreUnavailable when it cannot be
  // opened or lacks a function; a failure is not remembered, so a library installed later is
  // found by the next call.
  static const RemoteNative& instance();

  // Starts a relay session through the outbound to 127.0.0.1:targetPort as the relay node sees
  // it; its loopback port. PluginException quotaExceeded when the request is larger than the
  // library's buffer, remoteConnectionFailed when the library refuses it.
  int start(const OrderedJson& outbound, int targetPort) const;
  // Stops the session on that loopback port; an unknown port does nothing.
  void stop(int port) const;

  // Tests: where the library is looked for instead (a path without the file suffix); empty for
  // the default search. The next instance() binds again from there; bindings already handed out
  // stay valid.
  static void setLibraryBaseName(const QString& base);

 private:
  int (*start_)(char*) = nullptr;
  void (*stop_)(int) = nullptr;
  void* (*alloc_)(int) = nullptr;
  void (*free_)(void*) = nullptr;
};

}  // namespace cdl
