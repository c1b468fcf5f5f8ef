// A new user asks the assistant in the running program under Xvfb with openbox. Before the
// start: the chat model (our fake chat server) and its key set up, "Film A" scanned from the
// test's samba share with a write grant for it, and an external service registered
// (server-everything behind nginx, which also serves the service's files). Ask → "Find Film A and
// save the film file to my share" → Enter: "Thinking..." over the reasoning, the "Query library"
// card with Film A and Play, the answer rendered as Markdown, then "Allow Save back to source?"
// naming the folder "Cinderlux/Downloads" in "NAS"; Approve → the transfer line reads "succeeded"
// and the file is in the share, byte for byte; Play plays Film A; a second answer stopped
// mid-stream with Escape says "Generation stopped. Completed actions are retained."; subtitles
// through the user's own speech service are asked for first ("Upload the audio of … to “Office
// Whisper” …?"), nothing is uploaded before Approve and the subtitles are made after it; a live
// switch to Traditional Chinese with Ask open changes its texts at once. Restarted in Traditional
// Chinese with the dark theme, the conversation is still there.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/external/external_service_setup.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "data/assistant/assistant_store.h"
#include "data/library/library_service.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/program_session.h"
#include "tests/support/qt_printers.h"
#include "tests/support/running_program.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kAskE2eDisplay[] = "CDL_ASK_E2E_DISPLAY";
constexpr char kAskE2eShare[] = "CDL_ASK_E2E_SHARE";
constexpr char kAskE2eFilm[] = "Films/Film A (2001).mkv";
constexpr char kAskE2eJob[] = "film-a-download";
constexpr char kAskE2eQuestion[] = "Find Film A and save the film file to my share";
constexpr char kAskE2eAnswer[] =
    "I found **Film A** in your library:\n\n"
    "- Film A (2001), on your NAS share\n"
    "- The film file of the download service\n\n"
    "I will save the film file to your share.";
constexpr char kAskE2eStopped[] = "Generation stopped. Completed actions are retained.";
constexpr char kAskE2eSubtitles[] = "Make subtitles for Film A";
constexpr char kAskE2eSpeechToken[] = "ask-e2e-speech-token-3c9d";
constexpr char kAskE2eCue[] = "Meet me at the old harbour";

