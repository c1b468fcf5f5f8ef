/*
 * Drives the debug page through its widgets in a real window, with a scripted host in place of the
 * subtitle service. A case prepares the host's script, opens the page, presses controls found by
 * object name, and waits until the host has recorded a request. It then moves the run on through
 * the host, whose published state reaches the page, and checks the visible text, the recorded
 * calls and the files on disk. A run has to be started before it can be advanced or ended. The
 * cases share one parameterised fixture, and a last plain test checks the formatting helpers
 * alone.
 */
#include "features/library/view/audio_subtitle_debug_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <functional>

#include "features/library/view/audio_subtitle_debug_format.h"
#include "l10n/audio_subtitle_debug_texts.h"
#include "tests/support/qt_printers.h"
#include "tests/support/settings_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

// The subtitle service as the debug page and its session see it, scripted by the test: runs
// advance only when the test says, a cancelled run ends on the next turn of the event loop, and
// each task keeps a work file (and extracted audio) on disk until it is discarded, beside the
// files its saves write, so a test sees what survives.
class ScriptedSubtitleHost : public SubtitleDebugHost {
 public:
  // Both folders must exist before a run starts, because QFile creates no directories and the
  // writes below skip a file that doesn't open. Of the three backends only the HTTP one leads to
  // an upload question on the page.
  explicit ScriptedSubtitleHost(const QString& root) : root_(root) {
    QDir().mkpath(root_ + "/work");
    QDir().mkpath(root_ + "/saved");
    AsrBackendConfig platform;
    platform.id = "platform";
    platform.kind = "platform";
    platform.name = "Groq";
    platform.url = "https://platform.test/v1/subtitles/transcriptions";
    platform.modelId = "whisper-large-v3";
    AsrBackendConfig embedded;
    embedded.id = "embedded";
    embedded.kind = "embedded";
    embedded.name = "On device";
    embedded.modelId = "whisper-base-multilingual";
    AsrBackendConfig http;
    http.id = "asr-00112233ff";
    http.kind = "http";
    http.protocol = "openai";
    http.name = "Studio box";
    http.url = "http://192.168.1.5:9000/v1";
    http.modelId = "large-v3";
    http.allowInsecureHttp = true;
    configs = {platform, embedded, http};
  }

  // ---- script
  std::optional<ResourceAudioInfo> info = audioOf(120000);
  // When set, inspect() throws this code and info isn't read.
  std::optional<QString> inspectError;
  // Answers mediaProcessingAvailable(). The fixture's open() reads it too, to know whether there
  // is an inspection to wait for.
  bool media = true;
  QList<AsrBackendConfig> configs;
  // The page preselects this backend when it opens and selects it again after the model settings
  // close.
  QString defaultId = "platform";
  QHash<QString, AsrBackendStatus> statuses;  // none: ready
  // Requests that created a run, in order. A refused start or one that joins an active run adds
  // nothing, so the size counts the runs made.
  QList<SubtitleRequest> requests;
  // When set, start() throws this code before it records anything.
  std::optional<QString> refuseStart;
  // Ids in the order of the discard calls, repeats included, so a double discard would show.
  QStringList discarded;
  // The run's status at the moment discard was called, which tells whether the caller waited for
  // the run to end.
  QHash<QString, SubtitleRunStatus> statusAtDiscard;
  QStringList consents;

  // No value stands for a source of unknown duration. The page selects the first track by default
  // and marks the second as not decodable.
  static ResourceAudioInfo audioOf(std::optional<int64_t> durationMs) {
    ResourceAudioInfo made;
    made.durationMs = durationMs;
    made.fingerprint = "f";
    AudioTrackChoice main{"track:1:0a1b2c3d", 1, "aac", "eng", "Main", 2, true, true};
    AudioTrackChoice commentary{"track:2:99887766", 2, "ac3", "eng", "Commentary", 6, false, false};
    made.tracks = {main, commentary};
    return made;
  }

  // This file is what save() and subtitleText() depend on: once it is gone both throw
  // transcript_unavailable. A test deletes it to provoke that failure.
  QString workFile(const QString& id) const { return root_ + "/work/" + id + ".transcript.json"; }
  QString audioFile(const QString& id) const { return root_ + "/work/" + id + ".wav"; }
  QString savedFile(const QString& id) const { return root_ + "/saved/" + id + ".srt"; }

