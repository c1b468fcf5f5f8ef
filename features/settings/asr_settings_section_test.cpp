// The speech-recognition settings and the HTTP service page, driven as a person uses them, over a
// real registry, a real model store and a fake HTTPS model origin.
#include "features/settings/asr_settings_section.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/asr_model_store.h"
#include "capabilities/speech/speech_test_catalogue.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "features/settings/asr_http_service_settings_page.h"
#include "l10n/ui_texts.h"
#include "packages/speech_binding/whisper_engine.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/form_actions.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {
namespace {

// This id ties the fixture together: it names the model of the fake catalogue, picks the entry
// publishedLabels() swaps, and ends the object names by which the tests find that model's row and
// buttons.
const QString kTinyId = QStringLiteral("whisper-tiny-multilingual");
const QString kBuiltSpeechLibrary = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_whisper.so");
// The sections' shared engine loads the built library, unless an inner run chose another.
const bool kSpeechLibraryChosen = [] {
  // This runs while the file's constants are initialised, before any test body. It must stay below
  // kBuiltSpeechLibrary, because constants of one file are initialised in the order they are
  // written. A value already in the environment is kept.
  if (!qEnvironmentVariableIsSet("CDL_WHISPER_LIBRARY"))
    qputenv("CDL_WHISPER_LIBRARY", kBuiltSpeechLibrary.toUtf8());
  // The value means nothing by itself; it only gives the constant an initialiser, so that the
  // lambda runs once.
  return true;
}();

// Shared ground for the tests. A test that needs models calls serveModels() first, then changes
// the backends through registry(), then calls open() and drives the section by object name. The
// database, secure storage and services outlive each window, so a second open() shows what was
// kept outside the section, and what was not.
class AsrSettingsTest : public ::testing::Test {
 protected:
  // Only the database and the secure storage are made here. The registry and the model store wait
  // for the first registry() call, so a test can still set the catalogue or services_.engine
  // before them.
  void SetUp() override {
    db_ = ConfigurationDatabase::openAt(dir_.path());
    storage_ = std::make_shared<platform::MemorySecureStorage>();
  }
  void TearDown() override {
    // The window goes first, so the section and any open page are gone before the catalogue is
    // withdrawn.
    host_.reset();
    catalogue_.reset();
    // The variable belongs to the whole process. Left set, it would hand later tests a catalogue
    // file in a directory that has been deleted.
    if (ownCatalogue_) qunsetenv("CDL_TEST_ASR_MODEL_CATALOGUE");
  }
  // Models come from a catalogue of one generated model served by the fake origin.
  void serveModels() {
    ASSERT_TRUE(test::speechTestCa().error().isEmpty());
    server_ = std::make_unique<test::FakeHttpsServer>(test::speechTestCa());
    // Port 0 lets the system pick a free port, so port() is only useful after this call and the
    // catalogue's origin has to be built below it.
    ASSERT_TRUE(server_->listen(0));
    model_ = test::speechModelPath(test::SpeechModelKind::multilingual);
    QFile f(model_);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    bytes_ = f.readAll();
    catalogue_ = std::make_unique<test::SpeechTestCatalogue>(
        dir_.path(), QString("https://127.0.0.1:%1").arg(server_->port()),
        std::vector<test::CatalogueModel>{{kTinyId, "ggml-tiny.bin", model_}});
    // The handler looks at served_ and stall_ again for each request, so a test changes the next
    // answer by setting those fields and never installs another handler.
    server_->setHandler([this](const test::FakeRequest&) {
      test::FakeResponse answer;
      answer.body = served_.value_or(bytes_);
      if (stall_) {
        // The stalled answer delivers 1536 * 1024 bytes and then waits. That is 1.5 megabytes, and
        // since mb() rounds halves up the row reads "2 MB" while the download is held.
        answer.delivery = test::FakeResponse::Delivery::stallBody;
        answer.partBytes = 1536 * 1024;
      }
      return answer;
    });
  }
  // The published catalogue with the tiny model swapped for the generated one, so that every
  // install state shows with the real labels.
  void publishedLabels() {
    // Needs serveModels() before it, for the server's port and the generated model. The one-model
    // catalogue is dropped first so that the next line reads the published list instead of it.
    catalogue_.reset();
    const std::vector<AsrModelSpec> published = asrModelCatalogue();
    nlohmann::json doc;
    doc["origin"] = QString("https://127.0.0.1:%1").arg(server_->port()).toStdString();
    for (const AsrModelSpec& spec : published) {
      // For this entry the size and checksum come from the generated file, so importing or
      // downloading that file verifies. Its id, file name and label stay as published, and the
      // other entries are copied whole.
      const bool tiny = spec.id == kTinyId;
      doc["models"].push_back(
          {{"id", spec.id.toStdString()},
           {"file", spec.file.toStdString()},
           {"bytes", tiny ? bytes_.size() : spec.bytes},
           {"sha256", (tiny ? AsrModelStore::sha256File(model_) : spec.sha256).toStdString()},
           {"label", spec.label.toStdString()}});
    }
    const QString path = dir_.filePath("published.json");
    test::writeFile(path, QByteArray::fromStdString(doc.dump()));
    qputenv("CDL_TEST_ASR_MODEL_CATALOGUE", path.toUtf8());
    // Tells TearDown() that the variable was set here and has to be cleared there.
    ownCatalogue_ = true;
  }
  // Builds the store and the registry on first use and returns the same registry afterwards. Tests
  // rely on this to set a default or save a service before open() and find it again in the
  // section. services_.engine is left as the test set it.
  AsrBackendRegistry& registry() {
    if (!services_.registry) {
      // The store comes first because the registry's constructor is given a pointer to it.
      services_.models = std::make_shared<AsrModelStore>(dir_.filePath("asr_models"));
      services_.registry = std::make_shared<AsrBackendRegistry>(
          db_, services_.models.get(), SystemSourceSecureStore(storage_, [](const QString& key) {
            return QStringLiteral("environment.test.") + key;
          }));
    }
    return *services_.registry;
  }
  // The section on a settings page of a window, its first reload done.
  AsrSettingsSection* open(Brightness b = Brightness::Dark, const QString& locale = "en") {
    // Called for its side effect: it fills services_, which is handed to the section below.
    registry();
    // The previous window is destroyed before the next one is built, so calling open() again
    // stands for leaving the settings and coming back. Pointers to widgets of the old window are
    // invalid from here on.
    host_.reset();
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->resize(820, 1000);
    section_ = new AsrSettingsSection(services_);
    auto* list = new SettingsListView;
    list->addChild(section_);
    host_->showPage(new AppPage(uiTextOf(UiText::SpeechRecognition), list,
                                {QStringLiteral("settings_detail")}));
    // The installed models and the engine's availability are known only once a reload has
    // finished, so assertions made earlier would see the empty start state. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(test::waitUntil([this] { return section_->reloads() > 0; }));
    QApplication::processEvents();
    return section_;
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Delivers pending events first, so that a rebuild already queued is done before the lookup.
    // Rebuilds replace widgets, so tests look a widget up again rather than keep a pointer across
    // a change.
    QApplication::processEvents();
    // In the page on top: a popped page lingers until its deferred deletion.
    const NavigatorRoute* top = host_->navigator()->top();
    // Null means that there is no page on top or that it has no such widget; tests use this to
    // assert that a button or section is absent.
    return top && top->page ? top->page->findChild<W*>(name) : nullptr;
  }
  QString subtitle(const QString& model) {
    auto* row = find<SettingsRow>("asr-model-" + model);
    // A missing row and a row without a description both give an empty string, so comparing with
    // an expected text also proves that the row exists.
    return row && row->descriptionView() ? row->descriptionView()->text() : QString();
  }
  QString modelsNote() {
    auto* models = find<SettingsSection>("asr-models");
    // The footnote has two uses: it carries the standing hint about models, or the last download
    // or import failure in its place.
    return models && models->footnote() ? models->footnote()->text() : QString();
  }
  void press(const QString& name) {
    auto* button = find<QAbstractButton>(name);
    // ASSERT macros return from the function they stand in, which must be void; that is why this
    // helper and the ones like it return nothing.
    ASSERT_NE(button, nullptr) << name.toStdString();
    test::click(button);
  }
  void tap(const QString& name) {
    auto* row = find<SettingsRow>(name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    test::click(row);
  }
  bool selected(const QString& kind) {
    auto* row = find<AsrModeRow>("asr-mode-" + kind);
    // A missing row counts as not selected, so a test that expects false does not prove that the
    // row is there.
    if (!row) return false;
    // Each call also checks what assistive technology is told: the row is a radio button, and its
    // checked state agrees with selected().
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(row);
    EXPECT_EQ(a->role(), QAccessible::RadioButton);
    EXPECT_EQ(a->state().checked, row->selected());
    return row->selected();
  }
  // Answers the open-file dialog with a file, or cancels it.
  void answerDialog(std::optional<QString> file) {
    QFileDialog* dialog = nullptr;
    // The dialog opens as a window of its own and is not handed to the test, so it is found by
    // polling the top-level widgets for a visible one with the expected object name.
    ASSERT_TRUE(test::waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w);
            d && d->isVisible() && d->objectName() == "asr-import-dialog")
          dialog = d;
      return dialog != nullptr;
    }));
    // The dialog must not limit the choice by file extension: either it has no filter or only the
    // one that admits every file.
    EXPECT_TRUE(dialog->nameFilters().join("").isEmpty() ||
                dialog->nameFilters() == QStringList{"All Files (*)"});
    if (file) {
      // Typed into the dialog's file name field, as a person does.
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(*file);
      // Checks that the dialog resolved the typed text to exactly this path, since the selected
      // files are what it reports once accepted.
      ASSERT_EQ(dialog->selectedFiles(), QStringList{*file});
      // QFileDialog declares accept() protected while QDialog has it public. The function is
      // virtual, so the call through the base still runs the file dialog's own version.
      static_cast<QDialog*>(dialog)->accept();
    } else {
      dialog->reject();
    }
  }
  AsrHttpServiceSettingsPage* servicePage() {
    auto* top = host_->navigator()->top();
    // Null while another page is on top, so the tests wait on this both for the service page to
    // open and for it to close.
    return top ? qobject_cast<AsrHttpServiceSettingsPage*>(top->page.data()) : nullptr;
  }
  void type(const QString& name, const QString& text) {
    auto* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    // Selecting everything and pressing Backspace empties the field before typing. With an empty
    // text no further keys follow, which is how a test clears a field.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  void typeToken(const QString& text) {
    auto* input = find<SecretInput>("asr-service-token");
    ASSERT_NE(input, nullptr);
    // Unlike type(), this does not clear the field first; the keys are added to whatever was typed
    // before.
    QTest::keyClicks(input->field(), text);
  }
  // Saves the open service page and waits until it has closed.
  void saveAndClose() {
    AsrHttpServiceSettingsPage* page = servicePage();
    ASSERT_NE(page, nullptr);
    // The page is deleted at some point after it closes. The guarded pointer turns null then, so
    // the failure message below can ask for the page's error text without touching a deleted
    // widget.
    QPointer<QWidget> guard(page);
    press("asr-service-save");
    ASSERT_TRUE(test::waitUntil([&] { return servicePage() == nullptr; }))
        << (guard && static_cast<AsrHttpServiceSettingsPage*>(guard.data())->errorText()
                ? static_cast<AsrHttpServiceSettingsPage*>(guard.data())->errorText()->toStdString()
                : "");
  }
  QString statusText() {
    auto* actions = find<FormActions>("asr-service-actions");
    auto* status = actions ? actions->statusLine() : nullptr;
    // No status line means nothing has been reported, and the result is an empty string. The line
    // may be a label itself or a widget that holds one; both are read.
    if (!status) return {};
    auto* label = qobject_cast<QLabel*>(status);
    if (!label) label = status->findChild<QLabel*>();
    return label ? label->text() : QString();
  }
  // Runs the registry's asynchronous lookup to its end. An absent value means that no token is
  // stored for the id.
  std::optional<QString> token(const QString& id) { return test::run(registry().token(id)); }
  QList<AsrBackendConfig> services() {
    QList<AsrBackendConfig> out;
    // Keeps only the HTTP services; the built-in "platform" and "embedded" backends are in the
    // same list.
    for (const AsrBackendConfig& c : registry().list())
      if (c.kind == "http") out << c;
    return out;
  }

  // Declared first, so it is destroyed last: the directory is removed only after the members
  // below, among them the database opened inside it.
  QTemporaryDir dir_ = test::makeTempDir();
  sql::Database db_;
  std::shared_ptr<platform::MemorySecureStorage> storage_;
  AsrSettingsServices services_;
  std::unique_ptr<test::FakeHttpsServer> server_;
  std::unique_ptr<test::SpeechTestCatalogue> catalogue_;
  QString model_;
  QByteArray bytes_;
  // What the fake origin sends instead of the real model; while absent it sends the intact bytes.
  std::optional<QByteArray> served_;
  bool stall_ = false;
  bool ownCatalogue_ = false;
  std::unique_ptr<test::UiHost> host_;
  // Set by open() and owned by that window, so it is valid only until the next open() or until the
  // window is destroyed.
  AsrSettingsSection* section_ = nullptr;
};

