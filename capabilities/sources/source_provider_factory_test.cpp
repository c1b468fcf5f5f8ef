/*
 * Checks the source factory from two sides: which class and capabilities each kind gets, and who
 * closes a cloud token session. The first test walks a table with one row per kind and then
 * compares the kinds it met with the full list. The second disposes cloud sources with lent and
 * owned sessions and looks at the session afterwards. Objects are only created, inspected and
 * disposed; no browsing or sign-in is requested.
 */
#include "capabilities/sources/source_provider_factory.h"

#include <gtest/gtest.h>

#include <QSet>

#include "core/capabilities/metadata_registry.h"
#include "data/sources/cloud/cloud_drives.h"
#include "data/sources/dlna/dlna_plugin.h"
#include "data/sources/ftp/ftp_plugin.h"
#include "data/sources/local/local_folder_plugin.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "data/sources/media/plex_plugin.h"
#include "data/sources/s3/s3_plugin.h"
#include "data/sources/sftp/sftp_plugin.h"
#include "data/sources/smb/smb_plugin.h"
#include "data/sources/webdav/webdav_plugin.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The cast looks at the object's run-time type, so T may be a concrete plugin or a capability
// interface that SourceCapability itself knows nothing about. A null object gives false. Every
// instantiation has the same signature, which lets the case table store them as plain function
// pointers.
template <typename T>
bool isA(const SourceObject& object) {
  return dynamic_cast<T*>(object.get()) != nullptr;
}

SourceConfig factoryConfig(SourceKind kind, const QString& address) {
  SourceConfig config;
  config.id = "m";
  config.kind = kind;
  config.name = "m";
  config.address = address;
  config.username = "tester";
  return config;
}

// Every kind gets its own class: a kind served by the wrong plugin would browse, sign in and
// play by the wrong rules. Library kinds also search, read attachments and give metadata.
TEST(SourceProviderFactory, EveryKindGetsItsOwnPlugin) {
  // Cloud kinds decode their secret into tokens, so they need an encoded set here, while the other
  // kinds get a plain word.
  const QString tokens = CloudTokens{"access", "refresh", CloudTokens::nowMicros()}.encode();
  const struct {
    SourceKind kind;
    const char* address;
    bool (*rightClass)(const SourceObject&);
    bool library;
  } cases[] = {
      {SourceKind::local, "/tmp", isA<sources::LocalFolderPlugin>, false},
      {SourceKind::smb, "smb://127.0.0.1/share", isA<sources::SmbPlugin>, false},
      {SourceKind::webdav, "http://127.0.0.1:9/dav", isA<sources::WebDavPlugin>, false},
      {SourceKind::onedrive, "onedrive://account", isA<sources::OneDriveSource>, false},
      {SourceKind::dropbox, "dropbox://account", isA<sources::DropboxSource>, false},
      {SourceKind::baidu, "baidu://account", isA<sources::BaiduSource>, false},
      {SourceKind::ftp, "ftp://127.0.0.1:9", isA<sources::FtpPlugin>, false},
      {SourceKind::sftp, "sftp://127.0.0.1:9", isA<sources::SftpPlugin>, false},
      {SourceKind::s3, "http://127.0.0.1:9/bucket", isA<sources::S3Plugin>, false},
      {SourceKind::plex, "http://127.0.0.1:9", isA<sources::PlexPlugin>, true},
      {SourceKind::jellyfin, "http://127.0.0.1:9", isA<sources::JellyfinPlugin>, true},
      {SourceKind::emby, "http://127.0.0.1:9", isA<sources::JellyfinPlugin>, true},
      {SourceKind::dlna, "http://127.0.0.1:9/description.xml", isA<sources::DlnaPlugin>, false},
  };
  QSet<SourceKind> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(source_kind::name(c.kind).toStdString());
    covered.insert(c.kind);
    const bool cloud = c.kind == SourceKind::onedrive || c.kind == SourceKind::dropbox ||
                       c.kind == SourceKind::baidu;
    SourceObject object = createSourceProvider(factoryConfig(c.kind, c.address),
                                               cloud ? tokens : QStringLiteral("secret"));
    // Stops the test on a null object, because the dispose call below dereferences it.
    ASSERT_TRUE(object);
    EXPECT_TRUE(c.rightClass(object));
    // Compared for equality so that it checks both directions: a library kind must offer search,
    // and any other kind must not. Attachments are checked for library kinds only.
    EXPECT_EQ(isA<SearchCapability>(object), c.library);
    EXPECT_EQ(isA<MetadataCapability>(object), c.library);
    if (c.library) {
      EXPECT_TRUE(isA<SourceAttachmentCapability>(object));
    }
    test::run(object->dispose());
  }
  // Catches a kind that was added to the full list but has no row above; each missing one is
  // reported by name.
  for (SourceKind kind : source_kind::all())
    EXPECT_TRUE(covered.contains(kind)) << "no case for " << source_kind::name(kind).toStdString();
}

// A session lent by the caller (the source manager's, shared with the sign-in) outlives the
// source object; a session the object made for itself closes with it.
TEST(SourceProviderFactory, ALentCloudSessionStaysOpenAfterDispose) {
  for (SourceKind kind : {SourceKind::onedrive, SourceKind::dropbox, SourceKind::baidu}) {
    SCOPED_TRACE(source_kind::name(kind).toStdString());
    const SourceConfig config = factoryConfig(kind, source_kind::name(kind) + "://account");
    for (const bool owned : {false, true}) {
      auto session = std::make_shared<CloudTokenSession>(
          kind, CloudTokens{"access", "refresh", CloudTokens::nowMicros()});
      // The empty secret is enough because a session is supplied, so no tokens are decoded from
      // it.
      SourceObject object = createSourceProvider(config, QString(), session, owned);
      ASSERT_TRUE(object);
      test::run(object->dispose());
      // The test keeps its own pointer to the session, so it can still ask after the dispose. With
      // owned false the session must remain open, with true it must be closed.
      EXPECT_EQ(session->closed(), owned) << (owned ? "owned" : "lent");
    }
  }
}

}  // namespace
}  // namespace cdl
