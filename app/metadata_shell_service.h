#pragma once

#include <memory>

#include "app/app_shell.h"
#include "capabilities/metadata/metadata_runtime.h"

namespace cdl {

// The window's metadata runtime as a session service of the shell: built after the library
// service and the source manager, started without waiting, and disposed first.
class MetadataShellService : public ShellService {
 public:
  MetadataShellService(LibraryService& library, SourceManager& sources,
                       MetadataRuntime::Options options = {});
  ~MetadataShellService() override;

  QCoro::Task<void> start() override;
  // Stops the runner at once; the rest of the disposal ends in the background.
  void dispose() override;

  MetadataRuntime* runtime() const { return runtime_.get(); }

  // The shell's factory. Test runs may point TMDB elsewhere with CDL_TEST_TMDB_ORIGIN (never set
  // in a normal run).
  static AppShellFactories::Service factory();

 private:
  std::unique_ptr<MetadataRuntime> runtime_;
};

// Test runs of the program may trust one more certificate authority, named by the file in
// CDL_TEST_EXTRA_CA_FILE (never set in a normal run); verification stays on.
void trustTestCertificateAuthority();

}  // namespace cdl