TEST(AsrSettingsMegabytes, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(AsrSettingsSection::mb(0), "0 MB");
  EXPECT_EQ(AsrSettingsSection::mb(524287), "0 MB");
  // Half a megabyte is 524288 bytes, the first size shown as "1 MB"; one byte less still gives "0
  // MB". For the published tiny model, 77691713 / 1048576 is about 74.09, hence "74 MB".
  EXPECT_EQ(AsrSettingsSection::mb(524288), "1 MB");
  EXPECT_EQ(AsrSettingsSection::mb(77691713), "74 MB");
}

// Before the shell publishes a registry the pages build their own over the library's
// configuration database; once it does, they take the shell's.
TEST_F(AsrSettingsTest, ThePagesTakeTheShellsRegistryElseOneOfTheirOwn) {
  // With neither a published registry nor a library there is nothing to build on, and the result
  // converts to false.
  EXPECT_FALSE(settingsAsrServices(nullptr));
  LibraryService::OpenOptions options;
  options.directory = dir_.filePath("library");
  options.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(options));
  {
    AsrSettingsServices own = settingsAsrServices(library.get());
    ASSERT_TRUE(own);
    const QList<AsrBackendConfig> listed = own.registry->list();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].id, "platform");
    EXPECT_EQ(listed[1].id, "embedded");
    own.registry->selectDefault("embedded");
    // Written to the library's configuration database.
    EXPECT_EQ(ConfigurationDatabase::readSetting(library->repository().configuration(), "asr",
                                                 "default_backend"),
              Json("embedded"));
  }
  // The lookup captures this fixture but is stored for the whole process, so it is cleared as soon
  // as the services have been fetched. Otherwise a later test would call into a destroyed fixture.
  setSettingsAsrRegistryLookup([this] { return &registry(); });
  AsrSettingsServices shared = settingsAsrServices(library.get());
  setSettingsAsrRegistryLookup({});
  EXPECT_EQ(shared.registry.get(), &registry());
  // The library's database was just set to "embedded", while the fixture's registry works on db_,
  // which is untouched. Reading "platform" shows that the shared registry keeps its own settings.
  EXPECT_EQ(shared.registry->defaultBackendId(), "platform");
  library->close();
}

