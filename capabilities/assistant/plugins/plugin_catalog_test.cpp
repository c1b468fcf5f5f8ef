/*
 * Checks the built-in plugin catalogue and the rules a catalogue has to pass when it is built. The
 * first two tests read the built-in list: its order, capabilities, texts and the two tool indexes.
 * The validation test goes through catalogFailure, which turns a thrown logic_error into its
 * message, so faulty and valid definitions compare as plain strings. The last test sets the UI
 * language around the lookups, because texts are resolved at each call.
 */
#include "capabilities/assistant/plugins/plugin_catalog.h"

#include <QRegularExpression>
#include <stdexcept>

#include "data/sources/config/source_schemas.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl::assistant {
namespace {

// Returns a fixed text when nothing is thrown, so a valid catalogue can sit in the same table as
// the faulty ones. Only logic_error is caught; another exception type leaves the helper and fails
// the test.
std::string catalogFailure(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no failure";
}

// Keeps the declaration order, so comparing the result checks the order of the capabilities as
// well as their presence.
QStringList capabilityIds(const PluginDefinition& definition) {
  QStringList ids;
  for (const PluginCapabilityInfo& capability : definition.capabilities) ids << capability.id;
  return ids;
}

// The id doubles as name and summary key, and no capability is set. What validation then finds can
// only come from the id or the dependencies.
PluginDefinition plainDefinition(const QString& id, QStringList dependencies = {}) {
  PluginDefinition definition;
  definition.id = id;
  definition.nameKey = id;
  definition.summaryKey = id;
  definition.dependencies = std::move(dependencies);
  return definition;
}

TEST(PluginCatalog, BuiltInHoldsTheEighteenPluginsInOrderWithTheirCapabilities) {
  const PluginCatalog catalog = PluginCatalog::builtIn();
  QStringList ids;
  for (const PluginDefinition& definition : catalog.definitions()) ids << definition.id;
  EXPECT_EQ(ids, QStringList({"source.local", "source.smb", "source.webdav", "source.onedrive",
                              "source.dropbox", "source.baidu", "source.ftp", "source.sftp",
                              "source.s3", "source.plex", "source.jellyfin", "source.emby",
                              "source.dlna", "metadata.nfo", "metadata.tmdb", "media.ffmpeg",
                              "asr.whisper", "model.llm"}));
  EXPECT_EQ(capabilityIds(*catalog["source.dlna"]),
            QStringList({"source.browse", "source.resolve"}));
  EXPECT_EQ(capabilityIds(*catalog["source.smb"]),
            QStringList({"source.browse", "source.resolve", "source.attachments", "source.write"}));
  EXPECT_EQ(capabilityIds(*catalog["source.plex"]),
            QStringList({"source.browse", "source.resolve", "source.attachments", "metadata.lookup",
                         "search.media"}));
  EXPECT_EQ(catalog["source.plex"]->location, ExecutionLocation::selfHosted);
  EXPECT_EQ(catalog["source.local"]->location, ExecutionLocation::device);
  EXPECT_EQ(catalog["source.sftp"]->location, ExecutionLocation::network);
  EXPECT_EQ(*catalog["source.local"]->dataKey, "catDataLocal");
  EXPECT_EQ(*catalog["source.s3"]->dataKey, "catDataRemote");
  EXPECT_EQ(catalog["asr.whisper"]->dependencies, QStringList({"media.ffmpeg"}));
  EXPECT_EQ(catalog["model.llm"]->category, PluginCategory::model);
  EXPECT_EQ(catalog["nothing.here"], nullptr);
  // PluginManager::setSourceWrite relies on this null to refuse write access for local sources.
  EXPECT_EQ(catalog["source.local"]->capability("source.write"), nullptr);
  EXPECT_FALSE(catalog["media.ffmpeg"]->toggleNote().has_value());
  // The language is set after the catalogue was built, so the texts below also show that they are
  // looked up at the call and not fixed at construction.
  const test::ScopedTextLanguage english(TextLanguage::English);
  EXPECT_EQ(*catalog["metadata.nfo"]->toggleNote(),
            "Controlled by “Scraped metadata”; background scraping runs on its own and cannot be "
            "disabled separately yet.");
  EXPECT_EQ(catalog["media.ffmpeg"]->name(), "FFmpeg media processing");
}

TEST(PluginCatalog, IndexesListTheOwnersOfExclusiveAndTaskTools) {
  const PluginCatalog catalog = PluginCatalog::builtIn();
  using Owners = QList<PluginCapabilityOwner>;
  EXPECT_EQ(catalog.exclusiveTools().value("media_probe"),
            Owners({{"media.ffmpeg", "media.probe"}}));
  EXPECT_EQ(catalog.exclusiveTools().value("subtitle_generate"),
            Owners({{"asr.whisper", "speech.transcribe"}}));
  EXPECT_EQ(catalog.taskTools().value("subtitle_task_get"),
            Owners({{"asr.whisper", "speech.transcribe"}}));
  // A tool found in neither index has no plugin as owner, so PluginManager::decide allows it
  // without asking for a plugin's state.
  EXPECT_FALSE(catalog.exclusiveTools().contains("source_browse"));
  EXPECT_FALSE(catalog.taskTools().contains("source_browse"));
  // Task tools stay out of the exclusive index; the manager treats the two groups differently when
  // a plugin is off.
  EXPECT_FALSE(catalog.exclusiveTools().contains("subtitle_task_get"));
  for (auto it = catalog.exclusiveTools().begin(); it != catalog.exclusiveTools().end(); ++it)
    EXPECT_EQ(it->size(), 1) << it.key().toStdString();
}

TEST(PluginCatalog, ValidationNamesTheFirstFault) {
  // A manifest that names a capability the catalogue lacks.
  const PluginCatalog::ManifestLookup unknown = [](SourceKind kind) {
    // Starts from the real manifest and spoils only the ftp one, so the message must name
    // source.ftp and not an earlier source.
    PluginManifest manifest = SourceSchemas::forKind(kind);
    if (kind == SourceKind::ftp) manifest.capabilities << "source.teleport";
    return manifest;
  };
  EXPECT_EQ(catalogFailure([&] { PluginCatalog::builtIn(unknown); }),
            "Unregistered capability source.teleport in source.ftp");

  // The braces fill id, label key, description key, tools, routed tools and task tools in that
  // order. media_x passes as an unknown name, and task_get is the one reported.
  PluginDefinition hostTool = plainDefinition("media.bad");
  hostTool.capabilities = {{"media.x", "k", "d", {"media_x", "task_get"}, {}, {}}};
  EXPECT_EQ(catalogFailure([&] { PluginCatalog{{hostTool}}; }),
            "Host tool task_get bound to plugin media.bad");
  PluginDefinition hostTask = plainDefinition("media.bad");
  hostTask.capabilities = {{"media.x", "k", "d", {}, {"plugin_status"}, {"web_fetch"}}};
  EXPECT_EQ(catalogFailure([&] { PluginCatalog{{hostTask}}; }),
            "Host tool web_fetch bound to plugin media.bad");  // routed tools are not checked
  PluginDefinition twice = plainDefinition("media.twice");
  twice.capabilities = {{"media.x", "k", "d", {}, {}, {}}, {"media.x", "k", "d", {}, {}, {}}};
  EXPECT_EQ(catalogFailure([&] { PluginCatalog{{twice}}; }),
            "Duplicate capability media.x in media.twice");

  // Each row pairs a catalogue with the expected message. The three-step cycle a.one, a.two,
  // a.three is reported at a.one, where the chain closes, and ids fail for a capital letter, a
  // missing dot or a repeat.
  const struct {
    QList<PluginDefinition> definitions;
    std::string message;
  } cases[] = {
      {{plainDefinition("a.self", {"a.self"})}, "Dependency cycle at a.self"},
      {{plainDefinition("a.one", {"a.two"}), plainDefinition("a.two", {"a.three"}),
        plainDefinition("a.three", {"a.one"})},
       "Dependency cycle at a.one"},
      {{plainDefinition("a.one", {"a.ghost"})}, "Unknown dependency a.ghost of a.one"},
      {{plainDefinition("Upper.case")}, "Invalid or duplicate plugin id Upper.case"},
      {{plainDefinition("nodot")}, "Invalid or duplicate plugin id nodot"},
      {{plainDefinition("a.one"), plainDefinition("a.one")},
       "Invalid or duplicate plugin id a.one"},
      // A shared dependency visited twice is no cycle.
      {{plainDefinition("a.one", {"a.base"}), plainDefinition("a.two", {"a.base", "a.one"}),
        plainDefinition("a.base")},
       "no failure"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalogFailure([&] { PluginCatalog{c.definitions}; }), c.message);
}

TEST(PluginCatalog, TextsFollowTheLanguageAndFallBackToKindLabelsAndKeys) {
  {
    const test::ScopedTextLanguage english(TextLanguage::English);
    EXPECT_EQ(catalogText("source:webdav"), source_kind::label(SourceKind::webdav));
    EXPECT_EQ(catalogText("TMDB"), "TMDB");
    EXPECT_EQ(catalogText("catSourceResolve"), "Play");
    // The prefix alone is not enough: a kind that does not exist falls back to the whole key,
    // prefix included.
    EXPECT_EQ(catalogText("source:nothing"), "source:nothing");
    EXPECT_EQ(pluginCategoryLabel(PluginCategory::speech), "Subtitle recognition");
    EXPECT_EQ(PluginCatalog::builtIn()["source.webdav"]->name(),
              source_kind::label(SourceKind::webdav));
  }
  // Both Chinese variants share this text, while a key without an entry stays the same in each
  // language.
  for (TextLanguage chinese : {TextLanguage::SimplifiedChinese, TextLanguage::TraditionalChinese}) {
    const test::ScopedTextLanguage language(chinese);
    EXPECT_EQ(catalogText("catSourceResolve"), "播放");
    EXPECT_EQ(catalogText("TMDB"), "TMDB");
  }
  const test::ScopedTextLanguage traditional(TextLanguage::TraditionalChinese);
  // The catalogue is a temporary and operator[] points into it, so the name has to be taken within
  // the same expression.
  EXPECT_EQ(PluginCatalog::builtIn()["media.ffmpeg"]->name(), "FFmpeg 媒體處理");
  EXPECT_EQ(PluginCatalog::builtIn()["source.smb"]->capability("source.write")->label(),
            "寫入新檔案");
}

}  // namespace
}  // namespace cdl::assistant
