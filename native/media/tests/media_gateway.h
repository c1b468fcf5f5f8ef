// A file on the samba share of the tests, served through the stream gateway as the players get
// it: a loopback address of the same bytes.
#pragma once

#include <QDir>
#include <QFile>
#include <memory>
#include <string>

#include "data/sources/smb/smb_plugin.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

namespace cdl::media_test {

class GatewayFile {
 public:
  // Empty when samba cannot run here (the caller skips), else the reason is in error().
  static QString unavailableReason() { return test::SambaServer::unavailableReason(); }

  // Copies `file` to the share (under media-lib/, as `name`) and resolves it through the plugin.
  bool serve(const QString& file, const QString& name) {
    QString whyNot;
    test::SambaServer* samba = test::sharedSambaServer(&whyNot);
    if (!samba) {
      error_ = "samba did not start: " + whyNot;
      return false;
    }
    QDir().mkpath(samba->sharePath() + "/media-lib");
    sharePath_ = samba->sharePath() + "/media-lib/" + name;
    QFile::remove(sharePath_);
    if (!QFile::copy(file, sharePath_)) {
      error_ = "cannot copy to the share";
      return false;
    }
    SourceConfig config;
    config.id = "smb-media";
    config.kind = SourceKind::smb;
    config.address = "smb://127.0.0.1/media";
    config.username = test::SambaServer::kUser;
    config.requestTimeoutSeconds = 10;
    plugin_ = std::make_unique<sources::SmbPlugin>(config, test::SambaServer::kPassword, true);
    stream_ = test::run(plugin_->resolve(ResolveRequest{{"smb-media", "/media/media-lib/" + name}},
                                         CallContext::forInstance("smb-media")));
    if (!stream_) {
      error_ = "no stream";
      return false;
    }
    address_ = stream_->uri().toEncoded().toStdString();
    return true;
  }
  ~GatewayFile() {
    if (stream_) test::run(stream_->release());
    if (plugin_) test::run(plugin_->dispose());
  }

  const std::string& address() const { return address_; }
  const QString& error() const { return error_; }

 private:
  std::unique_ptr<sources::SmbPlugin> plugin_;
  std::shared_ptr<PlayableStream> stream_;
  std::string address_;
  QString sharePath_;
  QString error_;
};

}  // namespace cdl::media_test