TEST_F(AsrSettingsTest, ModesSwitchTheDefaultAndTheCatalogueRowsShowWhileOnDevice) {
  open();
  // The built library runs here: the on-device row describes itself.
  EXPECT_EQ(section_->engineUnavailable(), std::nullopt);
  // A fresh database: the online backend, no models section.
  EXPECT_TRUE(selected("platform"));
  EXPECT_FALSE(selected("embedded"));
  EXPECT_EQ(find("asr-models"), nullptr);
  tap("asr-mode-embedded");
  EXPECT_EQ(registry().defaultBackendId(), "embedded");
  EXPECT_TRUE(selected("embedded"));
  QStringList titles, subtitles;
  // This test does not call serveModels(), so the rows come from the published catalogue. Whether
  // they offer a download depends on whether the build has an origin, so both cases are covered
  // here and in the note below.
  for (const AsrModelSpec& spec : asrModelCatalogue()) {
    auto* row = find<SettingsRow>("asr-model-" + spec.id);
    ASSERT_NE(row, nullptr);
    titles << row->label();
    subtitles << subtitle(spec.id);
    // No download origin is built in: a model comes only from an imported file.
    if (asrModelOrigin().isEmpty()) {
      EXPECT_EQ(find("asr-model-" + spec.id + "-download"), nullptr);
    } else {
      EXPECT_NE(find("asr-model-" + spec.id + "-download"), nullptr);
    }
  }
  EXPECT_EQ(titles, (QStringList{"Whisper tiny · 74 MB", "Whisper base · 141 MB",
                                 "Whisper base (q5_1) · 57 MB", "Whisper small · 465 MB",
                                 "Whisper small (q5_1) · 181 MB"}));
  // The on-device backend names "whisper-base-multilingual", which is not installed.
  EXPECT_EQ(subtitles, QStringList(5, "Not installed"));
  if (asrModelOrigin().isEmpty()) {
    EXPECT_EQ(modelsNote(),
              "This version downloads no models. Get one of the whisper.cpp model files listed "
              "(ggml format) and import it; its size and checksum are verified before use.");
  } else {
    EXPECT_EQ(modelsNote(), "Download models manually. Downloads are verified before use.");
  }
  EXPECT_NE(find("asr-import-model"), nullptr);

  // Custom API without a service opens the add page; the choice stays until it saves.
  tap("asr-mode-http");
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  EXPECT_EQ(host_->navigator()->top()->name, "AsrHttpServiceSettingsPage");
  EXPECT_EQ(servicePage()->title(), "Add HTTP service");
  EXPECT_EQ(find("asr-service-remove"), nullptr);
  host_->navigator()->maybePop();
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() == nullptr; }));
  EXPECT_EQ(registry().defaultBackendId(), "embedded");
  EXPECT_TRUE(selected("embedded"));

  // A default that names a backend no longer there reads as the online one.
  ConfigurationDatabase::writeSetting(db_, "asr", "default_backend", Json("asr-0000000000"));
  // The setting was written straight to the database, past the section, so a new section is opened
  // to read it.
  open();
  EXPECT_TRUE(selected("platform"));
  EXPECT_EQ(find("asr-models"), nullptr);
  EXPECT_EQ(test::controlsWithoutNames(section_), QStringList{});
}