TEST(AskRunningProgram, ANewUserFindsAFilmSavesItsFileAndStopsAnAnswer) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason(), test::SambaServer::unavailableReason(),
        test::NginxServer::unavailableReason(), test::McpEverythingServer::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  test::SambaServer samba;
  ASSERT_TRUE(samba.start()) << samba.error().toStdString();
  const QString film = samba.sharePath() + QLatin1Char('/') + QLatin1String(kAskE2eFilm);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(film).path()));
  QByteArray made;
  ASSERT_TRUE(test::makeClip(film, 20, &made)) << made.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("AskRunningProgramInner.*"), QString::fromLatin1(kAskE2eDisplay),
      {{QString::fromLatin1(kAskE2eShare), samba.sharePath()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

QByteArray askE2eSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "missing: " + path.toUtf8();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}

// The program's home before its first start: the share added and scanned (its password in the
// session's keyring), writing into it granted, the chat model set up with its key, and the
// external service registered through the setup the service screens use. Gives the service's id.
QString askE2eSeed(const QString& chatEndpoint, const QUrl& serviceRoot, const QString& token,
                   const QString& speechUrl) {
  auto library = test::run(LibraryService::open(LibraryService::OpenOptions{}));
  // The service's child: it goes with the service.
  auto* scanner = new LibraryScanner(*library);
  auto sources = std::make_unique<SourceManager>();
  test::run(sources->load());
  scanner->followSources(*sources);
  const SourceConfig share = test::loopbackSambaConfig();
  test::run(sources->save(share, QString::fromLatin1(test::SambaServer::kPassword)));
  const QString fileSource =
      test::run(scanner->addFileSourceAsync(share.id, share.name, std::nullopt));
  test::run(scanner->scan(fileSource, sources.get()));
  sources->switches().setSourceWrite(share.id, true);

  std::shared_ptr<platform::SecureStorage> keyring = platform::systemSecureStorage();
  auto store = test::run(assistant::AssistantStore::open(library->repository().library(),
                                                         library->repository().configuration(),
                                                         library->writer(), *keyring));
  assistant::AssistantConfig model;
  model.usePlatform = false;
  model.endpoint = chatEndpoint;
  model.model = QStringLiteral("film-helper");
  test::run(store->saveConfig(model, QStringLiteral("chat-key-7d21")));
  test::run(store->flush());
  store->close();

  // A speech service the user added, the default, with no upload consent yet.
  {
    AsrBackendRegistry speech(library->repository().configuration(), nullptr,
                              SystemSourceSecureStore(keyring, &ServerEnvironment::secureKey));
    AsrBackendConfig backend;
    backend.id = speech.newId();
    backend.kind = QStringLiteral("http");
    backend.protocol = QStringLiteral("openai");
    backend.name = QStringLiteral("Office Whisper");
    backend.url = speechUrl;
    backend.modelId = QStringLiteral("whisper-1");
    const AsrBackendConfig stored = speech.save(backend);
    test::run(speech.setToken(stored.id, QString::fromLatin1(kAskE2eSpeechToken)));
    speech.selectDefault(stored.id);
  }

  auto registry = assistant::ExternalServiceRegistry::forDb(
      library->repository().configuration(),
      SystemSourceSecureStore(keyring, &ServerEnvironment::secureKey));
  assistant::ExternalServiceSetup setup(registry);
  const assistant::ExternalServiceProbe probe =
      test::run(setup.probe(serviceRoot.toString(), token));
  const assistant::ExternalService saved =
      test::run(setup.save(probe, token, QStringLiteral("Film downloads")));
  test::run(sources->dispose());
  library->close();
  return saved.id;
}

// The model's side of the conversation. The first question: a reasoning held until the test
// has seen it, then "library_query"; the answer in Markdown, held half way, with the call that
// saves the service's file into the share; a closing line. The second question: a first piece, then
// nothing until it is stopped.
void askE2eScript(test::FakeChatServer& chat, const std::shared_ptr<test::ChatGate>& thinking,
                  const std::shared_ptr<test::ChatGate>& replying, const QString& serviceId,
                  const QString& shareId) {
  using test::ChatAnswer;
  using test::ChatEvent;
  namespace chunk = test::chat_chunk;
  chat.enqueue(ChatAnswer::sse(
      {ChatEvent::data(chunk::reasoning("reasoning_content",
                                        "The user wants Film A: look it up in the library first.")),
       ChatEvent::hold(thinking),
       ChatEvent::data(chunk::call(0, "c1", "library_query", R"({"query":"Film A"})")),
       ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()}));
  QList<ChatEvent> answer;
  const std::string text = kAskE2eAnswer;
  for (size_t at = 0; at < text.size(); at += 24) {
    answer << ChatEvent::data(chunk::text(text.substr(at, 24)), 40);
    // Half way, held until the test has seen the answer grow.
    if (at == 48) answer << ChatEvent::hold(replying);
  }
  const OrderedJson save = {{"service_id", serviceId.toStdString()},
                            {"job_id", kAskE2eJob},
                            {"file_index", 0},
                            {"target_instance_id", shareId.toStdString()}};
  answer << ChatEvent::data(chunk::call(0, "c2", "external_file_save_to_source", save.dump()))
         << ChatEvent::data(chunk::finish("tool_calls")) << ChatEvent::done();
  chat.enqueue(ChatAnswer::sse(answer));
  chat.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("The film file is on its way.")),
                                ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}));
  chat.enqueue(ChatAnswer::sse(
      {ChatEvent::data(chunk::text("Here is a long list of films with Film A in them")),
       ChatEvent::stall()}));
  // The third question: Film A's resource through the library, then its subtitles, which upload
  // its audio to the user's speech service.
  test::ChatToolScript subtitles(chat);
  subtitles.call("library_query", {{"query", "Film A"}});
  subtitles.callAfter("media_get", [](const OrderedJson& data) {
    return OrderedJson{{"media_id", data["media"][0]["media_id"]}};
  });
  subtitles.callAfter("subtitle_generate", [](const OrderedJson& data) {
    return OrderedJson{{"resource_ref", data["resources"][0]["resource_id"]},
                       {"whole_media", true},
                       {"wait_seconds", 120}};
  });
  subtitles.answer("The subtitles of Film A are made.");
}