  // The run moves to a stage.
  void advance(const QString& id, AsrStage stage, int64_t spentMs = 600) {
    // Only an active run can be advanced: once a run has ended, runs_ yields a null pointer here.
    std::shared_ptr<SubtitleRun> run = runs_.value(id);
    SubtitleRunState state = run->state();
    // The time is booked to the stage being left, so this must come before the stage is
    // overwritten. One call with the default 600 on a fresh run gives "Preparing resource 0.6s" on
    // the page.
    state.stageMs[asrStageName(state.stage)] = spentMs;
    state.stage = stage;
    state.processed = 3000;
    state.total = 12000;
    run->publish(state);
  }
  // The run ends well: audio, and for recognition a transcript of two segments.
  void succeed(const QString& id, const QString& language = "en") {
    // Looked up among the active runs, so a run can succeed once only. The local pointer keeps it
    // usable after it is removed from runs_ below.
    std::shared_ptr<SubtitleRun> run = runs_.value(id);
    const SubtitleRequest request = requestOf_.value(id);
    SubtitleRunState state = run->state();
    state.stageMs[asrStageName(state.stage)] = 1200;
    // The audio is a fixed 60 s whatever range was asked for. The size matches it: 60 s of 16000
    // mono samples at 2 bytes is 1920000, plus a 44-byte WAV header.
    state.audio = AudioResult{"artifact-1", 1, 16000, 1, 60000, 1920044, false};
    if (request.transcribe) {
      Transcript transcript;
      transcript.language = language;
      transcript.rangeStartMs = request.startMs;
      // A whole-file request has no end, so the transcript takes the 120000 ms that the default
      // info reports.
      transcript.rangeEndMs = request.endMs.value_or(120000);
      transcript.wholeMedia = request.wholeMedia;
      transcript.backend = "platform";
      transcript.modelId = "whisper-large-v3";
      // Segment times count from the start of the media, not of the range. A request from 0 puts
      // the first at 1000 to 3500 ms, which SRT writes as 00:00:01,000 --> 00:00:03,500.
      transcript.segments = {
          {request.startMs + 1000, request.startMs + 3500, "The tide is coming in."},
          {request.startMs + 4000, request.startMs + 6200, "潮水正在上漲。"}};
      state.transcript = transcript;
      state.backend = "platform";
      state.modelId = "whisper-large-v3";
      state.engineVersion = "fake 1.0";
      // The transcript must be on disk before the state is published, because a listener that sees
      // the success may ask for the subtitle text at once.
      QFile file(workFile(id));
      if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromStdString(transcript.toJson().dump()));
      // Recognition ends in the formatting stage with its own 300 ms; the stage that was running
      // has already been given 1200 above.
      state.stageMs[asrStageName(AsrStage::formatting)] = 300;
      state.stage = AsrStage::formatting;
    }
    state.status = SubtitleRunStatus::succeeded;
    // Removed before publishing, so whoever reacts to the end no longer finds the run among the
    // active ones.
    runs_.remove(id);
    run->publish(state);
  }

  // Finds ended runs too, unlike activeRun().
  std::shared_ptr<SubtitleRun> run(const QString& id) const { return all_.value(id); }
  QString lastId() const { return order_.isEmpty() ? QString() : order_.back(); }

  // ---- SubtitleDebugHost
  std::shared_ptr<SubtitleRun> start(const SubtitleRequest& request) override {
    // Thrown before any bookkeeping, so a refused start leaves no request, id or file behind.
    if (refuseStart) throw SubtitleException(*refuseStart);
    const QString key = keyOf(request);
    // An identical request joins the run that is still active instead of making a second one, and
    // isn't recorded. An ended run has left runs_, so the same request then starts afresh.
    for (const auto& [id, active] : runs_.asKeyValueRange())
      if (keys_.value(id) == key && active->state().active()) return active;
    requests << request;
    // Ids count up from 1 and are padded to twelve digits: the first is subtitle-000000000001.
    // save() cuts those last twelve characters out again for its binding id.
    const QString id = QStringLiteral("subtitle-%1").arg(order_.size() + 1, 12, 10, QChar('0'));
    auto made = std::make_shared<SubtitleRun>(id);
    runs_.insert(id, made);
    all_.insert(id, made);
    keys_.insert(id, key);
    requestOf_.insert(id, request);
    order_ << id;
    // Written at the start rather than at the end, so that a run cancelled midway also leaves a
    // file for discard() to remove.
    QFile audio(audioFile(id));
    if (audio.open(QIODevice::WriteOnly)) audio.write("RIFF");
    // The callback is registered on the run's own token, so a strong pointer inside it could keep
    // the run alive for good.
    std::weak_ptr<SubtitleRun> weak = made;
    made->token()->onCancel([this, id, weak] {
      // Cancelling returns before the status changes; the run ends one event-loop turn later. Code
      // that discards right after cancelling is therefore caught with a run still active. With
      // context_ as receiver, a pending timer dies with the host and doesn't touch a destroyed
      // object.
      QTimer::singleShot(0, &context_, [this, id, weak] {
        std::shared_ptr<SubtitleRun> run = weak.lock();
        if (!run) return;
        SubtitleRunState state = run->state();
        state.status = SubtitleRunStatus::cancelled;
        state.error = "cancelled";
        runs_.remove(id);
        run->publish(state);
      });
    });
    return made;
  }
  // Null for an unknown id and for a run that has ended, since both ways of ending remove it from
  // runs_.
  std::shared_ptr<SubtitleRun> activeRun(const QString& taskId) const override {
    return runs_.value(taskId);
  }
  QStringList activeTaskIds() const override { return runs_.keys(); }
  QCoro::Task<OrderedJson> save(QString taskId, SubtitleFormat format) override {
    // Extraction alone writes no transcript file, so saving such a run fails here as well. In a
    // coroutine the exception reaches the caller when it awaits the task.
    if (!QFile::exists(workFile(taskId))) throw SubtitleException("transcript_unavailable");
    // The saved file lies outside the work folder and discard() doesn't touch it, which is how a
    // save outlives the session.
    QFile file(savedFile(taskId));
    if (file.open(QIODevice::WriteOnly)) file.write("1\n");
    // Anything but a whole-file request counts as partial, even a range that happens to cover the
    // full duration. The page words its "Saved" line by this flag.
    const bool partial = !requestOf_.value(taskId).wholeMedia;
    OrderedJson result = {{"binding_id", "binding-" + taskId.right(12).toStdString()},
                          {"subtitle_artifact_ref", "artifact-s"},
                          {"transcript_artifact_ref", "artifact-t"},
                          {"partial", partial},
                          {"format", subtitleFormatExtension(format).toStdString()}};
    co_return result;
  }
  QCoro::Task<void> discard(QString taskId) override {
    discarded << taskId;
    const std::shared_ptr<SubtitleRun> run = all_.value(taskId);
    // Read before the files go, and from all_, because a run that has ended is no longer in runs_.
    if (run) statusAtDiscard.insert(taskId, run->state().status);
    // Removing a file that doesn't exist only returns false, so runs without a transcript need no
    // special case.
    QFile::remove(workFile(taskId));
    QFile::remove(audioFile(taskId));
    co_return;
  }
  QCoro::Task<ResourceAudioInfo> inspect(ResourceRef) override {
    if (inspectError) throw SubtitleException(*inspectError);
    // Info must hold a value unless inspectError is set.
    ResourceAudioInfo shown = *info;
    co_return shown;
  }
  // The text is built anew from the stored transcript on each call, so one run serves every
  // format, and preview and export agree as long as the file is there.
  QCoro::Task<QString> subtitleText(QString taskId, SubtitleFormat format) override {
    QFile file(workFile(taskId));
    if (!file.open(QIODevice::ReadOnly)) throw SubtitleException("transcript_unavailable");
    const Transcript transcript = Transcript::fromJson(Json::parse(file.readAll().toStdString()));
    QString text = serialize(buildCues(transcript.segments), format);
    co_return text;
  }
  bool mediaProcessingAvailable() const override { return media; }
  QList<AsrBackendConfig> backends() const override { return configs; }
  std::optional<AsrBackendConfig> backendConfig(const QString& id) const override {
    for (const AsrBackendConfig& c : configs)
      if (c.id == id) return c;
    return std::nullopt;
  }
  QString defaultBackendId() const override { return defaultId; }
  QCoro::Task<AsrBackendStatus> backendStatus(QString id) override {
    AsrBackendStatus ready;
    ready.available = true;
    ready.engine = "fake engine";
    ready.modelRevision = "r1";
    // An id without a scripted status counts as ready, so clearing statuses makes every backend
    // available.
    AsrBackendStatus status = statuses.value(id, ready);
    co_return status;
  }
  // The time is stamped into configs itself, so the next backends() or backendConfig() call
  // returns a backend that already has consent.
  void grantUploadConsent(const QString& id) override {
    consents << id;
    for (AsrBackendConfig& c : configs)
      if (c.id == id) c.uploadConsentAt = QDateTime::currentDateTimeUtc();
  }

 private:
  // Two requests with equal keys share a run. The caller is left out on purpose of that sharing:
  // the assistant and the debug page can meet on one run. Extraction puts "audio" in place of the
  // backend, so the chosen backend doesn't split extractions; a missing end counts as -1.
  static QString keyOf(const SubtitleRequest& r) {
    return QStringList{r.resource.instance, r.resource.id, r.audioTrackRef.value_or("null"),
                       r.wholeMedia
                           ? QStringLiteral("whole")
                           : QStringLiteral("%1-%2").arg(r.startMs).arg(r.endMs.value_or(-1)),
                       r.transcribe ? r.backendId.value_or("null") : QStringLiteral("audio")}
        .join('|');
  }

  QString root_;
  // Receiver for the delayed cancellations, tying them to the host's lifetime.
  QObject context_;
  QHash<QString, std::shared_ptr<SubtitleRun>> runs_;  // active
  // Every run ever made, ended ones included, so that tests and discard() can still read a final
  // status.
  QHash<QString, std::shared_ptr<SubtitleRun>> all_;
  QHash<QString, QString> keys_;
  // Kept after a run ends, because save() needs to know whether it covered the whole file.
  QHash<QString, SubtitleRequest> requestOf_;
  // Ids in order of creation; its size yields the next number and its last entry is lastId().
  QStringList order_;
};