TEST_F(AsrSettingsTest, ADownloadIsFollowedAcrossSectionsThenUsedAndRemoved) {
  serveModels();
  // Set before the download starts, so that its answer stops partway and the progress can be seen
  // at a known size.
  stall_ = true;
  registry().selectDefault("embedded");
  open();
  press("asr-model-" + kTinyId + "-download");
  const QString total = AsrSettingsSection::mb(bytes_.size());
  ASSERT_TRUE(test::waitUntil([&] { return subtitle(kTinyId) == "Downloading 2 MB / " + total; }))
      << subtitle(kTinyId).toStdString();
  EXPECT_NE(find("asr-model-" + kTinyId + "-cancel"), nullptr);

  // Leaving the section leaves the download running; a new section follows it on "Download".
  open();
  // Progress is kept by each section for the downloads it follows. The new section follows none
  // yet, so the row reads as not installed although the store is still downloading.
  EXPECT_EQ(subtitle(kTinyId), "Not installed");
  press("asr-model-" + kTinyId + "-download");
  // The section has joined the running download but received no progress from it, so it starts at
  // zero instead of the 2 MB already delivered.
  EXPECT_EQ(subtitle(kTinyId), "Downloading 0 MB / " + total);
  server_->releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return subtitle(kTinyId) == "Installed"; }))
      << subtitle(kTinyId).toStdString();
  // One request for two presses of "Download": the second press joined the running transfer and
  // did not start another.
  EXPECT_EQ(server_->requests().size(), 1);
  EXPECT_EQ(modelsNote(), "Download models manually. Downloads are verified before use.");

  press("asr-model-" + kTinyId + "-use");
  // Using a model writes its id into the "embedded" backend's configuration; the store itself is
  // not told which model is in use.
  EXPECT_EQ(registry().get("embedded")->modelId, kTinyId);
  EXPECT_EQ(registry().defaultBackendId(), "embedded");
  EXPECT_EQ(subtitle(kTinyId), "Installed · in use");
  EXPECT_EQ(find("asr-model-" + kTinyId + "-use"), nullptr);

  press("asr-model-" + kTinyId + "-remove");
  ASSERT_TRUE(test::waitUntil([&] { return subtitle(kTinyId) == "Not installed"; }));
  // Asks the store as well, since the row's text alone would not prove that the file is gone.
  EXPECT_TRUE(test::run(services_.models->installed()).isEmpty());
}

