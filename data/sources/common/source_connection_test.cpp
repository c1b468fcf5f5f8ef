/*
 * Checks address building, address splitting, the list of offered kinds and the reuse of a stored
 * secret. The first test passes form fields to SourceConnection::address and compares the returned
 * string or the FormatError message; the second goes the other way through fromConfig. The last
 * one varies a pair of configs step by step and asks sameCredentialTarget about each pair. The
 * tests share no state, so they can run in any order.
 */
#include "data/sources/common/source_connection.h"

#include <gtest/gtest.h>

#include "core/util/format_error.h"
#include "data/sources/config/source_kind.h"

namespace cdl {
namespace {

// One row of form input and its outcome. A row holds either a result or, with nullptr in its
// place, the exact message expected; rows that succeed leave error at its default.
struct AddressCase {
  SourceKind kind;
  const char* host;
  bool https;
  const char* path;
  const char* port;
  const char* result;  // nullptr: fails with `error`
  const char* error = nullptr;
};

TEST(SourceConnection, AddressNormalisationTable) {
  // These are the English texts, so the comparisons hold only while English is the current
  // language.
  const char* enterHost = "Please enter the server address.";
  const char* invalid = "Enter a valid IP, host name or server address.";
  const char* portRange = "Port must be 1\u201365535.";
  const char* smbPort = "SMB connections use port 445.";
  const char* dots = "The path cannot contain \u201c.\u201d or \u201c..\u201d.";
  const AddressCase cases[] = {
      {SourceKind::webdav, "nas", false, "", "", "http://nas"},
      {SourceKind::webdav, "nas", true, "", "", "https://nas"},
      {SourceKind::plex, "nas", false, "", "", "http://nas:32400"},
      {SourceKind::plex, "https://nas", false, "", "", "https://nas"},
      {SourceKind::jellyfin, "nas", true, "", "", "https://nas"},
      {SourceKind::emby, "http://nas", false, "", "", "http://nas"},
      {SourceKind::ftp, "nas", false, "Media/", "", "ftp://nas/Media"},
      {SourceKind::ftp, "nas", false, "", "2121", "ftp://nas:2121"},
      {SourceKind::ftp, "nas", false, "", "21", "ftp://nas"},
      {SourceKind::smb, "smb://nas:139/share", false, "", "", nullptr, smbPort},
      {SourceKind::smb, "nas/share", false, "", "139", nullptr, smbPort},
      {SourceKind::smb, "nas:445/share/", false, "", "", "smb://nas/share"},
      {SourceKind::webdav, "http://[fd00::1]:8080", false, "", "", "http://[fd00::1]:8080"},
      {SourceKind::sftp, "sftp://host:22/home", false, "", "", "sftp://host/home"},
      {SourceKind::sftp, "sftp://host:2222", false, "", "", "sftp://host:2222"},
      {SourceKind::webdav, "nas", false, "a/%2E%2E/b", "", nullptr, dots},
      {SourceKind::webdav, "http://nas/dav/./x", false, "", "", nullptr, dots},
      {SourceKind::dlna, "http://tv:8200/desc.xml?x=1", false, "", "",
       "http://tv:8200/desc.xml?x=1"},
      {SourceKind::dlna, "http://tv:8200/", false, "", "", "http://tv:8200/"},
      {SourceKind::webdav, "nas:8443", true, "", "", "https://nas:8443"},
      {SourceKind::webdav, "nas", false, "", "0", nullptr, portRange},
      {SourceKind::webdav, "nas", false, "", "65536", nullptr, portRange},
      {SourceKind::webdav, "nas", false, "", "80x", nullptr, portRange},
      {SourceKind::webdav, "nas", false, "/dav/", "8080", "http://nas:8080/dav"},
      {SourceKind::webdav, "   ", false, "", "", nullptr, enterHost},
      {SourceKind::webdav, "ftp://nas", false, "", "", nullptr, invalid},
      {SourceKind::webdav, "http://user:pw@nas", false, "", "", nullptr, invalid},
      {SourceKind::webdav, "http://nas/?a=1", false, "", "", nullptr, invalid},
      {SourceKind::webdav, "http://nas/#top", false, "", "", nullptr, invalid},
      {SourceKind::ftp, "ftp://", false, "", "", nullptr, invalid},
      {SourceKind::s3, "minio:9000", false, "media", "", "http://minio:9000/media"},
  };
  for (const auto& c : cases) {
    // Starting from a std::string makes each + a concatenation; two bare char pointers could not
    // be added.
    SCOPED_TRACE(std::string(source_kind::name(c.kind).toStdString()) + " " + c.host + " | " +
                 c.path + " | " + c.port);
    if (c.result) {
      EXPECT_EQ(SourceConnection::address(c.kind, QString::fromUtf8(c.host), c.https,
                                          QString::fromUtf8(c.path), QString::fromUtf8(c.port)),
                QString::fromUtf8(c.result));
    } else {
      try {
        SourceConnection::address(c.kind, QString::fromUtf8(c.host), c.https,
                                  QString::fromUtf8(c.path), QString::fromUtf8(c.port));
        // Without this an address that is wrongly accepted would pass unnoticed. The failure is
        // not fatal, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
      }
    }
  }
}

TEST(SourceConnection, FieldsOfAStoredAddress) {
  struct Case {
    SourceKind kind;
    const char* address;
    const char* host;
    int port;
    const char* path;
    bool https;
  };
  const Case cases[] = {
      {SourceKind::webdav, "https://nas/dav/films", "nas", 443, "dav/films", true},
      {SourceKind::webdav, "http://nas:8080", "nas", 8080, "", false},
      {SourceKind::ftp, "ftp://nas/Media", "nas", 21, "Media", false},
      {SourceKind::sftp, "sftp://host//home", "host", 22, "home", false},
      {SourceKind::smb, "smb://nas/share", "nas", 445, "share", false},
      {SourceKind::plex, "http://nas:32400", "nas", 32400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    SourceConfig config;
    config.kind = c.kind;
    config.address = QString::fromUtf8(c.address);
    const SourceConnection fields = SourceConnection::fromConfig(config);
    EXPECT_EQ(fields.host, QString::fromUtf8(c.host));
    EXPECT_EQ(fields.port, c.port);
    EXPECT_EQ(fields.path, QString::fromUtf8(c.path));
    EXPECT_EQ(fields.https, c.https);
  }
}

// The count and both ends of the list are pinned, but not the order between them. Offering another
// kind means changing the number here.
TEST(SourceConnection, TwelveKindsAreOfferedWithoutBaidu) {
  const auto kinds = source_kind::available();
  EXPECT_EQ(kinds.size(), 12u);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SourceKind::baidu), 0);
  EXPECT_EQ(kinds.front(), SourceKind::local);
  EXPECT_EQ(kinds.back(), SourceKind::dlna);
}

TEST(SourceConnection, StoredSecretStaysWithItsServerAndUser) {
  SourceConfig before;
  before.kind = SourceKind::webdav;
  before.address = QStringLiteral("https://nas/dav");
  before.username = QStringLiteral("tester");
  SourceConfig after = before;
  // Host case, a written-out default port and a different folder do not change the target.
  after.address = QStringLiteral("https://NAS:443/other-folder");
  EXPECT_TRUE(sameCredentialTarget(before, after));
  after.address = QStringLiteral("https://evil.example/dav");
  EXPECT_FALSE(sameCredentialTarget(before, after));
  after.address = QStringLiteral("http://nas/dav");
  EXPECT_FALSE(sameCredentialTarget(before, after));  // down to plain http
  // The arguments are swapped here, so http is the old address. Neither address writes a port, and
  // the step from default 80 to default 443 is accepted.
  EXPECT_TRUE(sameCredentialTarget(after, before));   // up to https on the same host
  SourceConfig plain = before;
  plain.address = QStringLiteral("http://nas:5005/dav");
  after.address = QStringLiteral("https://nas:5005/dav");
  EXPECT_TRUE(sameCredentialTarget(plain, after));
  // An explicit 5005 does not turn into the https default 443, so this move to https is refused.
  after.address = QStringLiteral("https://nas/dav");
  EXPECT_FALSE(sameCredentialTarget(plain, after));
  after.address = QStringLiteral("https://nas:8443/dav");
  EXPECT_FALSE(sameCredentialTarget(before, after));
  // Puts the address back so that the user name is the only difference left.
  after.address = before.address;
  after.username = QStringLiteral("other");
  EXPECT_FALSE(sameCredentialTarget(before, after));
}

}  // namespace
}  // namespace cdl