// The version name is a path with backslashes while the resource id has slashes. The export test
// expects the bare stem "Harbor Lights (2021)" from it.
AudioSubtitleTarget filmTarget() {
  return AudioSubtitleTarget{ResourceRef{"lib", "/media/films/Harbor Lights (2021).mkv"},
                             "Harbor Lights", "D:\\Films\\Harbor Lights (2021).mkv", std::nullopt,
                             "Harbor Lights (2021).mkv · Local · Unwatched"};
}

// Declared ahead because the fixture takes it as its parameter type while its own run member takes
// the fixture.
struct DebugCase;

// Holds the host, the window and the page for one case. Helpers that contain an ASSERT only return
// from themselves when it fails, so cases wrap them in ASSERT_NO_FATAL_FAILURE to stop too.
class AudioSubtitleDebugScreen : public ::testing::TestWithParam<DebugCase> {
 public:
  void SetUp() override { subtitles = std::make_shared<ScriptedSubtitleHost>(dir.path()); }
  // Destroying the window makes the page close its session, which takes further event-loop turns
  // while the host is still alive. Deferred deletions are sent explicitly because processEvents()
  // doesn't deliver them outside a running loop.
  void TearDown() override {
    ui.reset();
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // The page in a window, once its inspection and the selected backend's check have landed.
  void open(std::shared_ptr<SubtitleDebugHost> host, Brightness brightness = Brightness::Light,
            const QString& locale = "en", AudioSubtitleTarget target = filmTarget()) {
    // A case may open the page several times; replacing the window destroys the previous one with
    // its page, while the host keeps its requests and runs.
    ui = std::make_unique<test::UiHost>(brightness, locale);
    ui->resize(900, 1400);
    // A route beneath the debug page gives maybePop() something to return to.
    ui->navigator()->push(new QWidget, "/");
    page = new AudioSubtitleDebugPage(host, std::move(target));
    ui->showPage(page);
    // Without a host or media processing no inspection or backend check takes place, so the wait
    // below would time out.
    if (!host || !subtitles->media) return;
    ASSERT_TRUE(
        test::waitUntil([this] { return !find("asr-inspecting")->isVisible() && checked(); }));
  }
  void open() { open(subtitles); }

  // The selected backend's check has landed.
  bool checked() {
    // A hidden label reads as empty, so both "not shown yet" and "Checking" count as still
    // pending.
    const QString status = text("asr-backend-status");
    return !status.isEmpty() &&
           status != audioSubtitleDebugText(page, AudioSubtitleDebugText::Checking);
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Null when no child of that name and type exists.
    return ui->findChild<W*>(name);
  }
  // Empty for a missing or hidden label as well, so comparing with "" checks that nothing is
  // shown. Tests that want the text regardless of visibility use find() directly.
  QString text(const QString& name) {
    auto* label = find<QLabel>(name);
    return label && label->isVisible() ? label->text() : QString();
  }
  // A control that doesn't exist counts as disabled, which lets a wait start before the page has
  // built it.
  bool enabled(const QString& name) { return find(name) && find(name)->isEnabled(); }
  // Sends real key events after clearing, so the field reacts as it does to a user; an empty value
  // just leaves it cleared.
  void type(const QString& name, const QString& value) {
    auto* field = find<QLineEdit>(name);
    field->clear();
    QTest::keyClicks(field, value);
  }
  void press(const QString& name) {
    QWidget* w = find(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    // Checked first because a click on a hidden or disabled control does nothing, and the case
    // would fail later in some unrelated wait.
    ASSERT_TRUE(w->isVisible() && w->isEnabled()) << name.toStdString();
    test::click(w);
  }
  void chooseBackend(const QString& id) {
    auto* combo = find<QComboBox>("asr-backend");
    const int index = combo->findData(id);
    combo->setCurrentIndex(index);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex(), so it is
    // emitted by hand here.
    Q_EMIT combo->activated(index);
    ASSERT_TRUE(test::waitUntil([this] { return checked(); }));
  }
  QWidget* dialog() { return ui->findChild<QWidget*>("settings-form-dialog"); }
  // Needs an open dialog; callers wait for dialog() first.
  QString dialogText() {
    QStringList shown;
    for (QLabel* label : dialog()->findChildren<QLabel*>()) shown << label->text();
    return shown.join('\n');
  }
  // Answers the open dialog with the button of that key.
  void answer(const QString& key) {
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    QWidget* button = dialog()->findChild<QWidget*>(key);
    ASSERT_NE(button, nullptr) << key.toStdString();
    test::click(button);
    // Waits until the dialog is really gone, so that a following check for a dialog doesn't find
    // the old one.
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
  }
  // A run started: the requests grew by one.
  void waitStarted(int count) {
    // The count is the total since the case began, not since the page was opened, because
    // reopening doesn't clear the host's requests.
    ASSERT_TRUE(test::waitUntil([&] { return subtitles->requests.size() == count; }))
        << subtitles->requests.size();
    // The host records a request before the page has taken over the run, so the page's own state
    // needs a wait too.
    ASSERT_TRUE(test::waitUntil([this] { return page->runState().has_value(); }));
  }
  // The page is idle: no dialog, nothing started.
  void settle() {
    // Several turns give a run that was started by mistake the time to show up, before a case
    // checks that there is none.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  // Declared first and so destroyed last, after the host and the window that use its files.
  QTemporaryDir dir = test::makeTempDir();
  std::shared_ptr<ScriptedSubtitleHost> subtitles;
  std::unique_ptr<test::UiHost> ui;
  // Becomes null when the page is deleted, which is how a case sees that leaving has finished.
  QPointer<AudioSubtitleDebugPage> page;
};

// One scenario: the name becomes part of the test's name, and run receives the fixture.
struct DebugCase {
  const char* name;
  std::function<void(AudioSubtitleDebugScreen&)> run;
};

// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

// ---- the cases ---------------------------------------------------------------------------------

void unknownDuration(AudioSubtitleDebugScreen& t) {
  t.subtitles->info = ScriptedSubtitleHost::audioOf(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(t.open());
  EXPECT_EQ(t.find<QLineEdit>("asr-end")->text(), "60");
  EXPECT_EQ(t.find<QLineEdit>("asr-start")->text(), "0");
  EXPECT_FALSE(t.enabled("asr-whole"));
  EXPECT_FALSE(t.enabled("asr-generate-whole"));
  EXPECT_TRUE(t.enabled("asr-transcribe"));
  EXPECT_EQ(t.text("asr-range-hint"),
            "Duration unknown: whole-episode processing is not supported.");
  EXPECT_EQ(t.text("asr-duration"), "Unknown");
  // Without a duration any end after the start goes.
  t.type("asr-start", "500");
  t.type("asr-end", "9:00");
  t.press("asr-extract");
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(1));
  EXPECT_EQ(t.subtitles->requests[0].startMs, 500000);
  EXPECT_EQ(t.subtitles->requests[0].endMs.value_or(0), 540000);
  EXPECT_FALSE(t.subtitles->requests[0].transcribe);
  // A backend is selected on the page, yet extraction alone must not carry it in its request.
  EXPECT_FALSE(t.subtitles->requests[0].backendId.has_value());
  EXPECT_EQ(t.subtitles->requests[0].audioTrackRef.value_or(""), "track:1:0a1b2c3d");
}

void durationsSetTheEnd(AudioSubtitleDebugScreen& t) {
  struct Row {
    int64_t durationMs;
    const char* end;
    const char* shown;
  };
  // The end field gets the shorter of 60 s and the duration: 45000 gives "45", 45500 keeps its
  // fraction as "45.500", and 3723004, a little over an hour, gives "60".
  for (const Row row : {Row{45000, "45", "00:00:45.000"}, Row{45500, "45.500", "00:00:45.500"},
                        Row{3723004, "60", "01:02:03.004"}}) {
    SCOPED_TRACE(row.end);
    // Set before opening, because the page inspects the audio as it opens.
    t.subtitles->info = ScriptedSubtitleHost::audioOf(row.durationMs);
    ASSERT_NO_FATAL_FAILURE(t.open());
    EXPECT_EQ(t.find<QLineEdit>("asr-end")->text(), row.end);
    EXPECT_EQ(t.text("asr-duration"), row.shown);
    EXPECT_TRUE(t.enabled("asr-whole"));
    EXPECT_EQ(t.text("asr-range-hint"),
              "Defaults to the first 60 seconds. Whole episode must be chosen explicitly.");
  }
  // The track list: the default track chosen, an undecodable one marked.
  auto* track = t.find<QComboBox>("asr-track");
  EXPECT_EQ(track->currentText(), "#1 · Main · eng · aac · 2 ch");
  EXPECT_EQ(track->itemText(1), "#2 · Commentary · eng · ac3 · 6 ch · not decodable");
}

void rangesParseOrRefuse(AudioSubtitleDebugScreen& t) {
  t.subtitles->info = ScriptedSubtitleHost::audioOf(300000);
  ASSERT_NO_FATAL_FAILURE(t.open());
  struct Row {
    const char *start, *end;
    std::optional<int64_t> from, to;
  };
  // The media lasts 300 s. A start at 300 is refused because nothing is left to read, while 250 to
  // 400 passes and its end is sent on unclipped. In the last row 1.0005 s is 1000.5 ms and rounds
  // to 1001.
  const Row rows[] = {{"1:30", "2:00", 90000, 120000},
                      {"90", "60", {}, {}},
                      {"1:2:3:4", "10", {}, {}},
                      {"", "10", {}, {}},
                      {"300", "400", {}, {}},
                      {"250", "400", 250000, 400000},
                      {"0:0:1.0005", "1:30.5", 1001, 90500}};
  int started = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.start) + " to " + row.end);
    t.type("asr-start", row.start);
    t.type("asr-end", row.end);
    t.press("asr-extract");
    // A row without expected values has to show the error and leave the number of requests as it
    // was.
    if (!row.from) {
      EXPECT_EQ(t.text("asr-range-error"),
                "Invalid range: the end must be after the start and within the media.");
      t.settle();
      EXPECT_EQ(t.subtitles->requests.size(), started);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(t.waitStarted(++started));
    EXPECT_EQ(t.text("asr-range-error"), "");
    EXPECT_EQ(t.subtitles->requests.back().startMs, *row.from);
    EXPECT_EQ(t.subtitles->requests.back().endMs.value_or(-1), *row.to);
    // Busy: the fields are locked until the run ends.
    EXPECT_FALSE(t.enabled("asr-start"));
    // The run must end before the next row, since the fields stay locked while it is active.
    t.subtitles->succeed(t.subtitles->lastId());
    ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-extract"); }));
  }
  // An extraction shows its audio and no subtitles.
  EXPECT_EQ(t.text("asr-audio-duration"), "00:01:00.000");
  // The section isn't built at all for an extraction, so the check is for null rather than for
  // hidden.
  EXPECT_EQ(t.find("asr-section-subtitles"), nullptr);
  EXPECT_EQ(t.text("asr-status"), "Finished");
}

void uploadConsent(AudioSubtitleDebugScreen& t) {
  const QString http = "asr-00112233ff";
  ASSERT_NO_FATAL_FAILURE(t.open());
  ASSERT_NO_FATAL_FAILURE(t.chooseBackend(http));
  EXPECT_EQ(t.find<QComboBox>("asr-backend")->currentText(),
            "HTTP service · Studio box · large-v3");
  // Extraction uploads nothing: no question.
  t.press("asr-extract");
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(1));
  EXPECT_EQ(t.dialog(), nullptr);
  t.subtitles->succeed(t.subtitles->lastId());
  ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-transcribe"); }));
  // Each recognition asks until the upload is allowed once.
  for (int asked = 0; asked < 2; ++asked) {
    // Asked twice to show that a refusal isn't remembered: the second press brings the question
    // back.
    t.press("asr-transcribe");
    ASSERT_TRUE(test::waitUntil([&t] { return t.dialog() != nullptr; }));
    const QString shown = t.dialogText();
    EXPECT_TRUE(shown.contains("Upload audio to a recognition service?")) << shown.toStdString();
    EXPECT_TRUE(
        shown.contains("Audio of 00:00:00.000 – 00:01:00.000 will be uploaded to "
                       "192.168.1.5."))
        << shown.toStdString();
    // The service's address uses http, so the question also warns about the unencrypted transfer.
    EXPECT_TRUE(shown.contains("plain HTTP")) << shown.toStdString();
    if (asked == 0) {
      EXPECT_TRUE(test::screenshot(t.ui.get(), "audio_subtitle_debug_consent_en_light"));
    }
    ASSERT_NO_FATAL_FAILURE(t.answer("asr-upload-cancel"));
    t.settle();
    // The one request is the extraction from before; refusing the upload starts nothing.
    EXPECT_EQ(t.subtitles->requests.size(), 1);
  }
  t.press("asr-transcribe");
  ASSERT_NO_FATAL_FAILURE(t.answer("asr-upload-allow"));
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(2));
  EXPECT_EQ(t.subtitles->requests.back().backendId.value_or(""), http);
  // Consent is granted once and for this backend alone.
  EXPECT_EQ(t.subtitles->consents, QStringList{http});
  t.subtitles->succeed(t.subtitles->lastId());
  ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-transcribe"); }));
  // Allowed once: no more questions; the platform and the device never ask.
  for (const QString& id : {http, QString("platform"), QString("embedded")}) {
    SCOPED_TRACE(id.toStdString());
    ASSERT_NO_FATAL_FAILURE(t.chooseBackend(id));
    const int before = int(t.subtitles->requests.size());
    // The ends come out as 22, 23 and 24 s, because two requests exist when the loop begins and
    // each pass adds one.
    t.type("asr-end", QString::number(20 + before));  // a request of its own
    t.press("asr-transcribe");
    ASSERT_NO_FATAL_FAILURE(t.waitStarted(before + 1));
    EXPECT_EQ(t.dialog(), nullptr);
    t.subtitles->succeed(t.subtitles->lastId());
    ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-transcribe"); }));
  }
  EXPECT_EQ(t.text("asr-platform-note"), "");  // the embedded backend is chosen now
}