TEST_F(AsrSettingsTest, ACancelShowsNothingAndAFailedDownloadSaysSoUntilTheNext) {
  serveModels();
  stall_ = true;
  registry().selectDefault("embedded");
  open();
  press("asr-model-" + kTinyId + "-download");
  ASSERT_TRUE(test::waitUntil([&] { return find("asr-model-" + kTinyId + "-cancel"); }));
  // Waits until the origin is holding its answer, so that the cancel hits a transfer under way and
  // not one that has yet to ask.
  ASSERT_TRUE(test::waitUntil([&] { return server_->heldAnswers() == 1; }));
  press("asr-model-" + kTinyId + "-cancel");
  ASSERT_TRUE(test::waitUntil([&] { return subtitle(kTinyId) == "Not installed"; }));
  EXPECT_EQ(modelsNote(), "Download models manually. Downloads are verified before use.");
  EXPECT_TRUE(section_->downloadProgress().isEmpty());

  stall_ = false;
  // The copy differs from the model in one bit of byte 10 and has the same length, so a check of
  // the size alone would accept it; only the checksum can refuse it.
  served_ = bytes_;
  (*served_)[10] = char((*served_)[10] ^ 1);
  press("asr-model-" + kTinyId + "-download");
  ASSERT_TRUE(test::waitUntil(
      [&] { return modelsNote() == "Download failed or the file did not verify."; }));
  EXPECT_EQ(subtitle(kTinyId), "Not installed");
  EXPECT_NE(find("asr-model-" + kTinyId + "-download"), nullptr);

  // The next download clears the message.
  served_.reset();
  stall_ = true;
  press("asr-model-" + kTinyId + "-download");
  // Checked without waiting: the old message has to go when the download starts, not when it ends.
  EXPECT_EQ(modelsNote(), "Download models manually. Downloads are verified before use.");
  ASSERT_TRUE(test::waitUntil([&] { return server_->heldAnswers() == 1; }));
  press("asr-model-" + kTinyId + "-cancel");
  // Lets the cancelled download finish inside the test, before the window and the server are taken
  // down.
  ASSERT_TRUE(test::waitUntil([&] { return section_->downloadProgress().isEmpty(); }));
}