// The share of a shot's pixels that are dark (grey below 80).
double askE2eDarkShare(const QImage& shot) {
  if (shot.isNull()) return 0;
  qint64 dark = 0, all = 0;
  for (int y = 0; y < shot.height(); y += 4)
    for (int x = 0; x < shot.width(); x += 4) {
      ++all;
      dark += qGray(shot.pixel(x, y)) < 80 ? 1 : 0;
    }
  return all ? double(dark) / double(all) : 0;
}

// The controls on screen that a screen reader could not name: role and place of each.
QStringList askE2eUnnamedControls(const test::Accessible& root) {
  static const QStringList controls = {"push button", "toggle button", "check box",  "radio button",
                                       "text",        "entry",         "combo box",  "slider",
                                       "page tab",    "menu item",     "spin button"};
  QStringList unnamed;
  for (const test::Accessible& node : test::findAccessibles(root, {.maxNodes = 20000}))
    if (controls.contains(node.role()) && node.name().trimmed().isEmpty())
      unnamed << node.describe();
  return unnamed;
}

// The program on the display, with the chat list's own clicks.
class AskE2eSession : public test::ProgramSession {
 public:
  using ProgramSession::ProgramSession;

  // Clicks a control in the chat list once it was scrolled into the list's view with the
  // wheel, as a person scrolls back to an earlier card (the tree shows what is scrolled away).
  bool clickInChat(const test::AccessibleQuery& query) {
    test::Accessible target;
    const bool inView = test::waitUntil(
        [&] {
          const QRect list = find({.name = "Chat"}).extents();
          target = find(query);
          const QRect at = target.extents();
          if (!running() || !list.isValid() || !at.isValid()) return !running();
          if (list.contains(at)) return true;
          const QString wheel = at.center().y() < list.center().y() ? "4" : "5";
          test::xdotool(display(), {"mousemove", QString::number(list.center().x()),
                                    QString::number(list.center().y()), "click", wheel});
          return false;
        },
        60000);
    return inView && !target.isNull() && test::clickAccessibleWhenStill(display(), target);
  }
  // Opens a card or a reasoning block by its header, clicked again when the list moved under the
  // pointer (an answer arriving scrolls it); false when it never reads expanded.
  bool expandInChat(const QString& header) {
    for (int attempt = 0; attempt < 5 && running(); ++attempt) {
      const test::AccessibleQuery query{.name = header};
      if (find(query).states().contains(QStringLiteral("expanded"))) return true;
      if (!clickInChat(query)) continue;
      if (test::waitUntil([&] { return find(query).states().contains(QStringLiteral("expanded")); },
                          5000))
        return true;
    }
    return false;
  }
};