void wholeFileAsks(AudioSubtitleDebugScreen& t) {
  t.subtitles->info = ScriptedSubtitleHost::audioOf(3723004);
  ASSERT_NO_FATAL_FAILURE(t.open());
  t.press("asr-generate-whole");
  ASSERT_TRUE(test::waitUntil([&t] { return t.dialog() != nullptr; }));
  // The size follows from the audio format: 3723.004 s at 32000 bytes a second is 119136128 bytes,
  // or 113.6 MB with 1024 as the step.
  EXPECT_TRUE(t.dialogText().contains("Duration 01:02:03.004, about 113.6 MB of audio."))
      << t.dialogText().toStdString();
  ASSERT_NO_FATAL_FAILURE(t.answer("asr-whole-cancel"));
  t.settle();
  EXPECT_TRUE(t.subtitles->requests.isEmpty());
  // The button ticks the whole-file box before it asks, and cancelling leaves it ticked. That is
  // why the ordinary recognition button below asks the same question.
  EXPECT_TRUE(t.find<QAbstractButton>("asr-whole")->isChecked());
  EXPECT_FALSE(t.enabled("asr-start"));
  t.press("asr-transcribe");
  ASSERT_NO_FATAL_FAILURE(t.answer("asr-whole-continue"));
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(1));
  EXPECT_TRUE(t.subtitles->requests[0].wholeMedia);
  // A whole-file request leaves the end open instead of sending the duration.
  EXPECT_FALSE(t.subtitles->requests[0].endMs.has_value());
}