TEST_F(AsrSettingsTest, AnImportOfAnUnknownFileSaysSoAndAKnownOneInstalls) {
  serveModels();
  registry().selectDefault("embedded");
  open();
  // Cancelling the dialog changes nothing.
  tap("asr-import-model");
  answerDialog(std::nullopt);
  const QString junk = dir_.filePath("junk.bin");
  // The 1000 bytes match neither the size nor the checksum of the catalogue's one model, so the
  // import cannot tell what the file is.
  test::writeFile(junk, QByteArray(1000, 'x'));
  tap("asr-import-model");
  answerDialog(junk);
  ASSERT_TRUE(test::waitUntil(
      [&] { return modelsNote() == "Not a known model file (size/checksum mismatch)."; }));
  EXPECT_EQ(subtitle(kTinyId), "Not installed");

  // A good import installs; the earlier message stays.
  tap("asr-import-model");
  answerDialog(model_);
  ASSERT_TRUE(test::waitUntil([&] { return subtitle(kTinyId) == "Installed"; }));
  EXPECT_EQ(modelsNote(), "Not a known model file (size/checksum mismatch).");
  // Neither import contacted the origin; a file is checked against the catalogue alone.
  EXPECT_EQ(server_->requests().size(), 0);

  // The message follows a language switch.
  test::ScopedLocale scoped("en");
  host_->switchLanguage("zh_Hant");
  ASSERT_TRUE(
      test::waitUntil([&] { return modelsNote() == "不是已知的模型檔案（大小或校驗和不符）。"; }));
  EXPECT_EQ(subtitle(kTinyId), "已安裝");
}

TEST_F(AsrSettingsTest, AServiceSavedWithDefaultsBecomesTheDefaultAndRefusalsKeepTheInput) {
  open();
  tap("asr-add-service");
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  // Every refusal keeps the page open with what was typed.
  struct Refused {
    const char* url;
    bool insecure;
    const char* language;
    const char* status;
  };
  const char* urlText =
      "Enter an https:// URL without credentials (http:// only when allowed below).";
  const char* languageText = "Check the model and language.";
  // The URLs fail, in turn, for plain HTTP with the switch off, embedded credentials, a query
  // string and being empty. The last two cases pair a valid URL with a wrong language, so only the
  // language can be the cause: "EN" is in capitals and "engl" has four letters.
  for (const Refused& c : {Refused{"http://192.168.1.20:9000/v1", false, "", urlText},
                           Refused{"https://user:pw@asr.example.com/v1", false, "", urlText},
                           Refused{"https://asr.example.com/v1?key=1", false, "", urlText},
                           Refused{"", false, "", urlText},
                           Refused{"https://asr.example.com/v1", false, "EN", languageText},
                           Refused{"https://asr.example.com/v1", false, "engl", languageText}}) {
    type("asr-service-url", c.url);
    type("asr-service-language", c.language);
    press("asr-service-save");
    EXPECT_EQ(statusText(), c.status) << c.url << " " << c.language;
    ASSERT_NE(servicePage(), nullptr);
    EXPECT_EQ(find<QLineEdit>("asr-service-url")->text(), c.url);
    EXPECT_EQ(find<QLineEdit>("asr-service-language")->text(), c.language);
  }
  // None of the refused attempts left a service behind.
  EXPECT_TRUE(services().isEmpty());

  // Plain HTTP with the switch on; empty name, model and language take their defaults.
  type("asr-service-url", "http://192.168.1.20:9000/v1");
  type("asr-service-language", "");
  press("asr-service-insecure");
  // The spaces around the token are typed on purpose; the stored token is expected to be
  // "secret-1" without them.
  typeToken("  secret-1  ");
  saveAndClose();
  // The section rebuilds once the page is gone.
  ASSERT_TRUE(test::waitUntil([&] { return selected("http"); }));
  ASSERT_EQ(services().size(), 1);
  const AsrBackendConfig saved = services().front();
  // The name was left empty, so the host of the URL takes its place, without scheme, port or path.
  EXPECT_EQ(saved.name, "192.168.1.20");
  EXPECT_EQ(saved.modelId, "whisper-large-v3");
  EXPECT_EQ(saved.language, "auto");
  EXPECT_EQ(saved.protocol, "openai");
  EXPECT_TRUE(saved.allowInsecureHttp);
  EXPECT_EQ(registry().defaultBackendId(), saved.id);
  EXPECT_EQ(token(saved.id), "secret-1");
  auto* row = find<SettingsRow>("asr-service-" + saved.id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->descriptionView()->text(), "192.168.1.20 · whisper-large-v3 · Installed · in use");
}

