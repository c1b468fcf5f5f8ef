// The debug page over the real subtitle service, media processing, media library and backend
// registry (the recognition itself is scripted): what a person does on it reaches the service
// and the stored settings.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include "features/library/view/audio_subtitle_debug_page.h"
#include "tests/support/qt_printers.h"
#include "tests/support/subtitle_service_fixture.h"
#include "tests/support/ui_host.h"

namespace cdl {
namespace {

// Puts the page into a window host on top of the fixture's service, registry and database. Each
// test calls open() before show(), as show() passes on the raw service pointer, and anything the
// service should start with has to be replaced before open().
class AudioSubtitleDebugOverService : public test::SubtitleServiceTest {
 protected:
  // The window goes first because the page's host was given a raw pointer to the service, which
  // the base class tears down afterwards. Several rounds are run since handling one event may post
  // further work or deletions. Deferred deletes are sent explicitly, as processEvents alone does
  // not deliver them here.
  void TearDown() override {
    ui.reset();
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    test::SubtitleServiceTest::TearDown();
  }
  void show(const ResourceRef& ref) {
    ui = std::make_unique<test::UiHost>(Brightness::Light, "en");
    ui->resize(900, 1400);
    // A plain widget sits at the root so that the debug page has something beneath it and can be
    // popped.
    ui->navigator()->push(new QWidget, "/");
    auto host = std::make_shared<ServiceSubtitleDebugHost>(service.get());
    page = new AudioSubtitleDebugPage(
        host, AudioSubtitleTarget{ref, "Lantern Bay", "Films/Lantern Bay.mkv", std::nullopt,
                                  "Lantern Bay.mkv · Local"});
    ui->showPage(page);
  }
  // A missing, hidden or empty label all give an empty string, so waiting for a text here also
  // waits for it to be visible.
  QString shown(const char* name) {
    auto* label = ui->findChild<QLabel*>(name);
    return label && label->isVisible() ? label->text() : QString();
  }
  QWidget* find(const char* name) { return ui->findChild<QWidget*>(name); }
  // Gives false for a widget that does not exist yet, which lets it be polled while the page is
  // still filling.
  bool enabled(const char* name) { return find(name) && find(name)->isEnabled(); }
  QWidget* dialog() { return ui->findChild<QWidget*>("settings-form-dialog"); }

  std::unique_ptr<test::UiHost> ui;
  // Becomes null by itself when the page is deleted, while ui may live on.
  QPointer<AudioSubtitleDebugPage> page;
};

TEST_F(AudioSubtitleDebugOverService, ConsentIsStoredRunsFinishAndLeavingDiscardsTheirFiles) {
  open();
  // The backend is saved without an upload consent, so the first transcription has to ask for it.
  AsrBackendConfig http;
  http.kind = "http";
  http.protocol = "openai";
  http.name = "Studio box";
  http.url = "http://127.0.0.1:9/v1";
  http.modelId = "large-v3";
  http.allowInsecureHttp = true;
  const QString id = registry->save(http).id;
  registry->selectDefault(id);
  show(film("speech.mkv"));
  // The inspection fills the tracks and the end field; the default backend is selected.
  ASSERT_TRUE(test::waitUntil([this] { return shown("asr-duration").startsWith("00:00:12."); }))
      << shown("asr-duration").toStdString();
  ASSERT_TRUE(test::waitUntil([this] { return enabled("asr-transcribe"); }));
  EXPECT_EQ(ui->findChild<QComboBox*>("asr-backend")->currentData().toString(), id);
  // The film is 12 s and a few milliseconds of AAC padding: all of it, below 60 s.
  EXPECT_TRUE(ui->findChild<QLineEdit*>("asr-end")->text().startsWith("12."));

  test::click(find("asr-transcribe"));
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  test::click(dialog()->findChild<QWidget*>("asr-upload-allow"));
  // The run appears only after the upload was allowed in the dialog.
  ASSERT_TRUE(test::waitUntil([this] { return page->run() != nullptr; }));
  EXPECT_TRUE(registry->get(id)->uploadConsentAt.has_value()) << "stored in the settings";
  // Holding the run keeps it readable after the page has moved on to another one or is gone.
  const std::shared_ptr<SubtitleRun> recognised = page->run();
  ASSERT_TRUE(test::waitUntil([this] { return shown("asr-status") == "Finished"; }, 120000))
      << shown("asr-status").toStdString();
  EXPECT_EQ(shown("asr-segment-0"), "The lantern keeper climbs the stairs.");
  test::click(find("asr-save"));
  ASSERT_TRUE(test::waitUntil([this] { return !shown("asr-saved").isEmpty(); }));
  // Read before the page is left, because the column is expected to be cleared afterwards. A
  // missing path becomes an empty string and fails the check below.
  const QString workFile = column(recognised->taskId(), "transcript_path").value_or("");
  EXPECT_TRUE(QFile::exists(workFile));

  // An extraction of another range asks nothing, then the page is left.
  ui->findChild<QLineEdit*>("asr-end")->setText("6");
  test::click(find("asr-extract"));
  // Comparing pointers is reliable because recognised keeps the first run alive, so its address
  // cannot be used again.
  ASSERT_TRUE(test::waitUntil([&] { return page->run() && page->run() != recognised; }));
  EXPECT_EQ(dialog(), nullptr);
  const std::shared_ptr<SubtitleRun> extraction = page->run();
  ASSERT_TRUE(ui->navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Delivers pending deletions on each poll, so widgets dropped by the pop can really go
        // away during the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Leaving must end the extraction, clear its audio reference and also clear the transcript
        // path of the finished run, even though that run was saved.
        return extraction->finished() &&
               !column(extraction->taskId(), "audio_artifact_id").has_value() &&
               !column(recognised->taskId(), "transcript_path").has_value();
      },
      120000));
  EXPECT_FALSE(QFile::exists(workFile));
  EXPECT_EQ(count("SELECT COUNT(*) FROM subtitle_bindings"), 1) << "the save stays";
}

TEST_F(AudioSubtitleDebugOverService, WithoutTheMediaLibraryThePageSaysSo) {
  // Swapped in before open(), with a library path that cannot be loaded.
  processor = std::make_unique<MediaProcessor>(QStringLiteral("/nonexistent/cinderlux_ffmpeg.so"));
  open();
  show(film("speech.mkv"));
  // Checked without a wait, so the message has to be there as soon as show() returns. The input
  // section must exist but be hidden.
  EXPECT_EQ(shown("asr-unavailable"), "FFmpeg processing is not available in this build.");
  EXPECT_FALSE(find("asr-section-input")->isVisible());
}

}  // namespace
}  // namespace cdl