void noMediaLibrary(AudioSubtitleDebugScreen& t) {
  // A missing host must look the same to the user as a host without media processing.
  for (bool withHost : {true, false}) {
    SCOPED_TRACE(withHost);
    t.subtitles->media = false;
    ASSERT_NO_FATAL_FAILURE(t.open(withHost ? t.subtitles : nullptr));
    EXPECT_EQ(t.text("asr-unavailable"), "FFmpeg processing is not available in this build.");
    // The sections exist but are hidden, so they can be looked up here without a null check.
    EXPECT_FALSE(t.find("asr-section-input")->isVisible());
    EXPECT_FALSE(t.find("asr-extract")->isVisible());
  }
}

void leavingDiscards(AudioSubtitleDebugScreen& t) {
  ASSERT_NO_FATAL_FAILURE(t.open());
  t.press("asr-transcribe");
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(1));
  const QString first = t.subtitles->lastId();
  t.subtitles->succeed(first);
  ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-save"); }));
  t.press("asr-save");
  ASSERT_TRUE(test::waitUntil([&t] { return !t.text("asr-saved").isEmpty(); }));
  EXPECT_EQ(
      t.text("asr-saved"),
      "Saved (partial range). Choose it in the player's subtitle list (marked “Recognised”).");
  EXPECT_FALSE(t.enabled("asr-save")) << "one save per run";
  // A second run, left in its recognition stage.
  t.type("asr-end", "30");
  t.press("asr-transcribe");
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(2));
  const QString second = t.subtitles->lastId();
  // Puts the run in the middle of its work, so that leaving has something to cancel.
  t.subtitles->advance(second, AsrStage::transcribing);
  ASSERT_TRUE(test::waitUntil([&t] { return t.text("asr-status") == "Recognising"; }));
  EXPECT_TRUE(t.enabled("asr-cancel"));
  EXPECT_TRUE(t.find("asr-progress")->isVisible());
  EXPECT_EQ(t.find<QLabel>("asr-stage-preparing")->text(), "Preparing resource 0.6s");
  EXPECT_EQ(t.find<QLabel>("asr-stage-transcribing")->text(), "Recognising …");
  EXPECT_TRUE(QFile::exists(t.subtitles->audioFile(second)));
  ASSERT_TRUE(t.ui->navigator()->maybePop());
  // The page goes through a deferred deletion and the discards finish after it, so the wait
  // delivers such events itself and checks for both.
  ASSERT_TRUE(test::waitUntil([&t] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return t.page.isNull() && t.subtitles->discarded.size() == 2;
  }));
  EXPECT_EQ(t.subtitles->discarded, (QStringList{first, second}));
  EXPECT_EQ(t.subtitles->run(second)->state().status, SubtitleRunStatus::cancelled);
  // The host ends a cancelled run one turn late; a session that didn't wait would have recorded a
  // run still going here.
  EXPECT_EQ(t.subtitles->statusAtDiscard.value(second), SubtitleRunStatus::cancelled)
      << "discarded only after the run ended";
  for (const QString& id : {first, second}) {
    EXPECT_FALSE(QFile::exists(t.subtitles->workFile(id)));
    EXPECT_FALSE(QFile::exists(t.subtitles->audioFile(id)));
  }
  EXPECT_TRUE(QFile::exists(t.subtitles->savedFile(first))) << "the saved subtitle stays";
}