TEST_F(AsrSettingsTest, TheStoredTokenNeverReturnsAndEditingKeepsOrReplacesIt) {
  AsrBackendConfig a{"",      "http", "cinderlux", "Home",      "https://asr.example.com",
                     "large", "zh",   false,       std::nullopt};
  // The configuration goes in with an empty id and save() returns it with the one it was given.
  // The result has to be kept, because the token, the consent and the row names all use that id.
  a = registry().save(a);
  test::run(registry().setToken(a.id, "stored-token"));
  AsrBackendConfig b{"",  "http", "openai", "Other",     "https://other.example.com/v1",
                     "m", "auto", false,    std::nullopt};
  b = registry().save(b);
  registry().grantUploadConsent(a.id);
  // Starts from the online backend, so that choosing the custom API below really has to change the
  // default.
  registry().selectDefault("platform");
  open();

  // Custom API chooses the oldest service.
  tap("asr-mode-http");
  EXPECT_EQ(registry().defaultBackendId(), a.id);

  tap("asr-service-" + a.id);
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  AsrHttpServiceSettingsPage* page = servicePage();
  EXPECT_EQ(page->title(), "Edit service");
  // tokenStored() is absent until the secure storage has answered. Comparing it with true or false
  // therefore also waits for the answer, as an absent value equals neither.
  ASSERT_TRUE(test::waitUntil([&] { return page->tokenStored() == true; }));
  auto* tokenField = find<SecretInput>("asr-service-token")->field();
  EXPECT_TRUE(tokenField->text().isEmpty());
  EXPECT_EQ(tokenField->placeholderText(), "Saved");
  // Revealing must show nothing, since the stored token is never put into the field; the
  // placeholder alone says that there is one.
  press("secret-input-reveal");
  EXPECT_TRUE(tokenField->text().isEmpty());
  EXPECT_NE(find("asr-service-remove"), nullptr);
  EXPECT_EQ(find<QLineEdit>("asr-service-name")->text(), "Home");
  EXPECT_EQ(find<QLineEdit>("asr-service-model")->text(), "large");
  // Only the name changes: the token and the upload consent stay.
  type("asr-service-name", "Home server");
  saveAndClose();
  EXPECT_EQ(token(a.id), "stored-token");
  EXPECT_EQ(registry().get(a.id)->name, "Home server");
  EXPECT_TRUE(registry().get(a.id)->uploadConsentAt.has_value());
  EXPECT_EQ(registry().get(a.id)->protocol, "cinderlux");

  // Editing the other service makes it the default; a typed token replaces; a new protocol drops
  // the consent of a.
  tap("asr-service-" + b.id);
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  ASSERT_TRUE(test::waitUntil([&] { return servicePage()->tokenStored() == false; }));
  EXPECT_TRUE(find<SecretInput>("asr-service-token")->field()->placeholderText().isEmpty());
  typeToken("new-token");
  saveAndClose();
  EXPECT_EQ(registry().defaultBackendId(), b.id);
  EXPECT_EQ(token(b.id), "new-token");

  tap("asr-service-" + a.id);
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  auto* protocol = find<SettingsMenuRow>("asr-service-protocol");
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->row()->accessibleName(), "API protocol");
  protocol->toggleMenu();
  ASSERT_TRUE(test::waitUntil([&] { return protocol->menu() && protocol->menu()->isVisible(); }));
  QAction* openAi = nullptr;
  for (QAction* action : protocol->menu()->actions())
    if (action->text() == "OpenAI-compatible") openAi = action;
  ASSERT_NE(openAi, nullptr);
  // Triggering an action from code does not close its menu as a click would, so the menu is closed
  // separately before the page is saved.
  openAi->trigger();
  protocol->menu()->close();
  saveAndClose();
  EXPECT_EQ(registry().get(a.id)->protocol, "openai");
  EXPECT_FALSE(registry().get(a.id)->uploadConsentAt.has_value());
  EXPECT_EQ(registry().defaultBackendId(), a.id);

  // Remove: the service and its token go.
  tap("asr-service-" + a.id);
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
  press("asr-service-remove");
  ASSERT_TRUE(test::waitUntil([&] { return servicePage() == nullptr; }));
  EXPECT_FALSE(registry().get(a.id).has_value());
  EXPECT_EQ(token(a.id), std::nullopt);
  EXPECT_EQ(find("asr-service-" + a.id), nullptr);
  // The removed service was the default, so the choice falls back to the online backend.
  EXPECT_TRUE(selected("platform"));
}