TEST(AskRunningProgramInner, ANewUserFindsAFilmSavesItsFileAndStopsAnAnswer) {
  const QString display = qEnvironmentVariable(kAskE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString share = qEnvironmentVariable(kAskE2eShare);
  // The metadata runtime asks a TMDB of ours about the scanned film.
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  test::FakeHttpsServer tmdb(ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  qputenv("CDL_TEST_TMDB_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()).toUtf8());
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca.caFile().toUtf8());

  // The download service: server-everything behind nginx, which serves the job's file too, to
  // the same bearer token.
  test::McpEverythingServer everything;
  ASSERT_TRUE(everything.start()) << everything.error().toStdString();
  const QString token = QString::fromLatin1(test::McpEverythingServer::kToken);
  const QString offered =
      everything.frontRoot() + QStringLiteral("/files/") + QLatin1String(kAskE2eJob) + "/0";
  ASSERT_TRUE(QDir().mkpath(QFileInfo(offered).path()));
  QByteArray made;
  // ffmpeg picks the container by the name; the service's file has none.
  ASSERT_TRUE(test::makeClip(offered + QStringLiteral(".mkv"), 12, &made)) << made.toStdString();
  ASSERT_TRUE(QFile::rename(offered + QStringLiteral(".mkv"), offered));
  ASSERT_TRUE(everything.startFront(
      token, {QStringLiteral("/mcp")},
      QStringLiteral("location /files/ {\n"
                     "      if ($http_authorization != \"Bearer %1\") { return 401; }\n"
                     "      add_header Content-Disposition "
                     "\"attachment; filename*=UTF-8''Film%20A.mkv\";\n"
                     "    }\n    ")
          .arg(token)))
      << everything.error().toStdString();
  QUrl serviceRoot = everything.frontUrl();
  serviceRoot.setPath(QString());

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
  // This process stores the secrets in the program's keyring.
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.sessionBusAddress().toUtf8());
  test::FakeOpenAiAsrServer speech(ca);
  ASSERT_TRUE(speech.listen(0));
  speech.requireToken(QString::fromLatin1(kAskE2eSpeechToken));
  speech.setSegments({{1.0, 4.0, QString::fromLatin1(kAskE2eCue), {}}});
  test::FakeChatServer chat;
  const QString serviceId = askE2eSeed(chat.endpoint(), serviceRoot, token, speech.url());
  ASSERT_FALSE(serviceId.isEmpty());
  const SourceConfig nas = test::loopbackSambaConfig();
  auto thinking = std::make_shared<test::ChatGate>();
  auto replying = std::make_shared<test::ChatGate>();
  askE2eScript(chat, thinking, replying, serviceId, nas.id);
  test::saveProgramAppearance(QStringLiteral("en"), QStringLiteral("light"));

  {
    SCOPED_TRACE("en-light");
    AskE2eSession program(display, bus);
    const std::string started = program.start();
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(program.click({.role = "page tab", .name = "Ask"})) << program.treeText();
    const test::AccessibleQuery composer{.name = "What would you like to watch?"};
    ASSERT_TRUE(program.click(composer)) << program.treeText() << program.log();
    ASSERT_TRUE(test::typeText(display, QString::fromLatin1(kAskE2eQuestion)));
    ASSERT_TRUE(test::waitUntil([&] {
      return program.find(composer).text() == QLatin1String(kAskE2eQuestion);
    })) << program.find(composer).text().toStdString();
    ASSERT_TRUE(test::pressKeys(display, {"Return"}));

    // The reasoning streams: "Thinking..." until the model goes on.
    const test::Accessible reasoning = program.waitFor({.name = "Thinking..."});
    ASSERT_FALSE(reasoning.isNull()) << program.treeText() << program.log();
    EXPECT_FALSE(program.find({.name = kAskE2eQuestion}).isNull()) << program.treeText();
    program.shot(QStringLiteral("ask-running-program-thinking-en"));
    thinking->open();

    // The library's answer as a card: opened, Film A (named by its file: our TMDB knows no such
    // film) with its Play in one row.
    ASSERT_TRUE(program.expandInChat(QStringLiteral("Query library")))
        << program.treeText() << program.log();
    const test::Accessible play = program.waitFor({.role = "push button", .name = "Play"});
    ASSERT_FALSE(play.isNull()) << program.treeText();
    bool filmRow = false;
    for (const test::Accessible& label : test::findAccessibles(
             program.tree(), {.role = "label", .name = "Film A (2001)", .nameContains = true})) {
      const QRect at = label.extents();
      filmRow = filmRow || (at.center().y() >= play.extents().top() &&
                            at.center().y() <= play.extents().bottom());
    }
    EXPECT_TRUE(filmRow) << program.treeText();
    // The reasoning is over: its header says for how long.
    EXPECT_FALSE(program.waitFor({.name = "Thought for", .nameContains = true}).isNull())
        << program.treeText();

    // The answer streams in: while it grows it says so; its name is what a screen reader says
    // (the words without the Markdown marks), and the text shows it rendered.
    const test::Accessible answer =
        program.waitFor({.name = "I found Film A in your library", .nameContains = true});
    ASSERT_FALSE(answer.isNull()) << program.treeText();
    EXPECT_FALSE(answer.name().contains(QStringLiteral("**"))) << answer.name().toStdString();
    EXPECT_FALSE(program.waitFor({.name = "Replying…"}).isNull()) << program.treeText();
    EXPECT_FALSE(answer.text().contains(QStringLiteral("I will save"))) << "not held half way";
    replying->open();
    QString rendered;
    ASSERT_TRUE(test::waitUntil([&] {
      rendered = answer.text();
      return rendered.contains(QStringLiteral("I will save the film file to your share."));
    })) << rendered.toStdString();
    EXPECT_FALSE(rendered.contains(QStringLiteral("**"))) << rendered.toStdString();
    EXPECT_FALSE(rendered.contains(QStringLiteral("- Film A"))) << rendered.toStdString();
    EXPECT_TRUE(rendered.contains(QStringLiteral("Film A (2001), on your NAS share")))
        << rendered.toStdString();
    bool bold = false, plain = false;
    for (const auto& [piece, attributes] : answer.textRuns()) {
      const QString weight = attributes.value(QStringLiteral("weight"));
      const bool heavy = weight == QLatin1String("bold") || weight.toInt() >= 600;
      if (piece == QLatin1String("Film A") && heavy) bold = true;
      if (piece.contains(QStringLiteral("I found")) && !heavy) plain = true;
    }
    EXPECT_TRUE(bold && plain) << rendered.toStdString();

    // The next step asks first: where the file goes.
    const test::Accessible ask = program.waitFor({.name = "Allow Save back to source?"});
    ASSERT_FALSE(ask.isNull()) << program.treeText() << program.log();
    // In the user's words: which folder of which source, not the tool's description.
    EXPECT_FALSE(program
                     .waitFor({.name = QStringLiteral("Save the downloaded file to the folder "
                                                      "“Cinderlux/Downloads” in “%1”?")
                                           .arg(nas.name)})
                     .isNull())
        << program.treeText();
    EXPECT_TRUE(
        program.find({.name = "Save a completed external download", .nameContains = true}).isNull())
        << program.treeText();
    program.shot(QStringLiteral("ask-running-program-confirm-en"));
    EXPECT_EQ(askE2eUnnamedControls(program.tree()), QStringList()) << program.treeText();
    ASSERT_TRUE(program.clickInChat({.role = "push button", .name = "Approve"}))
        << program.treeText();

    // The save card's transfer line runs to its end; the file is in the share.
    ASSERT_TRUE(program.expandInChat(QStringLiteral("Save back to source"))) << program.treeText();
    test::Accessible line;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          line = program.find({.name = "succeeded", .nameContains = true});
          return !program.running() || !line.isNull();
        },
        120000))
        << program.treeText() << program.log();
    const QString saved = share + QStringLiteral("/Cinderlux/Downloads/Film A.mkv");
    EXPECT_EQ(askE2eSha256(saved), askE2eSha256(offered));
    EXPECT_FALSE(
        program.waitFor({.name = "The film file is on its way.", .nameContains = true}).isNull())
        << program.treeText();
    program.shot(QStringLiteral("ask-running-program-saved-en"));

    // Play on the first card: Film A plays in a player window of its own.
    const qsizetype before = test::xWindowsNamed(display, "Cinderlux").size();
    ASSERT_TRUE(program.clickInChat({.role = "push button", .name = "Play"})) << program.treeText();
    quint64 playerWindow = 0;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const QList<quint64> all = test::xWindowsNamed(display, "Cinderlux");
          if (all.size() <= before) return !program.running();
          for (quint64 id : all)
            if (id != program.window()) playerWindow = id;
          return true;
        },
        120000))
        << program.log();
    ASSERT_NE(playerWindow, 0u) << program.log();
    QProcess pidOf;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    pidOf.setProcessEnvironment(env);
    pidOf.start("xdotool", {"getwindowpid", QString::number(playerWindow)});
    pidOf.waitForFinished(10000);
    const qint64 pid = QString::fromLatin1(pidOf.readAllStandardOutput()).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    const test::Accessible player = test::accessibleApplication(bus, pid);
    ASSERT_FALSE(player.isNull()) << program.log();
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::playerClockSeconds(player, QStringLiteral("0:20")) >= 1; }, 120000))
        << test::accessibleTreeText(player, 800, false) << program.log();
    EXPECT_FALSE(
        test::findAccessible(player, {.name = "Film A", .nameContains = true, .showingOnly = false})
            .isNull())
        << test::accessibleTreeText(player, 800, false);
    test::saveProgramShot(test::grabProgramWindow(playerWindow),
                          QStringLiteral("ask-running-program-playing-en"));
    test::xdotool(display, {"windowclose", QString::number(playerWindow)});
    ASSERT_TRUE(test::waitUntil(
        [&] { return !test::xWindowsNamed(display, "Cinderlux").contains(playerWindow); }, 60000));

    // A second question, stopped while its answer streams.
    test::xdotool(display, {"windowactivate", "--sync", QString::number(program.window())});
    ASSERT_TRUE(program.click(composer)) << program.treeText();
    ASSERT_TRUE(test::typeText(display, QStringLiteral("Which other films have Film A in them?")));
    ASSERT_TRUE(test::pressKeys(display, {"Return"}));
    ASSERT_FALSE(program.waitFor({.name = "Here is a long list", .nameContains = true}).isNull())
        << program.treeText() << program.log();
    // Escape stops it, as the stop button does.
    ASSERT_FALSE(program.waitFor({.role = "push button", .name = "Stop generating"}).isNull())
        << program.treeText();
    ASSERT_TRUE(test::pressKeys(display, {"Escape"}));
    EXPECT_FALSE(program.waitFor({.name = kAskE2eStopped}).isNull()) << program.treeText();
    EXPECT_FALSE(program.waitFor({.role = "push button", .name = "Send"}).isNull())
        << program.treeText();
    const QImage stopped = program.shot(QStringLiteral("ask-running-program-stopped-en"));
    EXPECT_LT(askE2eDarkShare(stopped), 0.3) << "the light theme is dark";
    EXPECT_EQ(chat.requests().size(), 4);

    // A third question needs the film's audio uploaded: the chat asks first, naming the service
    // and what goes there; nothing is uploaded before the yes, and the subtitles are made after.
    ASSERT_TRUE(program.click(composer)) << program.treeText();
    ASSERT_TRUE(test::typeText(display, QString::fromLatin1(kAskE2eSubtitles)));
    ASSERT_TRUE(test::waitUntil([&] {
      return program.find(composer).text() == QLatin1String(kAskE2eSubtitles);
    })) << program.find(composer).text().toStdString();
    ASSERT_TRUE(test::pressKeys(display, {"Return"}));
    const test::Accessible upload =
        program.waitFor({.name = "Upload the audio of", .nameContains = true});
    ASSERT_FALSE(upload.isNull()) << program.treeText() << program.log();
    EXPECT_TRUE(upload.name().contains(QStringLiteral("“Office Whisper” (127.0.0.1)")))
        << upload.name().toStdString();
    EXPECT_TRUE(upload.name().contains(QStringLiteral("Film A"))) << upload.name().toStdString();
    EXPECT_EQ(speech.uploads(), 0);
    program.shot(QStringLiteral("ask-running-program-upload-en"));
    const QList<test::Accessible> approves =
        test::findAccessibles(program.tree(), {.role = "push button", .name = "Approve"});
    ASSERT_FALSE(approves.isEmpty()) << program.treeText();
    ASSERT_TRUE(test::clickAccessibleWhenStill(display, approves.last())) << program.treeText();
    EXPECT_FALSE(program
                     .waitFor({.name = "The subtitles of Film A are made.", .nameContains = true},
                              {}, 120000)
                     .isNull())
        << program.treeText() << program.log();
    EXPECT_EQ(speech.uploads(), 1);
    // What the model was told: the recognition task succeeded.
    EXPECT_EQ(test::lastToolData(chat.requests().last()).value("status", std::string()),
              "succeeded")
        << chat.requests().last().body.toStdString();

    // A live switch to Traditional Chinese from Appearance while Ask stays open: back on Ask,
    // every text follows at once, the older stop card's too.
    ASSERT_TRUE(program.click({.role = "page tab", .name = "Settings"})) << program.treeText();
    ASSERT_TRUE(program.click({.name = "Appearance"}, {"push button"})) << program.treeText();
    const test::Accessible row = program.waitFor({.name = "Language"}, {"push button"});
    ASSERT_FALSE(row.isNull()) << program.treeText();
    // The menu (not in the accessibility tree) opens under the row's right end: its entry is
    // chosen with the keyboard once it is drawn.
    const QRect under(row.extents().right() - 160, row.extents().bottom() + 4, 150, 60);
    const QImage closed = test::grabProgramWindow(0).copy(under);
    ASSERT_TRUE(test::clickAccessible(display, row));
    ASSERT_TRUE(test::waitUntilRedrawn(under, closed)) << "the language menu did not open";
    ASSERT_TRUE(test::pressKeys(display, {"Down", "Down", "Down", "Down", "Return"}));
    ASSERT_TRUE(program.click({.role = "page tab", .name = "提問"})) << program.treeText();
    EXPECT_FALSE(program.waitFor({.role = "label", .name = "問問"}).isNull()) << program.treeText();
    EXPECT_FALSE(program.waitFor({.role = "push button", .name = "傳送"}).isNull())
        << program.treeText();
    EXPECT_FALSE(program.waitFor({.name = "已停止生成，已完成操作會保留。"}).isNull())
        << program.treeText();
    EXPECT_TRUE(program.find({.role = "push button", .name = "Send"}).isNull())
        << program.treeText();
    program.shot(QStringLiteral("ask-running-program-live-zh-Hant"));
  }

  {
    // Restarted in Traditional Chinese, dark: the conversation is kept, its texts translated.
    SCOPED_TRACE("zh-Hant-dark");
    test::saveProgramAppearance(QStringLiteral("zh-Hant"), QStringLiteral("dark"));
    AskE2eSession program(display, bus);
    const std::string started = program.start();
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(program.click({.role = "page tab", .name = "提問"})) << program.treeText();
    EXPECT_FALSE(program.waitFor({.name = "已停止生成，已完成操作會保留。"}).isNull())
        << program.treeText();
    EXPECT_FALSE(program.find({.name = "查詢媒體庫"}).isNull()) << program.treeText();
    EXPECT_FALSE(program.find({.name = "存回媒體來源"}).isNull()) << program.treeText();
    EXPECT_FALSE(program.find({.name = "對話"}).isNull()) << "the chat list's name";
    const QImage shot = program.shot(QStringLiteral("ask-running-program-zh-Hant-dark"));
    EXPECT_EQ(askE2eUnnamedControls(program.tree()), QStringList()) << program.treeText();
    EXPECT_GT(askE2eDarkShare(shot), 0.6) << "the dark theme is light";
  }
}

}  // namespace
}  // namespace cdl