void exportNamesTheFile(AudioSubtitleDebugScreen& t) {
  QString suggested;
  QString target = t.dir.path() + "/exported.srt";
  // The picker is static and thus shared by all pages. This one records the suggested name and
  // answers with whatever target holds at that moment, so the case can redirect later exports.
  AudioSubtitleDebugPage::setExportLocationPicker(
      [&suggested, &target](QWidget*, QString name) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        std::optional<QString> path = target;
        co_return path;
      });
  ASSERT_NO_FATAL_FAILURE(t.open());
  t.press("asr-transcribe");
  ASSERT_NO_FATAL_FAILURE(t.waitStarted(1));
  t.subtitles->succeed(t.subtitles->lastId(), "en");
  ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-export"); }));
  t.press("asr-export");
  ASSERT_TRUE(test::waitUntil([&t] { return t.text("asr-notice") == "Exported."; }));
  // The name joins the stem of the version name, the transcript's language and the format's
  // extension.
  EXPECT_EQ(suggested, "Harbor Lights (2021).en.srt");
  QFile written(target);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const QString srt = QString::fromUtf8(written.readAll());
  EXPECT_TRUE(srt.startsWith("1\n00:00:01,000 --> 00:00:03,500\nThe tide is coming in.\n"))
      << srt.toStdString();
  EXPECT_EQ(t.find<QPlainTextEdit>("asr-preview")->toPlainText(), srt);
  // VTT: the preview and the name follow the chosen format.
  t.press("asr-format-vtt");
  ASSERT_TRUE(test::waitUntil(
      [&t] { return t.find<QPlainTextEdit>("asr-preview")->toPlainText().startsWith("WEBVTT"); }));
  t.press("asr-export");
  // The notice already reads "Exported." from the first export, so the new suggestion is the sign
  // that the second one ran.
  ASSERT_TRUE(test::waitUntil([&] { return suggested.endsWith(".vtt"); }));
  EXPECT_EQ(suggested, "Harbor Lights (2021).en.vtt");
  // Failures show why, and the page goes on.
  target = t.dir.path();  // a folder: the file cannot be written
  t.press("asr-export");
  ASSERT_TRUE(
      test::waitUntil([&t] { return t.text("asr-notice") == "The file could not be written."; }));
  // Without the transcript file subtitleText() throws, and the page shows that code as it is.
  QFile::remove(t.subtitles->workFile(t.subtitles->lastId()));
  t.press("asr-export");
  ASSERT_TRUE(test::waitUntil([&t] { return t.text("asr-notice") == "transcript_unavailable"; }));
  // The lambda refers to locals of this function, so it is taken out before they go.
  AudioSubtitleDebugPage::setExportLocationPicker({});
}

