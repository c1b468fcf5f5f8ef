/*
 * Builds the list of built-in plugin definitions, checks it and answers lookups on it. There is
 * one definition per source kind, filled from its manifest, followed by fixed ones for metadata,
 * media processing, speech and the language model. The constructor runs validate(), which throws
 * std::logic_error at the first broken rule, so lookups can rely on unique ids and known
 * dependencies. Definitions carry text keys, which catalogText() turns into words when asked, and
 * the two indexes from tool name to owner are built on first use.
 */
#include "capabilities/assistant/plugins/plugin_catalog.h"

#include <QRegularExpression>
#include <QSet>
#include <stdexcept>

#include "capabilities/assistant/plugins/plugin_texts.h"
#include "data/sources/config/source_schemas.h"

namespace cdl::assistant {

namespace {

// Has no default case, so that a compiler with switch warnings points out a newly added kind. The
// empty string at the end is for values outside the enum.
QString catalogSummaryKey(SourceKind kind) {
  switch (kind) {
    case SourceKind::local:
      return QStringLiteral("catSummaryLocal");
    case SourceKind::smb:
      return QStringLiteral("catSummarySmb");
    case SourceKind::webdav:
      return QStringLiteral("catSummaryWebdav");
    case SourceKind::onedrive:
    case SourceKind::dropbox:
    case SourceKind::baidu:
      return QStringLiteral("catSummaryCloudDrive");
    case SourceKind::ftp:
      return QStringLiteral("catSummaryFtp");
    case SourceKind::sftp:
      return QStringLiteral("catSummarySftp");
    case SourceKind::s3:
      return QStringLiteral("catSummaryS3");
    case SourceKind::plex:
      return QStringLiteral("catSummaryPlex");
    case SourceKind::jellyfin:
      return QStringLiteral("catSummaryJellyfin");
    case SourceKind::emby:
      return QStringLiteral("catSummaryEmby");
    case SourceKind::dlna:
      return QStringLiteral("catSummaryDlna");
  }
  return {};
}

ExecutionLocation catalogSourceLocation(SourceKind kind) {
  switch (kind) {
    case SourceKind::local:
      return ExecutionLocation::device;
    case SourceKind::plex:
    case SourceKind::jellyfin:
    case SourceKind::emby:
    case SourceKind::dlna:
      return ExecutionLocation::selfHosted;
    // Kinds not named above, such as smb, s3 or onedrive, count as network, and so does a newly
    // added kind until it gets a case here.
    default:
      return ExecutionLocation::network;
  }
}

// The three lists differ in use: tools feeds exclusiveTools() and task feeds taskTools(), while
// routed is only carried along, neither indexed nor checked against the host tools. The arguments
// are read as Latin-1, so they should be plain ASCII keys.
PluginCapabilityInfo catalogCapability(const char* id, const char* label, const char* description,
                                       QStringList tools = {}, QStringList routed = {},
                                       QStringList task = {}) {
  return PluginCapabilityInfo{
      QString::fromLatin1(id), QString::fromLatin1(label), QString::fromLatin1(description),
      std::move(tools),        std::move(routed),          std::move(task)};
}

// A source manifest's capability string as the catalogue knows it.
PluginCapabilityInfo catalogSourceCapability(const QString& id) {
  // Built on the first call and then shared; callers get a copy of the entry.
  static const QList<PluginCapabilityInfo> table = {
      catalogCapability("source.browse", "catSourceBrowse", "catSourceBrowseDesc", {},
                        {QStringLiteral("source_list"), QStringLiteral("source_browse")}),
      catalogCapability("source.resolve", "catSourceResolve", "catSourceResolveDesc", {},
                        {QStringLiteral("playback_open")}),
      catalogCapability("source.attachments", "catSourceAttachments", "catSourceAttachmentsDesc"),
      catalogCapability("search.media", "catSearchMedia", "catSearchMediaDesc", {},
                        {QStringLiteral("search_media")}),
      catalogCapability("metadata.lookup", "catMetadataLookup", "catMetadataLookupDesc"),
      catalogCapability(
          "source.write", "catSourceWrite", "catSourceWriteDesc", {},
          {QStringLiteral("media_save_to_source"), QStringLiteral("external_file_save_to_source")}),
  };
  for (const PluginCapabilityInfo& known : table)
    if (known.id == id) return known;
  // An id missing from the table is not refused here. It gets the description "unregistered", by
  // which validate() recognises it and throws with the plugin's id in the message. A manifest with
  // a new capability therefore needs an entry above first.
  return PluginCapabilityInfo{id, id, QStringLiteral("unregistered"), {}, {}, {}};
}

QList<PluginDefinition> catalogBuiltInDefinitions(const PluginCatalog::ManifestLookup& manifests) {
  QList<PluginDefinition> definitions;
  for (SourceKind kind : source_kind::all()) {
    // A caller may supply the manifests; an empty function means the ones from SourceSchemas.
    const PluginManifest manifest = manifests ? manifests(kind) : SourceSchemas::forKind(kind);
    PluginDefinition source;
    // The id comes from the manifest, so a supplied manifest must keep to the pattern and the
    // uniqueness that validate() demands.
    source.id = manifest.id;
    // The prefix tells catalogText() to look up the label of the source kind named after it.
    source.nameKey = QStringLiteral("source:") + source_kind::name(kind);
    source.summaryKey = catalogSummaryKey(kind);
    source.dataKey = kind == SourceKind::local ? QStringLiteral("catDataLocal")
                                               : QStringLiteral("catDataRemote");
    source.category = PluginCategory::source;
    source.location = catalogSourceLocation(kind);
    for (const QString& capability : manifest.capabilities)
      source.capabilities.append(catalogSourceCapability(capability));
    source.instanceBased = true;
    source.sourceKind = kind;
    definitions.append(std::move(source));
  }

  // Sets neither a location nor a data key, so both keep the defaults of PluginDefinition.
  PluginDefinition nfo;
  nfo.id = QStringLiteral("metadata.nfo");
  nfo.nameKey = QStringLiteral("catNfoName");
  nfo.summaryKey = QStringLiteral("catNfoSummary");
  nfo.toggleKey = QStringLiteral("catNfoToggle");
  nfo.category = PluginCategory::metadata;
  nfo.capabilities = {catalogCapability("metadata.local", "catNfoCap", "catNfoCapDesc")};
  definitions.append(std::move(nfo));

  PluginDefinition tmdb;
  tmdb.id = QStringLiteral("metadata.tmdb");
  // Written as it should appear: catalogText() returns a key unchanged when no text is found for
  // it.
  tmdb.nameKey = QStringLiteral("TMDB");
  tmdb.summaryKey = QStringLiteral("catTmdbSummary");
  tmdb.toggleKey = QStringLiteral("catTmdbToggle");
  tmdb.dataKey = QStringLiteral("catTmdbData");
  tmdb.category = PluginCategory::metadata;
  tmdb.location = ExecutionLocation::cloudApi;
  // The table for sources uses the id "metadata.lookup" too. That is allowed, as capability ids
  // need to be unique only within one plugin.
  tmdb.capabilities = {catalogCapability("metadata.lookup", "catTmdbCap", "catTmdbCapDesc")};
  definitions.append(std::move(tmdb));

  PluginDefinition ffmpeg;
  ffmpeg.id = QStringLiteral("media.ffmpeg");
  ffmpeg.nameKey = QStringLiteral("catFfmpegName");
  ffmpeg.summaryKey = QStringLiteral("catFfmpegSummary");
  ffmpeg.dataKey = QStringLiteral("catFfmpegData");
  ffmpeg.category = PluginCategory::mediaProcessing;
  // The tools of each capability go into exclusiveTools(), so "media_probe" leads to the owner
  // pair media.ffmpeg and media.probe.
  ffmpeg.capabilities = {
      catalogCapability(
          "media.probe", "catProbe", "catProbeDesc",
          {QStringLiteral("media_processing_capabilities"), QStringLiteral("media_probe")}),
      catalogCapability("media.transcode", "catTranscode", "catTranscodeDesc",
                        {QStringLiteral("media_transcode")}),
      catalogCapability("media.extract_audio", "catExtractAudio", "catExtractAudioDesc",
                        {QStringLiteral("media_extract_audio")}),
      catalogCapability(
          "media.extract_subtitle", "catExtractSubtitle", "catExtractSubtitleDesc",
          {QStringLiteral("media_extract_subtitle"), QStringLiteral("media_read_subtitle")}),
      catalogCapability(
          "media.detect_skips", "catDetectSkips", "catDetectSkipsDesc",
          {QStringLiteral("media_detect_skips"), QStringLiteral("media_skip_task_get"),
           QStringLiteral("media_skip_task_cancel"), QStringLiteral("media_skip_segments"),
           QStringLiteral("media_skip_correct")}),
      catalogCapability("media.snapshot", "catSnapshot", "catSnapshotDesc",
                        {QStringLiteral("media_snapshot")}),
  };
  definitions.append(std::move(ffmpeg));

  PluginDefinition asr;
  asr.id = QStringLiteral("asr.whisper");
  asr.nameKey = QStringLiteral("catAsrName");
  asr.summaryKey = QStringLiteral("catAsrSummary");
  asr.category = PluginCategory::speech;
  // The empty braces stand for the routed list. They keep the last two names in the task list, so
  // these are found through taskTools() and not through exclusiveTools().
  asr.capabilities = {catalogCapability(
      "speech.transcribe", "catAsrName", "catAsrCapDesc",
      {QStringLiteral("speech_recognition_status"), QStringLiteral("subtitle_generate"),
       QStringLiteral("transcript_generate"), QStringLiteral("subtitle_save")},
      {}, {QStringLiteral("subtitle_task_get"), QStringLiteral("subtitle_task_cancel")})};
  asr.instanceBased = true;
  // Must be the id of a definition in the same list, or validate() throws. Its place in the list
  // does not matter, because all ids are gathered before dependencies are checked.
  asr.dependencies = {QStringLiteral("media.ffmpeg")};
  definitions.append(std::move(asr));

  PluginDefinition llm;
  llm.id = QStringLiteral("model.llm");
  llm.nameKey = QStringLiteral("catLlmName");
  llm.summaryKey = QStringLiteral("catLlmSummary");
  llm.toggleKey = QStringLiteral("catLlmToggle");
  llm.dataKey = QStringLiteral("catLlmData");
  llm.category = PluginCategory::model;
  llm.location = ExecutionLocation::cloudApi;
  llm.capabilities = {catalogCapability("model.chat", "catLlmCap", "catLlmCapDesc")};
  definitions.append(std::move(llm));
  return definitions;
}

[[noreturn]] void catalogInvalid(const QString& message) {
  throw std::logic_error(message.toStdString());
}

// Walks definitions and capabilities in list order and appends, so a tool named by several
// capabilities keeps all its owners in that order. The flag chooses between the task tools and the
// ordinary ones.
PluginToolIndex catalogIndex(const QList<PluginDefinition>& definitions, bool task) {
  PluginToolIndex index;
  for (const PluginDefinition& definition : definitions)
    for (const PluginCapabilityInfo& capability : definition.capabilities)
      for (const QString& tool : task ? capability.taskTools : capability.tools)
        index[tool].append(PluginCapabilityOwner{definition.id, capability.id});
  return index;
}

}  // namespace

QString pluginCategoryLabel(PluginCategory category) {
  switch (category) {
    case PluginCategory::source:
      return pluginText(PluginText::CategorySource);
    case PluginCategory::metadata:
      return pluginText(PluginText::CategoryMetadata);
    case PluginCategory::mediaProcessing:
      return pluginText(PluginText::CategoryMediaProcessing);
    case PluginCategory::speech:
      return pluginText(PluginText::CategorySpeech);
    case PluginCategory::model:
      return pluginText(PluginText::CategoryModel);
  }
  return {};
}

// Tries three readings in turn: a key of the text table, then "source:" with a known kind's name,
// then the key itself. A mistyped key, or an unknown name after the prefix, thus shows up as raw
// text instead of an error.
QString catalogText(const QString& key) {
  if (const std::optional<PluginText> row = pluginTextForKey(key)) return pluginText(*row);
  static const QString sourcePrefix = QStringLiteral("source:");
  if (key.startsWith(sourcePrefix))
    if (const auto kind = source_kind::fromName(key.mid(sourcePrefix.size())))
      return source_kind::label(*kind);
  return key;
}

QString PluginCapabilityInfo::label() const { return catalogText(labelKey); }

QString PluginDefinition::name() const { return catalogText(nameKey); }

QString PluginDefinition::summary() const { return catalogText(summaryKey); }

// No value means that the plugin has no toggle key, which a caller can tell apart from an empty
// note.
std::optional<QString> PluginDefinition::toggleNote() const {
  if (!toggleKey) return std::nullopt;
  return catalogText(*toggleKey);
}

// Returns a pointer into this definition's own list, or null for an unknown id. It must not be
// kept beyond the definition or a change to its capabilities.
const PluginCapabilityInfo* PluginDefinition::capability(const QString& capabilityId) const {
  for (const PluginCapabilityInfo& info : capabilities)
    if (info.id == capabilityId) return &info;
  return nullptr;
}

// Tools that no plugin may claim: validate() throws if one of these names stands among a
// capability's tools or task tools.
const QStringList& PluginCatalog::hostTools() {
  static const QStringList tools = {
      QStringLiteral("context_get"),         QStringLiteral("library_query"),
      QStringLiteral("media_get"),           QStringLiteral("progress_query"),
      QStringLiteral("playback_get"),        QStringLiteral("playback_pause"),
      QStringLiteral("playback_resume"),     QStringLiteral("playback_stop"),
      QStringLiteral("playback_seek"),       QStringLiteral("playback_set_speed"),
      QStringLiteral("playback_set_volume"), QStringLiteral("task_get"),
      QStringLiteral("task_list"),           QStringLiteral("task_cancel"),
      QStringLiteral("task_retry"),          QStringLiteral("plugin_status"),
      QStringLiteral("web_fetch"),
  };
  return tools;
}

PluginCatalog PluginCatalog::builtIn(const ManifestLookup& manifests) {
  return PluginCatalog(catalogBuiltInDefinitions(manifests));
}

PluginCatalog::PluginCatalog(QList<PluginDefinition> definitions)
    : definitions_(std::move(definitions)) {
  // Throwing from here means that no catalogue comes into being from a list that breaks a rule.
  validate();
}

// A linear search giving null for an unknown id. The pointer leads into definitions_ and is good
// only as long as this catalogue keeps that list.
const PluginDefinition* PluginCatalog::operator[](const QString& id) const {
  for (const PluginDefinition& definition : definitions_)
    if (definition.id == id) return &definition;
  return nullptr;
}

// The index is made from definitions_ on the first call and kept, so it would not follow a later
// change to the list.
const PluginToolIndex& PluginCatalog::exclusiveTools() const {
  if (!exclusiveTools_) exclusiveTools_ = catalogIndex(definitions_, false);
  return *exclusiveTools_;
}

const PluginToolIndex& PluginCatalog::taskTools() const {
  if (!taskTools_) taskTools_ = catalogIndex(definitions_, true);
  return *taskTools_;
}

// Works in three passes: ids and capabilities first, then dependency names, then cycles. Each pass
// relies on the one before.
void PluginCatalog::validate() const {
  // At least two parts joined by dots, each starting with a lower-case letter: "media.ffmpeg"
  // matches, "media" and "Media.ffmpeg" do not. Underscores are accepted only after the first dot.
  static const QRegularExpression idPattern(
      QStringLiteral("^[a-z][a-z0-9]*(\\.[a-z][a-z0-9_]*)+$"));
  QSet<QString> ids;
  for (const PluginDefinition& definition : definitions_) {
    if (!idPattern.match(definition.id).hasMatch() || ids.contains(definition.id))
      catalogInvalid(QStringLiteral("Invalid or duplicate plugin id %1").arg(definition.id));
    ids.insert(definition.id);
    // Starts afresh for each definition, so two plugins may share a capability id but one plugin
    // may not repeat it.
    QSet<QString> seen;
    for (const PluginCapabilityInfo& capability : definition.capabilities) {
      if (seen.contains(capability.id))
        catalogInvalid(
            QStringLiteral("Duplicate capability %1 in %2").arg(capability.id, definition.id));
      seen.insert(capability.id);
      // The marker that catalogSourceCapability() leaves on an id it does not know.
      if (capability.descriptionKey == QLatin1String("unregistered"))
        catalogInvalid(
            QStringLiteral("Unregistered capability %1 in %2").arg(capability.id, definition.id));
      // The routed tools are left out on purpose of this check, so a capability may route to a
      // host tool.
      for (const QStringList* tools : {&capability.tools, &capability.taskTools})
        for (const QString& tool : *tools)
          if (hostTools().contains(tool))
            catalogInvalid(
                QStringLiteral("Host tool %1 bound to plugin %2").arg(tool, definition.id));
    }
  }
  // Needs the complete set of ids, hence a loop of its own. It also guarantees that the lookup in
  // the walk below never gives null.
  for (const PluginDefinition& definition : definitions_)
    for (const QString& dependency : definition.dependencies)
      if (!ids.contains(dependency))
        catalogInvalid(
            QStringLiteral("Unknown dependency %1 of %2").arg(dependency, definition.id));
  // Depth-first over the dependencies, with an explicit stack: a plugin met again while still
  // on the path closes a cycle.
  enum class Mark { none, open, done };
  // A plugin not yet met has no entry, and value() then returns the enum's zero value, none.
  QHash<QString, Mark> marks;
  for (const PluginDefinition& root : definitions_) {
    // Plugins finished under an earlier root are skipped: media.ffmpeg stands before asr.whisper
    // in the built-in list, so it is already done when asr.whisper looks at it.
    if (marks.value(root.id) == Mark::done) continue;
    // One step of the path: a plugin and the index of the dependency to look at next.
    struct Frame {
      const PluginDefinition* definition;
      int next;
    };
    QList<Frame> path = {{&root, 0}};
    marks[root.id] = Mark::open;
    while (!path.isEmpty()) {
      // The reference is good only until path grows or shrinks, so everything needed from it is
      // read or changed before append() and removeLast().
      Frame& top = path.last();
      if (top.next >= top.definition->dependencies.size()) {
        marks[top.definition->id] = Mark::done;
        path.removeLast();
        continue;
      }
      // The index moves on before the descent, so that the walk continues with the following
      // dependency when it comes back to this frame.
      const QString dependency = top.definition->dependencies[top.next++];
      const Mark mark = marks.value(dependency);
      // If a.x needs b.y and b.y needs a.x, a.x is opened, then b.y, and a.x is met again while
      // open, which throws. A plugin naming itself is caught the same way, since it is marked open
      // before its dependencies are read.
      if (mark == Mark::open)
        catalogInvalid(QStringLiteral("Dependency cycle at %1").arg(dependency));
      // Reached before by another route and free of cycles, so two plugins sharing a dependency
      // are no error.
      if (mark == Mark::done) continue;
      marks[dependency] = Mark::open;
      path.append(Frame{(*this)[dependency], 0});
    }
  }
}

}  // namespace cdl::assistant
