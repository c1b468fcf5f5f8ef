/*
 * Checks SourceConfig through its public functions: validation messages, strict reading, the exact
 * stored text, derived names and root paths, and the scope, exclusion and extension rules. Configs
 * are built in memory by one helper and then bent by single edits, so no server, folder or stored
 * file is touched. Failures are compared by their full English message, which ties the
 * expectations to the message texts as well as to the order in which validate() applies its rules.
 * A last test pins a few facts about source kinds and presets that the config code builds on.
 */
#include "data/sources/config/source_config.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

// Fills the four fields every record must have and leaves the rest at the struct's defaults. That
// is enough for an SMB or local config to pass validate(), while Jellyfin, Emby and SFTP still
// need a user.
SourceConfig make(SourceKind kind, const QString& address) {
  SourceConfig config;
  config.id = QStringLiteral("s1");
  config.kind = kind;
  config.name = QStringLiteral("Name");
  config.address = address;
  return config;
}

// The message validate() fails with, or "" when the config passes.
QString validationMessage(const SourceConfig& config) {
  // Only FormatError is turned into text. An exception of another type escapes and fails the test,
  // so it cannot pass for a validation message.
  try {
    config.validate();
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

// This message is shared by several rules: a bad URL, a preset on the wrong kind or with an
// unknown id, and a cloud source with another address or with scopes.
const char* kAddress = "Enter a valid server address; put credentials in their own fields.";
// Timeout and concurrency share one message, so the range cases change one field at a time to show
// which limit was hit.
const char* kRange = "Request timeout must be 1–120 seconds and concurrency 1–8.";
// Scopes and exclusions go through the same path check and give the same text.
const char* kScopes =
    "Scopes and exclusions must be relative paths inside the root; .. and absolute paths are not "
    "allowed.";
// Covers both ends of the scope count, none and more than 100, as well as too many exclusions.
const char* kCount = "Set at least one access scope; at most 100 scopes and 100 exclusions.";
const char* kLocal = "Please choose a local folder.";
// Expected for an explicit port other than 445; an address without a port passes.
const char* kSmbPort = "SMB uses the standard port 445: smb://host/share/optional-folder.";

// Each row pairs a config with the one message it must give, or "" if it must pass. Because
// validate() stops at the first broken rule, a row that breaks two rules would only prove the
// earlier one, so keep the rest of a new row's config valid.
TEST(SourceConfigValidation, EachInputGivesItsMessage) {
  struct Case {
    const char* what;
    SourceConfig config;
    QString expected;
  };
  // Takes the config by value, so an edit changes the row's own copy and the shared `smb` base
  // stays valid for the rows after it.
  auto with = [](SourceConfig c, auto edit) {
    edit(c);
    return c;
  };
  const SourceConfig smb = make(SourceKind::smb, QStringLiteral("smb://nas/share"));
  const SourceConfig local = make(SourceKind::local, QStringLiteral("/mnt/media"));
  QStringList many;
  // 101 entries are one more than allowed. The names d0 to d100 are all valid relative paths, so
  // the count is the only thing wrong with the list.
  for (int i = 0; i < 101; ++i) many << QStringLiteral("d%1").arg(i);
  std::vector<Case> cases = {
      {"smb plain", smb, ""},
      {"smb port 445", make(SourceKind::smb, "smb://nas:445/share"), ""},
      {"smb port 446", make(SourceKind::smb, "smb://nas:446/share"), kSmbPort},
      {"credentials in address", make(SourceKind::smb, "smb://user:pw@nas/share"), kAddress},
      {"user in webdav address", make(SourceKind::webdav, "https://bob@dav.example/x"), kAddress},
      {"fragment", make(SourceKind::webdav, "https://dav.example/x#frag"), kAddress},
      {"query on webdav", make(SourceKind::webdav, "https://dav.example/x?a=1"), kAddress},
      {"query on dlna", make(SourceKind::dlna, "http://10.0.0.2:8200/desc.xml?x=1"), ""},
      {"wrong scheme", make(SourceKind::ftp, "http://nas/"), kAddress},
      {"no host", make(SourceKind::webdav, "http:///x"), kAddress},
      {"dot-dot segment", make(SourceKind::smb, "smb://nas/share/../etc"),
       "The address cannot contain relative path segments."},
      {"encoded dot-dot", make(SourceKind::webdav, "http://nas/a/%2E%2E/b"),
       "The address cannot contain relative path segments."},
      {"blank address", make(SourceKind::smb, "  "), "Please enter an address."},
      {"timeout 0", with(smb, [](auto& c) { c.requestTimeoutSeconds = 0; }), kRange},
      {"timeout 121", with(smb, [](auto& c) { c.requestTimeoutSeconds = 121; }), kRange},
      {"concurrency 0", with(smb, [](auto& c) { c.maxConcurrentRequests = 0; }), kRange},
      {"concurrency 9", with(smb, [](auto& c) { c.maxConcurrentRequests = 9; }), kRange},
      {"120 s and 8",
       with(smb,
            [](auto& c) {
              // Both upper limits are inclusive: 120 and 8 pass together here, while 121 and 9
              // fail in the rows above.
              c.requestTimeoutSeconds = 120;
              c.maxConcurrentRequests = 8;
            }),
       ""},
      {"no scopes", with(smb, [](auto& c) { c.allowedPaths = {}; }), kCount},
      {"101 scopes", with(smb, [&](auto& c) { c.allowedPaths = many; }), kCount},
      {"101 exclusions", with(smb, [&](auto& c) { c.scanExclusions = many; }), kCount},
      {"absolute scope", with(smb, [](auto& c) { c.allowedPaths = {"/Movies"}; }), kScopes},
      {"colon scope", with(smb, [](auto& c) { c.allowedPaths = {"a:b"}; }), kScopes},
      {"backslash scope", with(smb, [](auto& c) { c.allowedPaths = {"a\\b"}; }), kScopes},
      {"dot-dot scope", with(smb, [](auto& c) { c.allowedPaths = {"a/../b"}; }), kScopes},
      {"dot scope", with(smb, [](auto& c) { c.allowedPaths = {"./a"}; }), kScopes},
      {"dot-dot exclusion", with(smb, [](auto& c) { c.scanExclusions = {"../x"}; }), kScopes},
      {"absolute exclusion", with(smb, [](auto& c) { c.scanExclusions = {"/x/**"}; }), kScopes},
      {"good scopes",
       with(smb,
            [](auto& c) {
              // The empty scope is legal next to a named one, since "" is a relative path that
              // means the root.
              c.allowedPaths = {"", "Movies/Kids"};
            }),
       ""},
      {"version 3", with(smb, [](auto& c) { c.configVersion = 3; }),
       "Incompatible configuration version; it cannot be overwritten."},
      {"library browse mode on smb", with(smb, [](auto& c) { c.browseMode = "library"; }),
       "This plugin does not support that browsing mode."},
      {"search on", with(smb, [](auto& c) { c.includeInSearch = true; }),
       "This plugin does not provide search or background indexing yet."},
      {"library with scope",
       with(make(SourceKind::plex, "http://plex:32400"),
            [](auto& c) { c.allowedPaths = {"Movies"}; }),
       "Library sources do not support folder policies yet."},
      {"preset on smb", with(smb, [](auto& c) { c.presetId = "jianguoyun"; }), kAddress},
      {"unknown preset",
       with(make(SourceKind::webdav, "https://d/x"), [](auto& c) { c.presetId = "x"; }), kAddress},
      {"known preset",
       with(make(SourceKind::webdav, "https://d/x"), [](auto& c) { c.presetId = "cloud123"; }), ""},
      {"local posix", local, ""},
      {"local C:\\Videos", make(SourceKind::local, "C:\\Videos"), ""},
      {"local d:/media", make(SourceKind::local, "d:/media"), ""},
      {"local C:", make(SourceKind::local, "C:"), kLocal},
      {"local relative", make(SourceKind::local, "Videos"), kLocal},
      {"onedrive", make(SourceKind::onedrive, "onedrive://account"), ""},
      {"onedrive scope",
       with(make(SourceKind::onedrive, "onedrive://account"),
            [](auto& c) { c.allowedPaths = {"Movies"}; }),
       kAddress},
      {"onedrive other address", make(SourceKind::onedrive, "dropbox://account"), kAddress},
      {"jellyfin blank user", make(SourceKind::jellyfin, "http://jf:8096"),
       "Please enter the Jellyfin user ID."},
      {"jellyfin user",
       with(make(SourceKind::jellyfin, "http://jf:8096"), [](auto& c) { c.userId = "u"; }), ""},
      {"sftp blank user", make(SourceKind::sftp, "sftp://host/home"),
       "Please enter the SFTP username."},
      {"remote on ftp",
       with(make(SourceKind::ftp, "ftp://nas"),
            [](auto& c) { c.remote = SourceRemote{.proxy = "p"}; }),
       "Remote access currently supports Jellyfin, Emby, Plex and SMB."},
      {"smb remote automatic",
       with(smb,
            [](auto& c) {
              // The local address and the 64-character hash are filled in so that the settings
              // pass their own check, and the refusal comes from the rule that SMB must be
              // remote-only.
              c.remote = SourceRemote{.proxy = "p",
                                      .mode = RemoteConnectionMode::automatic,
                                      .localAddress = "https://10.0.0.2",
                                      .localTlsSha256 = QString(64, QLatin1Char('a'))};
            }),
       "The remote service protocol does not match; SMB currently supports remote-only mode."},
      {"smb remote only", with(smb, [](auto& c) { c.remote = SourceRemote{.proxy = "p"}; }), ""},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's label in the output tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(validationMessage(c.config), c.expected) << c.what;
}

// The refusals come from fromJson() alone, without validate(). That is why an address such as "x"
// can stand in these records: reading asks only that it is text.
TEST(SourceConfigJson, ReadingRefusesUnknownKeysAndBadValues) {
  // Gives "" when the record reads without error, so a refusal that stops working shows up as an
  // empty message.
  auto message = [](const char* text) -> QString {
    try {
      SourceConfig::fromJson(Json::parse(text));
      return {};
    } catch (const FormatError& e) {
      return e.message();
    }
  };
  const QString unknown = "The configuration contains unknown fields; the original must be kept.";
  // One text covers missing keys, wrong types, unknown names and bad dates. Each record therefore
  // has a single defect, or the test could not tell which check caught it.
  const QString malformed = "The configuration record is malformed; the original must be kept.";
  // The record is complete apart from the extra key, so only the key check can refuse it.
  EXPECT_EQ(message(R"({"id":"a","kind":"smb","name":"","address":"smb://n/s","color":"red"})"),
            unknown);
  // The kind is text, as required, but names no known kind.
  EXPECT_EQ(message(R"({"id":"a","kind":"nfs","name":"","address":"x"})"), malformed);
  // A number written as text is refused and not converted.
  EXPECT_EQ(message(R"({"id":"a","kind":"smb","name":"","address":"x","revision":"2"})"),
            malformed);
  EXPECT_EQ(message(R"({"id":"a","kind":"smb","name":"","address":"x","scanMode":"auto"})"),
            malformed);
  EXPECT_EQ(
      message(R"({"id":"a","kind":"smb","name":"","address":"x","credentialExpiresAt":"soon"})"),
      malformed);
  // The address key is missing altogether. An empty address would be read and only fail in
  // validate().
  EXPECT_EQ(message(R"({"id":"a","kind":"smb","name":""})"), malformed);
  // A fault inside the nested object keeps the message of SourceRemote::fromJson() and is not
  // turned into the general one.
  EXPECT_EQ(
      message(R"({"id":"a","kind":"smb","name":"","address":"x","remote":{"proxy":"p","x":1}})"),
      "Unknown remote access field.");
  // Valid JSON that is no object is refused before any key is looked at.
  EXPECT_EQ(message(R"([1])"), malformed);

  // The ignored legacy keys read, and are not written back; absent lists take their defaults.
  auto config = SourceConfig::fromJson(Json::parse(
      R"({"id":"a","kind":"smb","name":"","address":"smb://n/s","credentialRef":"x","scanExtensions":["mkv"]})"));
  // An absent list becomes one empty scope, the whole root. An empty list here would make the next
  // check fail with the scope count message.
  EXPECT_EQ(config.allowedPaths, QStringList{QString()});
  EXPECT_EQ(validationMessage(config), QString());
  EXPECT_FALSE(config.toJson().contains("credentialRef"));
  EXPECT_FALSE(config.toJson().contains("scanExtensions"));
}

// Compares whole texts, so a key that is moved, renamed, added or left out fails the test even if
// the values still read back correctly. The adjacent raw strings join into one line of JSON.
TEST(SourceConfigJson, WritesTheStoredFormInItsKeyOrder) {
  // The plain case: no preset, cloud or remote keys appear, while the unset bookmark and expiry
  // are written as null and the unset browse mode as "files".
  SourceConfig local = make(SourceKind::local, QStringLiteral("/mnt/media"));
  EXPECT_EQ(
      local.toJsonText().toStdString(),
      R"({"id":"s1","kind":"local","name":"Name","address":"/mnt/media","username":"","domain":"",)"
      R"("userId":"","bookmark":null,"logicalSourceId":"","enabled":true,"pluginVersion":"1.0.0",)"
      R"("configVersion":2,"revision":0,"credentialExpiresAt":null,"includeInSearch":false,)"
      R"("browseMode":"files","requestTimeoutSeconds":30,"maxConcurrentRequests":2,)"
      R"("allowedPaths":[""],"scanExclusions":[],"scanMode":"manual","backgroundIndexing":false})");

  SourceConfig cloud = make(SourceKind::onedrive, QStringLiteral("onedrive://account"));
  cloud.cloudDriveId = "d";
  // The offset is deliberate: 08:00 at +08:00 has to be written as 00:00:00.000Z, which shows the
  // conversion to UTC and the added milliseconds.
  cloud.credentialExpiresAt = QDateTime::fromString("2026-03-01T08:00:00+08:00", Qt::ISODate);
  cloud.revision = 4;
  // Covers the keys the other two configs leave out: the preset directly after the address, a set
  // bookmark, and the remote object at the very end.
  SourceConfig dav = make(SourceKind::webdav, QStringLiteral("https://dav.example/dav"));
  dav.presetId = "jianguoyun";
  dav.bookmark = "bm";
  // The mode is not set here, yet the expected text has "remoteOnly": the default is written out
  // and not omitted.
  dav.remote = SourceRemote{.proxy = "svc", .accountId = "space_1", .connectorId = "c1"};
  dav.scanExclusions = {"**/Extras"};
  EXPECT_EQ(
      cloud.toJsonText().toStdString(),
      R"({"id":"s1","kind":"onedrive","name":"Name","address":"onedrive://account",)"
      R"("cloudDriveId":"d","cloudRootId":"","username":"","domain":"","userId":"","bookmark":null,)"
      R"("logicalSourceId":"","enabled":true,"pluginVersion":"1.0.0","configVersion":2,"revision":4,)"
      R"("credentialExpiresAt":"2026-03-01T00:00:00.000Z","includeInSearch":false,"browseMode":"files",)"
      R"("requestTimeoutSeconds":30,"maxConcurrentRequests":2,"allowedPaths":[""],"scanExclusions":[],)"
      R"("scanMode":"manual","backgroundIndexing":false})");
  EXPECT_EQ(
      dav.toJsonText().toStdString(),
      R"({"id":"s1","kind":"webdav","name":"Name","address":"https://dav.example/dav",)"
      R"("presetId":"jianguoyun","username":"","domain":"","userId":"","bookmark":"bm",)"
      R"("logicalSourceId":"","enabled":true,"pluginVersion":"1.0.0","configVersion":2,"revision":0,)"
      R"("credentialExpiresAt":null,"includeInSearch":false,"browseMode":"files",)"
      R"("requestTimeoutSeconds":30,"maxConcurrentRequests":2,"allowedPaths":[""],)"
      R"("scanExclusions":["**/Extras"],"scanMode":"manual","backgroundIndexing":false,)"
      R"("remote":{"proxy":"svc","accountId":"space_1","connectorId":"c1","mode":"remoteOnly"}})");

  // Reading the stored form back gives the same text.
  for (const auto& config : {local, cloud, dav})
    EXPECT_EQ(SourceConfig::fromJson(Json::parse(config.toJsonText().toStdString())).toJsonText(),
              config.toJsonText());
}

TEST(SourceConfigNames, DerivedNamesAndRootPaths) {
  SourceConfig dav = make(SourceKind::webdav, "https://dav.example/dav/");
  dav.presetId = "jianguoyun";
  // A name of blanks must count as no name, so the address takes its place in the title.
  dav.name = "  ";
  EXPECT_EQ(dav.displayName(), "Jianguoyun · https://dav.example/dav/");
  // Without a usable name both titles are the same; with one, titleName() would drop the type
  // label.
  EXPECT_EQ(dav.titleName(), dav.displayName());
  EXPECT_EQ(make(SourceKind::local, "/m").displayName(), "Local folder · Name");
  // The trailing slash disappears because the root is rebuilt from the non-empty segments. The
  // host is not part of it.
  EXPECT_EQ(make(SourceKind::smb, "smb://nas/share/folder/").rootPath(), "/share/folder");
  EXPECT_EQ(make(SourceKind::smb, "smb://nas").rootPath(), "/");
  EXPECT_EQ(make(SourceKind::dropbox, "dropbox://account").rootPath(), "/");
  // A local root is returned as entered, backslashes included.
  EXPECT_EQ(make(SourceKind::local, "C:\\Videos").rootPath(), "C:\\Videos");
  EXPECT_EQ(make(SourceKind::plex, "http://p").providerId(), "source.plex");
}

TEST(SourceConfigScopes, ExclusionsScopesAndExtensions) {
  struct Glob {
    const char* pattern;
    const char* path;
    bool excluded;
  };
  const Glob globs[] = {
      {"**/Extras", "Extras", true},
      {"**/Extras", "A/Extras", true},
      {"**/Extras", "A/Extras/b.mkv", true},
      {"**/Extras", "A/MyExtras", false},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "A/x.tmp", false},
      {"Samples/**", "Samples", true},
      {"Samples/**", "Samples/a", true},
      {"Samples/**", "SamplesX", false},
      {"A/*/c", "A/b/c", true},
      {"A/*/c", "A/b/c/d", true},
      {"A/*/c", "A/b/x/c", false},
      {"a.b", "axb", false},
      {"(x)+", "(x)+", true},
      {"Extras", "extras", false},
  };
  for (const auto& g : globs)
    EXPECT_EQ(scanExclusionMatches(g.pattern, g.path), g.excluded) << g.pattern << " ~ " << g.path;

  SourceConfig tv = make(SourceKind::smb, "smb://nas/share");
  // A scope two levels deep, so that the folder above it, its sibling and its contents can each be
  // tested.
  tv.allowedPaths = {"TV/Kids"};
  EXPECT_TRUE(tv.allows("TV", true));
  EXPECT_TRUE(tv.allows("", true));
  // The same path passes as a folder two lines up. Only folders are let through above a scope,
  // because a file there leads to nothing inside it.
  EXPECT_FALSE(tv.allows("TV", false));
  EXPECT_FALSE(tv.allows("TV/Adults", true));
  EXPECT_TRUE(tv.allows("TV/Kids/S01/e1.mkv", false));
  // Shares the scope's text as a prefix but is another folder, so the comparison has to end at a
  // slash.
  EXPECT_FALSE(tv.allows("TV/KidsX", true));
  // Scopes are compared with case, as exclusions are.
  EXPECT_FALSE(tv.allows("tv/kids", true));

  // An empty list admits every extension, but the leading dot is checked first and still refuses
  // the file.
  EXPECT_FALSE(matchesScanExtension(".hidden.mkv", {}));
  EXPECT_TRUE(matchesScanExtension("a", {}));
  // The file's extension is lowered before the lookup; the list is expected in lower case already.
  EXPECT_TRUE(matchesScanExtension("Movie.MKV", {"mkv"}));
  // A name without a dot fails as soon as a list is given, although "a" passes above with an empty
  // one.
  EXPECT_FALSE(matchesScanExtension("README", {"mkv"}));
  // Only the last extension counts, so an unfinished download with ".part" added is not taken for
  // a video.
  EXPECT_FALSE(matchesScanExtension("a.mkv.part", {"mkv"}));
}

TEST(SourceKinds, GettersAndPresets) {
  // A fixed count, so adding or removing an available kind must be matched by a change here.
  EXPECT_EQ(source_kind::available().size(), 12u);
  // validate() compares an address's scheme with these lists, so they decide which addresses a
  // kind accepts.
  EXPECT_EQ(source_kind::schemes(SourceKind::plex), (QStringList{"http", "https"}));
  EXPECT_EQ(source_kind::schemes(SourceKind::smb), QStringList{"smb"});
  EXPECT_EQ(source_kind::label(SourceKind::local), "Local folder");
  EXPECT_TRUE(source_kind::requiresSecret(SourceKind::emby));
  EXPECT_FALSE(source_kind::requiresSecret(SourceKind::smb));
  // An unset id has to give no preset and no error, since typeLabel() passes presetId on without
  // checking it first.
  EXPECT_FALSE(source_preset::byId(std::nullopt).has_value());
  EXPECT_EQ(source_preset::label(SourcePreset::cloud123), "123 Cloud Drive");
}

}  // namespace
}  // namespace cdl