void sessionKeepsOthersRuns(AudioSubtitleDebugScreen& t) {
  SubtitleRequest assistant;
  assistant.resource = filmTarget().resource;
  assistant.caller = SubtitleCaller::ai;
  assistant.audioTrackRef = "track:1:0a1b2c3d";
  assistant.startMs = 0;
  assistant.endMs = 60000;
  assistant.backendId = "platform";
  // Started on the host directly, so no debug session owns this run.
  const std::shared_ptr<SubtitleRun> theirs = t.subtitles->start(assistant);
  {
    DebugSubtitleSession session(t.subtitles, filmTarget().resource);
    SubtitleRequest same = assistant;
    same.caller = SubtitleCaller::debug;
    EXPECT_EQ(session.start(same), theirs) << "an identical request shares the active run";
    EXPECT_TRUE(session.taskIds().isEmpty()) << "but the session did not create it";
    SubtitleRequest mine = same;
    // The shorter end gives the request a different key, so this one creates a run that belongs to
    // the session.
    mine.endMs = 30000;
    const std::shared_ptr<SubtitleRun> own = session.start(mine);
    // Starting the same request again returns the same run and must not list its id twice.
    EXPECT_EQ(session.start(mine), own);
    EXPECT_EQ(session.taskIds(), QStringList{own->taskId()});
    SubtitleRequest elsewhere = mine;
    // A session is bound to one resource and refuses any other.
    elsewhere.resource.id = "/media/films/Other.mkv";
    try {
      session.start(elsewhere);
      ADD_FAILURE() << "another item was started";
    } catch (const SubtitleException& e) {
      EXPECT_EQ(e.code(), "access_denied");
    }
    // Runs the event loop until closing is done, which includes the delayed end of the cancelled
    // run.
    test::run(session.close());
    EXPECT_EQ(own->state().status, SubtitleRunStatus::cancelled);
    // Closing again must be harmless; the check on discarded below would show a second discard.
    test::run(session.close());
    try {
      session.start(mine);
      ADD_FAILURE() << "a closed session started a run";
    } catch (const SubtitleException& e) {
      EXPECT_EQ(e.code(), "closed");
    }
  }
  // The last id is the session's own run, since the assistant's was started before it.
  EXPECT_EQ(t.subtitles->discarded, QStringList{t.subtitles->lastId()}) << "closed twice, once";
  EXPECT_EQ(theirs->state().status, SubtitleRunStatus::running) << "the assistant's run goes on";
  EXPECT_TRUE(QFile::exists(t.subtitles->audioFile(theirs->taskId())));
}

void refusedStartsAndBackends(AudioSubtitleDebugScreen& t) {
  // Apart from its reason the status keeps its defaults, which the page treats as unavailable.
  AsrBackendStatus missing;
  missing.reason = "model_not_installed";
  t.subtitles->statuses.insert("embedded", missing);
  t.subtitles->defaultId = "embedded";
  ASSERT_NO_FATAL_FAILURE(t.open());
  EXPECT_EQ(t.text("asr-backend-status"), "Unavailable: Model not installed.");
  EXPECT_EQ(t.text("asr-transcribe-blocked"), "Recognition unavailable: Model not installed.");
  EXPECT_FALSE(t.enabled("asr-transcribe"));
  EXPECT_TRUE(t.find("asr-install-model")->isVisible());
  EXPECT_TRUE(t.enabled("asr-extract"));
  // The settings page may change the default: coming back selects it and checks again.
  AudioSubtitleDebugPage::setModelSettingsFactory(
      [](QWidget*) { return new AppText("section", AppTextRole::P); });
  t.press("asr-install-model");
  ASSERT_TRUE(test::waitUntil([&t] { return t.find("asr-model-settings") != nullptr; }));
  // Changed while the settings page lies on top, so the debug page can only learn of it by asking
  // the host again on return.
  t.subtitles->defaultId = "platform";
  t.subtitles->statuses.clear();
  ASSERT_TRUE(t.ui->navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil([&t] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return t.page->selectedBackend() == QString("platform") &&
           t.text("asr-backend-status") == "Ready · fake engine · model r1";
  }));
  EXPECT_EQ(t.text("asr-platform-note"),
            "No setup needed. Audio is transcribed in the cloud and may be rate-limited at peak "
            "times.");
  AudioSubtitleDebugPage::setModelSettingsFactory({});
  t.subtitles->refuseStart = "backend_disabled";
  t.press("asr-transcribe");
  ASSERT_TRUE(test::waitUntil([&t] { return t.text("asr-notice") == "backend_disabled"; }));
  // The start threw before there was a run, so only the notice changes.
  EXPECT_FALSE(t.page->runState().has_value());
  // A failed inspection shows its reason and starts nothing.
  t.subtitles->inspectError = "remote_stream_requires_download";
  // Opens a new window, because inspection happens when the page opens.
  ASSERT_NO_FATAL_FAILURE(t.open());
  ASSERT_TRUE(test::waitUntil(
      [&t] { return t.text("asr-inspect-error") == "This source cannot be read locally yet."; }));
  // A failed inspection leaves the placeholder; "Unknown" is kept for a source that was inspected
  // but has no duration.
  EXPECT_EQ(t.text("asr-duration"), "…");
  EXPECT_FALSE(t.find("asr-extract")->isEnabled());
}