TEST_F(AsrSettingsTest, OnDeviceSaysWhyTheEngineCannotRunHere) {
  // The built library alone in a folder: none of its CPU code lies beside it.
  const QString lone = dir_.filePath("lone/cinderlux_whisper.so");
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("lone")));
  ASSERT_TRUE(QFile::copy(kBuiltSpeechLibrary, lone));
  WhisperEngine engine(lone);
  if (test::run(engine.readInfo()).available)
    GTEST_SKIP() << "this process loaded the speech library before (one library per process)";
  // Has to be set before open(), because the section receives its services when it is constructed.
  services_.engine = &engine;
  const QMap<QString, QString> why{
      {"en", "Not available on this device: its processor lacks instructions the speech engine "
             "needs."},
      {"zh_Hant", "此裝置無法使用：其處理器缺少語音引擎所需的指令。"}};
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open(b, locale);
      // The section exposes a reason code that is the same in both languages; only the row turns
      // it into a sentence.
      EXPECT_EQ(section_->engineUnavailable(), "no_cpu_code");
      auto* row = find<AsrModeRow>("asr-mode-embedded");
      ASSERT_NE(row, nullptr);
      ASSERT_NE(row->descriptionView(), nullptr);
      EXPECT_EQ(row->descriptionView()->text(), why[locale]);
      // The reason must also reach screen readers, as the row's accessible description.
      EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Description),
                why[locale]);
      EXPECT_TRUE(test::screenshot(
          host_.get(), "asr_settings_engine_unavailable_" + locale +
                           (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"))));
    }
  }
}

TEST_F(AsrSettingsTest, EveryControlIsNamedAndScreenshotsInBothLanguagesAndThemes) {
  serveModels();
  // Both calls come before the first use of registry(), so the store is created with the mixed
  // catalogue already in place.
  publishedLabels();
  registry().selectDefault("embedded");
  // The import verifies because the tiny entry carries the generated file's size and checksum.
  test::run(services_.models->import(model_));
  registry().save(registry().get("embedded")->copyWith(kTinyId));
  // A download held midway: its row shows the progress and Cancel.
  stall_ = true;
  // Started on the store directly, so it belongs to no section and stays held while the loop opens
  // and closes four windows, one for each pair of language and theme.
  std::shared_ptr<AsrModelDownload> held = services_.models->download("whisper-small-multilingual");
  ASSERT_TRUE(test::waitUntil([&] { return server_->heldAnswers() == 1; }));
  AsrBackendConfig home{
      "",     "http", "openai",    "Home", "https://asr.example.com/v1", "whisper-large-v3",
      "auto", false,  std::nullopt};
  home = registry().save(home);
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open(b, locale);
      // Makes the new section follow the download already held; without this its row would offer
      // "Download" and show no progress.
      press("asr-model-whisper-small-multilingual-download");
      // Followed again from here on: the bytes counted from the next chunk on.
      const QString downloading = locale == "en" ? "Downloading " : "正在下載 ";
      // Only the start and the end of the text are compared, because the number of megabytes
      // received so far is not fixed here.
      ASSERT_TRUE(test::waitUntil([&] {
        const QString shown = subtitle("whisper-small-multilingual");
        return shown.startsWith(downloading) && shown.endsWith(" MB / 465 MB");
      }));
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      EXPECT_TRUE(test::screenshot(host_.get(), "asr_settings_" + suffix));
      EXPECT_EQ(test::controlsWithoutNames(section_), QStringList{});
      tap("asr-service-" + home.id);
      ASSERT_TRUE(test::waitUntil([&] { return servicePage() != nullptr; }));
      // Either answer will do; the wait only keeps the screenshot from being taken before the
      // token's state is known.
      ASSERT_TRUE(test::waitUntil([&] { return servicePage()->tokenStored().has_value(); }));
      // Plain HTTP with the switch off is refused, which keeps the page open with an error line
      // for the screenshot and leaves the saved service unchanged for the next round.
      type("asr-service-url", "http://asr.example.com/v1");
      press("asr-service-save");
      ASSERT_FALSE(statusText().isEmpty());
      EXPECT_TRUE(test::screenshot(host_.get(), "asr_service_" + suffix));
      EXPECT_EQ(test::controlsWithoutNames(servicePage()->body()), QStringList{});
      if (locale == "zh_Hant") {
        EXPECT_EQ(servicePage()->title(), "編輯服務");
        EXPECT_EQ(statusText(), "請輸入不含憑證的 https:// 網址（僅在下方允許時可用 http://）。");
        EXPECT_EQ(find<QAbstractButton>("asr-service-insecure")->accessibleName(),
                  "允許明文 HTTP（僅限區域網路）");
      }
      host_->navigator()->maybePop();
      ASSERT_TRUE(test::waitUntil([&] { return servicePage() == nullptr; }));
      if (locale == "zh_Hant") {
        EXPECT_EQ(find<SettingsSection>("asr-recognition")->header()->text(), "辨識方式");
        EXPECT_EQ(subtitle(kTinyId), "已安裝 · 使用中");
        EXPECT_EQ(find("asr-model-whisper-base-multilingual-download")->accessibleName(),
                  "下載 Whisper base");
      }
    }
  }
  held->cancel();
  // Waits for the cancelled download to end before the fixture is torn down; a cancel is reported
  // by this exception, not by a normal return.
  EXPECT_THROW(test::run(held->done()), AsrModelCancelled);
}

}  // namespace
}  // namespace cdl