// Every control named for tests and screen readers, and the finished page in English and
// Traditional Chinese, light and dark.
void namedAndShown(AudioSubtitleDebugScreen& t) {
  struct Look {
    Brightness brightness;
    const char* locale;
    const char* save;
  };
  for (const Look look : {Look{Brightness::Light, "en", "Save subtitle"},
                          Look{Brightness::Dark, "en", "Save subtitle"},
                          Look{Brightness::Light, "zh_Hant", "儲存字幕"},
                          Look{Brightness::Dark, "zh_Hant", "儲存字幕"}}) {
    SCOPED_TRACE(look.locale);
    test::ScopedLocale locale(look.locale);
    AudioSubtitleTarget episode = filmTarget();
    episode.episodeLabel = "Season 1 · Episode 2 · Graveyard";
    ASSERT_NO_FATAL_FAILURE(t.open(t.subtitles, look.brightness, look.locale, episode));
    // The host lives through all four looks, so its request count carries over from one to the
    // next.
    const int before = int(t.subtitles->requests.size());
    t.press("asr-transcribe");
    ASSERT_NO_FATAL_FAILURE(t.waitStarted(before + 1));
    // Each time goes to the stage being left: 400 ms to preparing and 2300 to extracting.
    // succeed() then adds 1200 for uploading and 300 for formatting, so the finished page has
    // several stage times to show.
    t.subtitles->advance(t.subtitles->lastId(), AsrStage::extracting, 400);
    t.subtitles->advance(t.subtitles->lastId(), AsrStage::uploading, 2300);
    t.subtitles->succeed(t.subtitles->lastId(), "en");
    ASSERT_TRUE(test::waitUntil([&t] { return t.enabled("asr-save"); }));
    EXPECT_EQ(t.find<QAbstractButton>("asr-save")->text(), look.save);
    EXPECT_EQ(t.text("asr-task-id"), t.subtitles->lastId());
    const QStringList unnamed = test::controlsWithoutNames(t.ui.get());
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join('\n').toStdString();
    const QString name = QStringLiteral("audio_subtitle_debug_%1_%2")
                             .arg(look.locale)
                             .arg(look.brightness == Brightness::Dark ? "dark" : "light");
    t.ui->resize(900, 2300);  // the whole page, save buttons and debug rows included
    EXPECT_TRUE(test::screenshot(t.ui.get(), name));
  }
}

// GoogleTest puts these names into test names, so each must be unique and made of letters, digits
// and underscores only.
const DebugCase kDebugCases[] = {
    {"UnknownDurationEndsAt60AndWholeIsOff", unknownDuration},
    {"KnownDurationsSetTheEndField", durationsSetTheEnd},
    {"RangesParseOrShowTheRangeError", rangesParseOrRefuse},
    {"HttpRecognitionAsksBeforeUploadUntilAllowed", uploadConsent},
    {"WholeFileAsksAndCancelKeepsTheBox", wholeFileAsks},
    {"WithoutMediaProcessingOnlyTheNoticeShows", noMediaLibrary},
    {"LeavingMidRunCancelsAndDiscardsButASaveStays", leavingDiscards},
    {"ExportSuggestsStemLanguageAndFormatAndShowsFailures", exportNamesTheFile},
    {"SessionTakesOnlyRunsItCreated", sessionKeepsOthersRuns},
    {"RefusedStartsUnavailableBackendsAndFailedInspection", refusedStartsAndBackends},
    {"ControlsAreNamedAndThePageIsShownInBothLanguagesAndThemes", namedAndShown},
};

TEST_P(AudioSubtitleDebugScreen, Case) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Debug, AudioSubtitleDebugScreen, ::testing::ValuesIn(kDebugCases),
                         [](const ::testing::TestParamInfo<DebugCase>& info) {
                           // Names each test after its case; the default would be a bare index.
                           return std::string(info.param.name);
                         });

TEST(AudioSubtitleDebugFormats, NumbersAndTimes) {
  EXPECT_EQ(debugClock(0), "00:00:00.000");
  EXPECT_EQ(debugClock(3723004), "01:02:03.004");
  // Hours neither wrap at 24 nor stop at two digits.
  EXPECT_EQ(debugClock(360000000), "100:00:00.000");
  EXPECT_EQ(debugBytes(1023), "1023 B");
  EXPECT_EQ(debugBytes(1536), "1.5 KB");
  // The step is 1024: 1920044 / 1048576 is 1.83, shown with one decimal, whereas gigabytes below
  // get two.
  EXPECT_EQ(debugBytes(1920044), "1.8 MB");
  EXPECT_EQ(debugBytes(3221225472LL), "3.00 GB");
  EXPECT_EQ(debugParseTime("1:30.5"), 90500);
  EXPECT_EQ(debugParseTime(" 1:2:3 "), 3723000);
  EXPECT_EQ(debugParseTime("0.0005"), 1) << "halves away from zero";
  // Empty parts, signs, exponents and more than three parts are refused, although a general number
  // parser would take "1e3" or "-1".
  for (const char* bad : {"", "1:2:3:4", "1::2", ".", "1e3", "-1", "1:"})
    EXPECT_FALSE(debugParseTime(bad).has_value()) << bad;
  // Both kinds of slash end a folder, and only the last extension is dropped: "a/b\c.d.mkv" leaves
  // "c.d".
  EXPECT_EQ(debugExportName("a/b\\c.d.mkv", "zh", SubtitleFormat::vtt), "c.d.zh.vtt");
  EXPECT_EQ(debugExportName("Plain", "en", SubtitleFormat::srt), "Plain.en.srt");
}

}  // namespace
}  // namespace cdl
