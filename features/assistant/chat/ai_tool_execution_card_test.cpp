// The tool execution card as a person uses it: expanded by its header, read, played from and
// answered; decisions go to a real coordinator whose model is the fake chat server.
#include "features/assistant/chat/ai_tool_execution_card.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "capabilities/assistant/tools/assistant_module.h"
#include "core/async/await_future.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "features/assistant/chat/ai_message_views.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/shown_contrast.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {
namespace {

namespace cardChunk = test::chat_chunk;

// Runs of the delete_all handler. It is shared by the whole test program, so a test that checks
// the count sets it to 0 first.
int cardToolWrites = 0;

QCoro::Task<OrderedJson> cardWriteHandler(OrderedJson, ToolExecution) {
  ++cardToolWrites;
  OrderedJson result = {{"ok", true}};
  co_return result;
}

// Has three states: empty until the upload handler has run, then whatever execution.confirmed()
// reported. Tests reset it before a question, so that empty afterwards proves the handler never
// ran.
std::optional<bool> cardUploadConfirmed;

QCoro::Task<OrderedJson> cardUploadHandler(OrderedJson, ToolExecution execution) {
  cardUploadConfirmed = execution.confirmed();
  OrderedJson result = {{"task_id", "sub-1"}, {"status", "succeeded"}};
  co_return result;
}

// Scripts a model reply that is a single tool call with empty arguments. The fake server needs one
// queued answer for each request, so a test that lets the call be answered also queues a
// cardTextAnswer for the request that carries the tool's result back.
test::ChatAnswer cardCallAnswer(const std::string& id, const std::string& tool) {
  return test::ChatAnswer::sse({test::ChatEvent::data(cardChunk::call(0, id, tool, "{}")),
                                test::ChatEvent::data(cardChunk::finish("tool_calls")),
                                test::ChatEvent::done()});
}

test::ChatAnswer cardTextAnswer(const std::string& text) {
  return test::ChatAnswer::sse({test::ChatEvent::data(cardChunk::text(text)),
                                test::ChatEvent::data(cardChunk::finish("stop")),
                                test::ChatEvent::done()});
}

// The resolver below is a plain function with no captures, so it takes the model from here.
// coordinator() sets it and TearDown clears it, which keeps a model from one test out of the next.
std::shared_ptr<TextModelCapability> cardModel;
QCoro::Task<std::shared_ptr<TextModelCapability>> cardResolveModel() {
  std::shared_ptr<TextModelCapability> model = cardModel;
  co_return model;
}

// The co_return is never reached, but it makes the function a coroutine. The exception is
// therefore kept in the task and comes out where the task is awaited, not at the call itself.
QCoro::Task<void> cardFailingOpen(OrderedJson) {
  throw std::runtime_error("the version is gone");
  co_return;
}

// Transfers whose tasks the test sets: the real service holds no task in a chosen state.
class CardTransfers : public ExternalFileTransferPort {
 public:
  // An id missing from the map gives an empty result, which is how a test stands for a task the
  // service no longer knows.
  std::optional<OrderedJson> task(const QString& id) override {
    const auto it = tasks.find(id);
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  }
  // Only records the request. The task keeps its state until the test calls set(), so a test can
  // look at the card between the click and the service's reaction.
  QCoro::Task<OrderedJson> cancel(QString id) override {
    cancelled << id;
    OrderedJson result = OrderedJson::object();
    co_return result;
  }
  // Unsubscribing blanks the slot and does not erase it, since every returned closure remembers
  // its index and erasing one would shift the later ones. The closure also holds this object's
  // address, so it must run while the object is alive.
  std::function<void()> subscribe(std::function<void(const QString&)> listener) override {
    listeners.push_back(std::move(listener));
    const std::size_t index = listeners.size() - 1;
    return [this, index] { listeners[index] = nullptr; };
  }
  // The record is stored before the listeners are told, so a listener that calls task(id) in
  // response reads the new state.
  void set(const QString& id, OrderedJson record) {
    tasks[id] = std::move(record);
    for (const auto& listener : listeners)
      if (listener) listener(id);
  }
  // Blanked slots are closed subscriptions, so only the filled ones count.
  int subscribed() const {
    int n = 0;
    for (const auto& listener : listeners) n += listener ? 1 : 0;
    return n;
  }

  std::map<QString, OrderedJson> tasks;
  QStringList cancelled;
  std::vector<std::function<void(const QString&)>> listeners;
};

// All parts built here carry the same id, so handing a second one to setPart stands for a later
// revision of the same call. A null tool leaves the name unset, which the title checks for
// nameless calls rely on.
AiChatPart cardPart(const char* tool, AiToolPhase phase, OrderedJson data = OrderedJson::object(),
                    QString arguments = {}, QString output = {}) {
  AiChatPart part;
  part.id = QStringLiteral("t:msg:execution:c1");
  part.kind = AiPartKind::tool;
  if (tool) part.toolName = QString::fromUtf8(tool);
  part.phase = phase;
  part.data = std::move(data);
  part.arguments = std::move(arguments);
  part.output = std::move(output);
  return part;
}

// Shows one card at a time in a test window. Tests that need a real question also call
// coordinator(), which runs a conversation against the fake server until a tool call waits for an
// answer; waitingPart() then turns that question into a part for show().
class ToolCardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The window goes first, because its card may hold a pointer to the coordinator. The
    // coordinator is then disposed before it is destroyed, and the model it resolves is released
    // last.
    host_.reset();
    if (coordinator_) coordinator_->dispose();
    coordinator_.reset();
    cardModel.reset();
  }
  // Each call builds a new window, and assigning it to host_ destroys the previous one with its
  // card. Pointers to the old card's widgets are invalid after that, so tests look them up again.
  AiToolExecutionCard* show(AiChatPart part, AiToolCardInputs inputs = {},
                            Brightness brightness = Brightness::Light,
                            const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    // The window's style sheet, as in the program: under it a bare label no longer takes the
    // window's palette.
    host_->setStyleSheet(StockWidgetStyle::styleSheet(AppTheme::build(brightness)));
    host_->resize(720, 760);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tool-card-page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    card_ = new AiToolExecutionCard(std::move(part), std::move(inputs));
    column->addWidget(card_);
    // The stretch takes the spare height, so the card stays at the top of the page at its own
    // height.
    column->addStretch(1);
    host_->showPage(page);
    return card_;
  }
  // The header is a toggle, so it is clicked only while the card is collapsed; that makes a
  // repeated call harmless. A failed ASSERT here leaves only this helper, and the test itself goes
  // on.
  void expand() {
    ASSERT_TRUE(card_->disclosure()->hasBody());
    if (!card_->disclosure()->expanded()) test::click(card_->disclosure()->header());
    ASSERT_TRUE(test::waitUntil([&] { return card_->disclosure()->progress() >= 1.0; }, 5000));
  }
  // Pending events are handled before the search, so changes the card has queued are in place. A
  // missing widget gives null, which the tests also use to prove that something is not shown.
  template <typename T = QWidget>
  T* w(const QString& name) {
    QApplication::processEvents();
    return card_->findChild<T*>(name);
  }
  // A missing label reads as "(none)", so it cannot be mistaken for a label that is there but
  // empty.
  QString label(const QString& name) {
    auto* l = w<QLabel>(name);
    return l ? l->text() : QStringLiteral("(none)");
  }
  QStringList inputRows() {
    QStringList out;
    for (int i = 0;; ++i) {
      auto* key = w<QLabel>(QStringLiteral("ai-tool-input-key-%1").arg(i));
      if (!key) return out;
      out << key->text() + QStringLiteral(" = ") +
                 label(QStringLiteral("ai-tool-input-value-%1").arg(i));
    }
  }
  // What reads too faintly: text under 4.5:1, a glyph (the call's mark) under 3:1, as WCAG asks.
  QStringList cardFaint() {
    // The first pass lists everything under 4.5:1, and the second only what is under 3:1. A mark
    // at 3.5:1 is in the first list alone and is dropped; at 2.5:1 it is in both and stays. The
    // comparison uses the whole line, so both passes must describe a view in the same words.
    QStringList faint = test::faintViews(host_.get(), card_, 4.5);
    const QStringList glyphs = test::faintViews(host_.get(), card_, 3.0);
    faint.removeIf([&](const QString& line) {
      return line.startsWith(QStringLiteral("ai-tool-mark ")) && !glyphs.contains(line);
    });
    return faint;
  }
  // Builds the chain in the order it depends on: library, tools, model, store, gateway,
  // coordinator. Call it once in a test, since the tools are added to the fixture's registry and
  // each later object refers to earlier ones.
  ConversationCoordinator& coordinator() {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    // This tool asks before every call because of its fixed confirmation flag, while the next one
    // decides for each call through its asks function.
    ToolOptions confirmed;
    confirmed.readOnly = false;
    confirmed.confirmation = true;
    registry_.add(RegisteredTool(QStringLiteral("delete_all"),
                                 QStringLiteral("Deletes every file."), {}, cardWriteHandler,
                                 confirmed));
    ToolOptions uploading;
    uploading.readOnly = false;
    // The returned code is both the reason for asking and the reason reported when the user
    // declines: the upload test finds it again in the message sent to the model.
    uploading.asks = [](const OrderedJson&) -> std::optional<QString> {
      return QStringLiteral("upload_not_authorized");
    };
    registry_.add(RegisteredTool(QStringLiteral("subtitle_generate"),
                                 QStringLiteral("Generate subtitles."), {}, cardUploadHandler,
                                 uploading));
    cardModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), server_.endpoint(),
                                                  QStringLiteral("m"), 512, true);
    store_ = test::run(AssistantStore::open(library_->repository().library(),
                                            library_->repository().configuration(),
                                            library_->writer(), secure_));
    gateway_ = std::make_unique<ToolGateway>(*store_, registry_);
    coordinator_ = std::make_unique<ConversationCoordinator>(
        [](const QString& tool, const OrderedJson&) -> std::optional<ActionDescription> {
          // The time range is in milliseconds: 60000 is one minute, and 3725000 is 3725 seconds,
          // or 1 hour, 2 minutes and 5 seconds. The upload test expects these as 1:00 and 1:02:05.
          if (tool == QLatin1String("subtitle_generate")) {
            ActionDescription described;
            described.upload = UploadQuestion{
                QStringLiteral("Office Whisper"), QStringLiteral("asr.example"),
                QStringLiteral("Film A.mkv"), std::pair<qint64, qint64>(60000, 3725000), true};
            return described;
          }
          // The address carries a token on purpose: the card has to show this sentence as "Removes
          // … from the share".
          return ActionDescription(
              QStringLiteral("Removes https://nas/films?token=1 from the share"));
        },
        [] {
          return OrderedJson{{"page", "home"}};
        },
        *gateway_, registry_, cardResolveModel, *store_, [](const QString&, const OrderedJson&) {});
    return *coordinator_;
  }
  // Dereferences the pending question, so call it only after waiting until pendingConfirmation()
  // is not null.
  AiChatPart waitingPart(const ConversationCoordinator& c) {
    AiChatPart part = cardPart("delete_all", AiToolPhase::waiting, OrderedJson::object(), "{}");
    part.confirmation = *c.pendingConfirmation();
    return part;
  }

  std::unique_ptr<test::UiHost> host_;
  // Owned by the page inside host_, so it dangles once host_ is reset and until show() sets it
  // again.
  AiToolExecutionCard* card_ = nullptr;
  // The order of these members matters, as they are destroyed from last to first. The store goes
  // before the library whose repository and writer it was opened with, and the library goes before
  // the directory it lives in.
  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<LibraryService> library_;
  platform::MemorySecureStorage secure_;
  test::FakeChatServer server_;
  ToolRegistry registry_;
  std::unique_ptr<AssistantStore> store_;
  std::unique_ptr<ToolGateway> gateway_;
  std::unique_ptr<ConversationCoordinator> coordinator_;
};

// Compares the dumped text and not the parsed values, so the order of the keys and everything that
// is not masked must also come out unchanged.
TEST(AiToolCardValues, MaskingHidesSecretsAndLeavesOtherAddressesWhole) {
  const auto text = [](const OrderedJson& value) { return QString::fromStdString(value.dump()); };
  struct Case {
    const char* input;
    const char* masked;
  };
  // The cases cover the different ways a value gets masked. A key's name hides its value whatever
  // the type, so the number 1, a list and an object all become the mask. In an address only the
  // user part and the values of certain parameters go: KEY is masked but keyword is not, as the
  // whole name must match. A text starting with "Bearer " is hidden, while "Bearers are fine"
  // stays.
  const Case cases[] = {
      {R"({"url":"https://h/x?page=2","api_key":"k1","nested":{"Authorization":"t","keep":1}})",
       R"({"url":"https://h/x?page=2","api_key":"••••••","nested":{"Authorization":"••••••","keep":1}})"},
      {R"({"x_api_key":1,"refresh_token":[1],"Password":{},"apikey":"a","Set-Cookie":"c","passphrase":"p"})",
       R"({"x_api_key":"••••••","refresh_token":"••••••","Password":"••••••","apikey":"••••••","Set-Cookie":"••••••","passphrase":"p"})"},
      {R"(["https://u:p@h/x?token=abc&sig=s1&page=2#top"])",
       R"(["https://••••••@h/x?token=••••••&sig=••••••&page=2#top"])"},
      {R"({"link":"see https://h/a?Signature=z&KEY=q&keyword=w and smb://me:pw@nas/share"})",
       R"({"link":"see https://h/a?Signature=••••••&KEY=••••••&keyword=w and smb://••••••@nas/share"})"},
      {R"({"header":"Bearer eyJabc","other":"Basic dTpw","plain":"Bearers are fine"})",
       R"({"header":"••••••","other":"••••••","plain":"Bearers are fine"})"},
      {R"({"url":"https://example.org/a%20b?q=films&limit=10"})",
       R"({"url":"https://example.org/a%20b?q=films&limit=10"})"},
      {R"(42)", R"(42)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(AiToolExecutionCard::redact(OrderedJson::parse(c.input))),
              QString::fromUtf8(c.masked))
        << c.input;
}

TEST(AiToolCardValues, SafeValuesDecodingAndRows) {
  struct SafeCase {
    OrderedJson value;
    const char* shown;
  };
  // A path is reduced to what follows its last separator, so one that ends in a slash gives an
  // empty text. The null entry marks the long case: 250 letters must come back as the first 200,
  // which the loop builds itself.
  const SafeCase safeCases[] = {
      {"C:\\Media\\Film.mkv", "Film.mkv"}, {"/srv/share/films/Film A.mkv", "Film A.mkv"},
      {"/srv/share/films/", ""},           {"see https://h/x?token=1 now", "see … now"},
      {"HTTPS://h/x", "HTTPS://h/x"},      {42, "42"},
      {std::string(250, 'a'), nullptr},
  };
  for (const SafeCase& c : safeCases) {
    const QString shown = AiToolExecutionCard::safe(c.value);
    if (c.shown)
      EXPECT_EQ(shown, QString::fromUtf8(c.shown)) << c.value.dump();
    else
      EXPECT_EQ(shown, QString(200, 'a'));
  }
  // Two layers come off here: the text parses to another string, and that string parses to the
  // object. Text that does not parse is returned as it was.
  EXPECT_EQ(AiToolExecutionCard::decode(OrderedJson("\"{\\\"a\\\":1}\"")), OrderedJson({{"a", 1}}));
  EXPECT_EQ(AiToolExecutionCard::decode(OrderedJson("42")), OrderedJson(42));
  EXPECT_EQ(AiToolExecutionCard::decode(OrderedJson("not json")), OrderedJson("not json"));
  // Nesting deeper than any parse accepts stays text.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(AiToolExecutionCard::decode(OrderedJson(deep)), OrderedJson(deep));

  // Four rows are expected. The top object counts because it has a media_id, the empty media list
  // adds none, and entries adds two because the bare 7 is skipped. The source counts as one row,
  // and its own nested entry f1 is not followed.
  OrderedJson data = {{"media_id", "m0"},
                      {"title", "Top"},
                      {"media", OrderedJson::array()},
                      {"entries", {{{"name", "e1"}}, 7, {{"name", "e2"}}}},
                      {"sources", {{{"source_id", "nas"}, {"entries", {{{"name", "f1"}}}}}}}};
  const QList<OrderedJson> rows = AiToolExecutionCard::rows(data);
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].at("title"), "Top");
  EXPECT_EQ(rows[1].at("name"), "e1");
  EXPECT_EQ(rows[2].at("name"), "e2");
  EXPECT_EQ(rows[3].at("source_id"), "nas");
}

TEST_F(ToolCardTest, TheInputShowsMaskedRowsAndTheOutputDecoded) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  const QString arguments =
      R"({"url":"https://h/x","api_key":"sk-1","nested":{"Authorization":"Bearer t","n":1},"link":"https://u:p@h/x?token=abc"})";
  const OrderedJson inner = {{"title", "Film A"}, {"year", 2019}};
  const QString output = QString::fromStdString(OrderedJson(inner.dump()).dump());  // encoded twice
  show(cardPart("web_fetch", AiToolPhase::success, OrderedJson::object(), arguments, output));
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Read web page");
  expand();
  EXPECT_EQ(label("ai-tool-raw-name"), "web_fetch");
  EXPECT_EQ(label("ai-tool-input-caption"), "INPUT");
  // Each top-level argument becomes one row in the order it was given. The nested object stays in
  // a single row as compact JSON and is masked inside, and plain strings appear without quotes.
  EXPECT_EQ(inputRows(), (QStringList{"url = https://h/x", "api_key = ••••••",
                                      R"(nested = {"Authorization":"••••••","n":1})",
                                      "link = https://••••••@h/x?token=••••••"}));
  EXPECT_EQ(label("ai-tool-output-caption"), "OUTPUT");
  // Both layers of encoding are gone, and the object is printed with an indent of two spaces.
  EXPECT_EQ(label("ai-tool-output-text"), "{\n  \"title\": \"Film A\",\n  \"year\": 2019\n}");
  EXPECT_EQ(w("ai-tool-show-all"), nullptr);
  EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
      << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
}

// Checks both sides of the limit: 10000 characters show whole with no button, while 10001 show the
// first 10000 and a button that names the full length. Each revision uses another letter, because
// the old and the new text can have the same visible length and only the letter tells them apart.
TEST_F(ToolCardTest, ALongOutputIsCutAtTenThousandUntilShowAll) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  show(cardPart("web_fetch", AiToolPhase::success, OrderedJson::object(), {}, QString(10000, 'x')));
  expand();
  EXPECT_EQ(label("ai-tool-output-text").size(), 10000);
  EXPECT_EQ(w("ai-tool-show-all"), nullptr);
  EXPECT_EQ(w("ai-tool-input-caption"), nullptr);  // no arguments, no input section

  card_->setPart(
      cardPart("web_fetch", AiToolPhase::success, OrderedJson::object(), {}, QString(10001, 'y')));
  EXPECT_EQ(label("ai-tool-output-text"), QString(10000, 'y'));
  auto* all = w<AppButton>("ai-tool-show-all");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->text(), "Show all (10001 characters)");
  test::click(all);
  EXPECT_TRUE(card_->showFullOutput());
  EXPECT_EQ(label("ai-tool-output-text"), QString(10001, 'y'));
  EXPECT_EQ(w("ai-tool-show-all"), nullptr);
  // A new revision of the call keeps the whole output shown.
  card_->setPart(
      cardPart("web_fetch", AiToolPhase::success, OrderedJson::object(), {}, QString(10002, 'z')));
  EXPECT_EQ(label("ai-tool-output-text").size(), 10002);
}

TEST_F(ToolCardTest, SummaryLinesOfAResult) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  // Thirty plain entries exceed the twenty rows a card shows. The first three are then replaced by
  // the special cases, and entry 3 is left as an ordinary playable one.
  OrderedJson entries = OrderedJson::array();
  for (int i = 0; i < 30; ++i)
    entries.push_back(
        {{"name", "film " + std::to_string(i)}, {"media_id", "m" + std::to_string(i)}});
  entries[0] = {{"name", "C:\\Media\\Film.mkv"},
                {"media_id", "m0"},
                {"is_folder", true},
                {"source_id", "https://h/share now"}};
  entries[1] = {{"title", "Film B"}, {"ref", "r1"}, {"source_id", "nas"}};
  // A numeric id does not count as an id for playing, and with no name or title the row falls back
  // to the word "Media".
  entries[2] = {{"media_id", 5}};
  // Only sources with an error_code are listed as unavailable, so "ok" must not appear beside nas
  // and usb. The next_offset brings up the line about more results.
  OrderedJson data = {{"entries", entries},
                      {"next_offset", 20},
                      {"sources",
                       {{{"source_id", "nas"}, {"error_code", "offline"}},
                        {{"source_id", "usb"}, {"error_code", "gone"}},
                        {{"source_id", "ok"}}}}};
  show(cardPart("library_query", AiToolPhase::success, data));
  expand();
  int shown = 0;
  while (w(QStringLiteral("ai-tool-row-%1").arg(shown))) ++shown;
  EXPECT_EQ(shown, 20);
  EXPECT_EQ(label("ai-tool-row-title-0"), "Film.mkv");
  EXPECT_EQ(label("ai-tool-row-source-0"), "… now");
  EXPECT_EQ(w("ai-tool-play-0"), nullptr);  // a folder
  EXPECT_EQ(label("ai-tool-row-title-1"), "Film B");
  EXPECT_NE(w("ai-tool-play-1"), nullptr);  // a ref is enough
  EXPECT_EQ(label("ai-tool-row-title-2"), "Media");
  EXPECT_EQ(w("ai-tool-play-2"), nullptr);  // no text id
  EXPECT_EQ(w<AppButton>("ai-tool-play-3")->text(), "Play");
  EXPECT_EQ(label("ai-tool-sources-unavailable"), "Some sources are unavailable · nas, usb");
  EXPECT_EQ(label("ai-tool-more"), "More results are available. Ask to see another page.");

  // With no folder in the result the line uses Cinderlux, and only the last segment of the name is
  // kept: /tmp/x/clip.mp4 becomes Cinderlux/clip.mp4. The next revision names a folder, which is
  // then used as it is.
  card_->setPart(
      cardPart("media_save_to_source", AiToolPhase::success, {{"name", "/tmp/x/clip.mp4"}}));
  expand();
  EXPECT_EQ(label("ai-tool-saved"), "Cinderlux/clip.mp4");
  card_->setPart(cardPart("media_save_to_source", AiToolPhase::success,
                          {{"name", "clip.mp4"}, {"folder", "Films/Clips"}}));
  EXPECT_EQ(label("ai-tool-saved"), "Films/Clips/clip.mp4");

  // With no tool name the title falls back to "Tool result", worded for the phase. The failure
  // code travels in the part's text and is shown after the fixed sentence.
  AiChatPart failed = cardPart(nullptr, AiToolPhase::failed);
  failed.text = QStringLiteral("permission_denied");
  card_->setPart(failed);
  expand();
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Tool result failed");
  EXPECT_EQ(label("ai-tool-failure"), "Tool did not complete · permission_denied");

  // Nothing to summarise and nothing to detail: no body, no chevron.
  AiChatPart bare = cardPart(nullptr, AiToolPhase::cancelled);
  card_->setPart(bare);
  EXPECT_FALSE(card_->disclosure()->hasBody());
  EXPECT_EQ(card_->disclosure()->chevron(), nullptr);
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Cancelled Tool result");
}

TEST_F(ToolCardTest, ARunningCallShowsItsProgressUnderTheHeaderEvenCollapsed) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  AiChatPart part = cardPart("subtitle_generate", AiToolPhase::running);
  // 65 seconds ago reads as 1m05s; the pattern below accepts up to 1m09s.
  part.turn.activitySince = QDateTime::currentDateTime().addSecs(-65);
  // The fraction 0.25 must show as 25% in the text and as 250 on the bar, which therefore counts
  // in thousandths.
  part.progress = OrderedJson{{"status", "running"}, {"stage", "transcribing"}, {"progress", 0.25}};
  show(part);
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Executing Recognize subtitles...");
  EXPECT_TRUE(card_->disclosure()->titleView()->active());
  EXPECT_NE(w<AiSpinner>("ai-tool-mark"), nullptr);
  auto* elapsed = w<AiElapsed>("ai-elapsed");
  ASSERT_NE(elapsed, nullptr);
  // Counted from the turn's activity on the wall clock: a busy machine may have passed a second
  // or more since.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^1m0[5-9]s$")).match(elapsed->text()).hasMatch())
      << elapsed->text().toStdString();
  EXPECT_FALSE(card_->disclosure()->expanded());
  EXPECT_EQ(label("ai-tool-progress-text"), "running · transcribing · 25%");
  auto* bar = w<QProgressBar>("ai-tool-progress-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->value(), 250);
  // With no fraction the bar's maximum becomes 0, which Qt draws as a busy indicator. The bar is
  // looked up again because a new revision may have replaced it.
  part.progress = OrderedJson{{"stage", "uploading"}};
  card_->setPart(part);
  bar = w<QProgressBar>("ai-tool-progress-bar");
  EXPECT_EQ(bar->maximum(), 0);  // indeterminate without a fraction
  // The progress data is still in the part, so this shows that the phase, and not the presence of
  // data, decides whether the progress and the clock appear.
  part.phase = AiToolPhase::success;
  card_->setPart(part);
  EXPECT_EQ(w("ai-tool-progress"), nullptr);
  EXPECT_EQ(w("ai-elapsed"), nullptr);
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Recognize subtitles");
}

// Walks one card through the sources of a task's state: the live record of the service, then the
// stored result when the service has none. No check after set() waits for an animation, so the
// section has to follow the service's signal directly.
TEST_F(ToolCardTest, TransferTasksFollowTheServiceAndCancelOnlyWhileLive) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  CardTransfers transfers;
  transfers.tasks["live"] = {
      {"status", "running"}, {"progress", 0.5}, {"total_bytes", 200}, {"transferred_bytes", 100}};
  AiToolCardInputs inputs;
  inputs.transfers = &transfers;
  // The stored result says queued while the service says running at half. The check on the status
  // shows that the service's record wins.
  show(cardPart("external_file_save_to_source", AiToolPhase::success,
                {{"task_id", "live"}, {"status", "queued"}}),
       inputs);
  expand();
  EXPECT_EQ(label("ai-tool-task-status"), "running · 50%");
  EXPECT_EQ(label("ai-tool-task-bytes"), "100 / 200 bytes");
  auto* cancel = w<AppButton>("ai-tool-task-cancel");
  ASSERT_NE(cancel, nullptr);
  test::click(cancel);
  ASSERT_TRUE(test::waitUntil([&] { return transfers.cancelled.size() == 1; }, 5000));

  transfers.set("live", {{"status", "cancelling"}});
  EXPECT_EQ(label("ai-tool-task-status"), "cancelling");
  cancel = w<AppButton>("ai-tool-task-cancel");
  ASSERT_NE(cancel, nullptr);
  // During cancelling the button stays visible but disabled. The click and the event pass after it
  // give a second request the chance to arrive, and the list must still hold one.
  EXPECT_FALSE(cancel->isEnabled());
  test::click(cancel);
  QApplication::processEvents();
  EXPECT_EQ(transfers.cancelled.size(), 1);

  // A missing mark reads as Info, which none of the checks expects, so it fails them and does not
  // crash.
  const auto mark = [&] {
    auto* icon = w<IconView>("ai-tool-mark");
    return icon ? icon->icon() : AppIcon::Info;
  };
  EXPECT_EQ(mark(), AppIcon::CircleCheck);
  // The error is a full path, and the card must show only its last segment.
  transfers.set("live", {{"status", "failed"}, {"error", "/srv/nas/secret/path/file.bin"}});
  EXPECT_EQ(label("ai-tool-task-error"), "file.bin");
  EXPECT_EQ(w("ai-tool-task-cancel"), nullptr);
  // The call succeeded but its task failed: no success mark over a failure.
  EXPECT_EQ(mark(), AppIcon::CircleX);

  // A failed task known only from the stored result says so, and why.
  card_->setPart(cardPart("media_generate_subtitles", AiToolPhase::success,
                          {{"task_id", "old"},
                           {"status", "failed"},
                           {"stage", "extracting_audio"},
                           {"error", "upload_not_authorized"}}));
  expand();
  EXPECT_EQ(mark(), AppIcon::CircleX);
  EXPECT_EQ(label("ai-tool-task-error"), "upload_not_authorized");

  // A task the service no longer knows: the stored data, no Cancel.
  card_->setPart(cardPart(
      "external_file_save_to_source", AiToolPhase::success,
      {{"task_id", "gone"}, {"status", "running"}, {"stage", "uploading"}, {"total_bytes", 9}}));
  EXPECT_EQ(label("ai-tool-task-status"), "running · uploading");
  EXPECT_EQ(w("ai-tool-task-bytes"), nullptr);
  EXPECT_EQ(w("ai-tool-task-cancel"), nullptr);
  // A task id without a status or a live record says no more than that the task was handed over,
  // hence the general text.
  card_->setPart(
      cardPart("external_file_save_to_source", AiToolPhase::success, {{"task_id", "new"}}));
  EXPECT_EQ(label("ai-tool-task-status"), "Task submitted");

  // Collapsed, the section is gone and so is its subscription.
  test::click(card_->disclosure()->header());
  ASSERT_TRUE(test::waitUntil([&] { return card_->disclosure()->body() == nullptr; }, 5000));
  // The wait also protects the test's own end: transfers is a local and is gone before TearDown
  // destroys the card, while the unsubscribe closure writes through its address.
  EXPECT_TRUE(test::waitUntil([&] { return transfers.subscribed() == 0; }, 5000));
}

TEST_F(ToolCardTest, TheOutputOfAShownTaskIsHeldUntilTheCardGoes) {
  test::ScopedLocale english("en");
  QMap<QString, int> held;  // holds minus releases, by task
  AiToolCardInputs inputs;
  // The callback takes the hold, and the function it returns gives the hold back. The counter is
  // captured by reference, so a card that holds something must be destroyed before the map is; the
  // host_.reset() below sees to that.
  inputs.holdTaskOutput = [&held](const QString& task) -> std::function<void()> {
    ++held[task];
    return [&held, task] { --held[task]; };
  };
  AiToolExecutionCard* card =
      show(cardPart("media_transcode", AiToolPhase::running, {{"task_id", "clip"}}), inputs);
  // The card is never expanded in this test, so the hold belongs to the card itself and not to its
  // body.
  EXPECT_EQ(held.value("clip"), 1);
  // Later revisions of the call hold it once.
  card->setPart(cardPart("media_transcode", AiToolPhase::success,
                         {{"task_id", "clip"}, {"status", "succeeded"}}));
  EXPECT_EQ(held.value("clip"), 1);
  host_.reset();  // the conversation closes with its cards
  EXPECT_EQ(held.value("clip"), 0);
  // A call without a task holds nothing.
  show(cardPart("media_probe", AiToolPhase::success, {{"duration_ms", 1000}}), inputs);
  // A released task keeps its key with the value 0, while a hold for any other task would have
  // added a key. The single key therefore proves that the second card never asked for a hold.
  EXPECT_EQ(held.keys(), QStringList{"clip"});
}

// Two questions from the same tool go past one card. The first is approved, and the second is
// declined after the card has been given the new part; in between, the card still holds the old
// question and must not answer the new one.
TEST_F(ToolCardTest, ApproveAnswersTheCoordinatorOnceAndOnlyTheCurrentQuestion) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  cardToolWrites = 0;
  server_.enqueue(cardCallAnswer("w1", "delete_all"));
  server_.enqueue(cardTextAnswer("Deleted."));
  auto& c = coordinator();
  // The task cannot finish while the question is open, so it is kept and only run to its end after
  // the answer has been clicked.
  auto sending = c.send(QStringLiteral("delete everything"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  AiToolCardInputs inputs;
  inputs.coordinator = &c;
  show(waitingPart(c), inputs);
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Allow Delete all?");
  EXPECT_EQ(label("ai-tool-confirm-title"), "Confirm this change");
  EXPECT_EQ(label("ai-tool-confirm-description"), "Deletes every file.");
  EXPECT_EQ(label("ai-tool-confirm-detail"), "Removes … from the share");
  auto* approve = w<AppButton>("ai-tool-approve");
  auto* cancel = w<AppButton>("ai-tool-cancel");
  ASSERT_TRUE(approve && cancel);
  EXPECT_TRUE(approve->isEnabled());
  EXPECT_EQ(cancel->text(), "Cancel");
  // Both buttons must go dead within the click itself, before the coordinator has worked through
  // the answer. That is what stops the second click from counting.
  test::click(approve);
  EXPECT_FALSE(approve->isEnabled());
  EXPECT_FALSE(cancel->isEnabled());
  test::click(approve);  // a second tap answers nothing
  test::run(std::move(sending));
  EXPECT_EQ(cardToolWrites, 1);
  EXPECT_EQ(c.turns().last()->status, QStringLiteral("completed"));

  // The next question replaces this one: the old card still answers nothing.
  server_.enqueue(cardCallAnswer("w2", "delete_all"));
  server_.enqueue(cardTextAnswer("Kept."));
  auto again = c.send(QStringLiteral("delete again"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  QApplication::processEvents();
  // The tool is the same, but the card still shows the question that was already answered. Its
  // button stays disabled, and the click must leave the new question pending.
  EXPECT_FALSE(w<AppButton>("ai-tool-approve")->isEnabled());
  test::click(w<AppButton>("ai-tool-approve"));
  EXPECT_NE(c.pendingConfirmation(), nullptr);
  // Only a part that carries the current question makes the buttons usable again.
  card_->setPart(waitingPart(c));
  EXPECT_TRUE(w<AppButton>("ai-tool-cancel")->isEnabled());
  test::click(w<AppButton>("ai-tool-cancel"));
  test::run(std::move(again));
  EXPECT_EQ(cardToolWrites, 1);  // declined: the write never ran
}

TEST_F(ToolCardTest, AnUploadIsAskedInTheChatGoesOnAfterAYesAndANoSaysWhy) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  cardUploadConfirmed.reset();
  server_.enqueue(cardCallAnswer("u1", "subtitle_generate"));
  server_.enqueue(cardTextAnswer("Made."));
  auto& c = coordinator();
  auto sending = c.send(QStringLiteral("make subtitles"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  AiToolCardInputs inputs;
  inputs.coordinator = &c;
  // Reads the question that is pending at the moment of the call, so the same helper serves both
  // rounds; each needs its own wait first.
  const auto asking = [&] {
    AiChatPart part =
        cardPart("subtitle_generate", AiToolPhase::waiting, OrderedJson::object(), "{}");
    part.confirmation = *c.pendingConfirmation();
    return part;
  };
  show(asking(), inputs);
  // The upload has its own wording built from the described fields, and it takes the place of the
  // tool's description, which is why no description label is expected below.
  EXPECT_EQ(label("ai-tool-confirm-upload"),
            "Upload the audio of “Film A.mkv” (1:00 – 1:02:05) to “Office Whisper” (asr.example) "
            "for speech recognition?");
  EXPECT_EQ(label("ai-tool-confirm-plain-http"),
            "This service uses plain HTTP: the audio is not encrypted in transit.");
  EXPECT_EQ(w("ai-tool-confirm-description"), nullptr);
  EXPECT_EQ(cardUploadConfirmed, std::nullopt);  // nothing runs before the answer
  test::click(w<AppButton>("ai-tool-approve"));
  test::run(std::move(sending));
  // The handler has run and sees in its execution that the user agreed.
  EXPECT_EQ(cardUploadConfirmed, true);
  EXPECT_EQ(c.turns().last()->status, QStringLiteral("completed"));

  cardUploadConfirmed.reset();
  server_.enqueue(cardCallAnswer("u2", "subtitle_generate"));
  server_.enqueue(cardTextAnswer("Not uploaded."));
  auto again = c.send(QStringLiteral("make them again"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  show(asking(), inputs);
  test::click(w<AppButton>("ai-tool-cancel"));
  test::run(std::move(again));
  // Still empty after the reset above, so declining ended the call without running the handler.
  EXPECT_EQ(cardUploadConfirmed, std::nullopt);
  // The model is told why, and the card says it in the user's words.
  QString told;
  // Keeps the last message that mentions an error code. If there is none, the text stays empty and
  // the check after the loop fails.
  for (const ModelMessage& message : c.turns().last()->messages)
    if (message.text.contains(QLatin1String("error_code"))) told = message.text;
  EXPECT_TRUE(told.contains(QLatin1String("upload_not_authorized"))) << told.toStdString();
  AiChatPart failed = cardPart("subtitle_generate", AiToolPhase::failed);
  failed.text = QStringLiteral("upload_not_authorized");
  show(failed, {});
  expand();
  // Here the code is turned into a sentence, whereas permission_denied in the summary test is
  // shown as it is, and so is this same code in the error line of a task.
  EXPECT_EQ(label("ai-tool-failure"),
            "Tool did not complete · Upload to this service has not been authorised.");
  EXPECT_EQ(w<IconView>("ai-tool-mark")->icon(), AppIcon::CircleX);
}

TEST_F(ToolCardTest, AFailingPlayToastsAndFreesTheCard) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  // The promise is started but not finished, so the first opening stays in progress for as long as
  // the test wants to look at the busy card. The callback shares ownership of it.
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  int opens = 0;
  bool fail = false;
  AiToolCardInputs inputs;
  // This lambda is not a coroutine: it only returns a task made elsewhere. Its captures are used
  // before it returns, so no suspended frame depends on the lambda still being there.
  inputs.openMedia = [&, gate](OrderedJson row) -> QCoro::Task<void> {
    ++opens;
    EXPECT_EQ(row.at("media_id"), "m1");
    if (fail) return cardFailingOpen(row);
    return awaitFuture(gate->future());
  };
  show(cardPart("library_query", AiToolPhase::success, {{"media_id", "m1"}, {"title", "Film A"}}),
       inputs);
  expand();
  auto* play = w<AppButton>("ai-tool-play-0");
  ASSERT_NE(play, nullptr);
  test::click(play);
  // Busy must be set by the click itself, with no wait in between, or a quick second click could
  // open the media twice.
  EXPECT_TRUE(card_->busy());
  EXPECT_FALSE(play->isEnabled());
  test::click(play);  // ignored while busy
  EXPECT_EQ(opens, 1);
  gate->finish();
  ASSERT_TRUE(test::waitUntil([&] { return !card_->busy(); }, 5000));
  EXPECT_TRUE(play->isEnabled());
  EXPECT_TRUE(host_->toast().isEmpty());

  // The callback reads the flag by reference, so the next click takes the failing path while the
  // card and its inputs stay the same.
  fail = true;
  test::click(play);
  ASSERT_TRUE(test::waitUntil([&] { return !card_->busy(); }, 5000));
  EXPECT_EQ(opens, 2);
  // The toast shows a general sentence, and the exception's own text does not reach the user.
  EXPECT_EQ(host_->toast(), "This action is no longer available. Select again.");
  EXPECT_TRUE(play->isEnabled());
}

TEST_F(ToolCardTest, AnExternalServicesToolIsNamedAsTheUserNamedTheService) {
  test::ScopedLocale english("en");
  test::AnimationsOff still;
  AiToolCardInputs inputs;
  QStringList asked;
  // Every question is recorded, so the last check can prove that the card does not even ask about
  // a tool it has its own label for.
  inputs.toolTitle = [&asked](const QString& tool) -> std::optional<QString> {
    asked << tool;
    if (tool == QStringLiteral("mcp_j7fx2z_echo")) return QStringLiteral("Home echo · echo");
    return std::nullopt;
  };
  show(cardPart("mcp_j7fx2z_echo", AiToolPhase::success), inputs);
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Home echo · echo");
  // A tool the labels know keeps its label; one its owner does not name stays readable.
  card_->setPart(cardPart("library_query", AiToolPhase::success));
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Query library");
  // The owner returns nothing for this name, so the title is made from the name itself:
  // underscores become spaces and the first letter is raised, giving "Mcp gone echo".
  card_->setPart(cardPart("mcp_gone_echo", AiToolPhase::success));
  EXPECT_EQ(card_->disclosure()->titleView()->text(), "Mcp gone echo");
  EXPECT_FALSE(asked.contains(QStringLiteral("library_query")));
}

// Goes through two languages and two themes, four rounds in all, and takes five pictures in each.
// One pending question serves every round, because the cards that show it are never clicked.
TEST_F(ToolCardTest, ScreenshotsOfAnExpandedCardAndAWaitingConfirmation) {
  test::AnimationsOff still;
  // No text answer is queued after the call, since the question stays open until the end and no
  // tool result is ever sent back.
  server_.enqueue(cardCallAnswer("w1", "delete_all"));
  auto& c = coordinator();
  auto sending = c.send(QStringLiteral("delete everything"), true);
  ASSERT_TRUE(test::waitUntil([&] { return c.pendingConfirmation() != nullptr; }, 10000));
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(locale);
      const bool chinese = QLatin1String(locale) == QLatin1String("zh_Hant");
      // Gives endings such as "en-light", so the rounds do not write over each other's pictures.
      const QString suffix = QStringLiteral("%1-%2").arg(
          QLatin1String(locale), brightness == Brightness::Light ? "light" : "dark");
      const QString arguments =
          R"({"url":"https://u:p@h.example/films?token=abc&page=2","api_key":"sk-live-1","nested":{"Authorization":"Bearer x","depth":2}})";
      show(cardPart(
               "library_query", AiToolPhase::success,
               {{"media_id", "m1"}, {"title", "Film A"}, {"next_offset", 1}}, arguments,
               R"({"call_id":"c1","status":"success","data":{"media_id":"m1","title":"Film A"}})"),
           {}, brightness, locale);
      expand();
      EXPECT_EQ(card_->disclosure()->titleView()->text(), chinese ? "查詢媒體庫" : "Query library");
      EXPECT_EQ(label("ai-tool-input-caption"), chinese ? "輸入" : "INPUT");
      EXPECT_EQ(label("ai-tool-input-value-0"),
                "https://••••••@h.example/films?token=••••••&page=2");
      EXPECT_EQ(label("ai-tool-input-value-1"), "••••••");
      EXPECT_EQ(w<AppButton>("ai-tool-play-0")->text(), chinese ? "播放" : "Play");
      EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-tool-card-expanded-" + suffix));
      // Every text of the card reads against what it is drawn on, as WCAG asks of text.
      EXPECT_EQ(cardFaint(), QStringList()) << suffix.toStdString();

      AiToolCardInputs inputs;
      inputs.coordinator = &c;
      show(waitingPart(c), inputs, brightness, locale);
      // The tool has no label in either language, so its readable name "Delete all" stays in
      // English inside the translated sentence.
      EXPECT_EQ(card_->disclosure()->titleView()->text(),
                chinese ? "允許執行 Delete all？" : "Allow Delete all?");
      EXPECT_EQ(w<AppButton>("ai-tool-approve")->text(), chinese ? "同意執行" : "Approve");
      EXPECT_TRUE(w<AppButton>("ai-tool-approve")->isEnabled());
      EXPECT_EQ(label("ai-tool-confirm-title"), chinese ? "確認這項變更" : "Confirm this change");
      EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-tool-card-waiting-" + suffix));
      EXPECT_EQ(cardFaint(), QStringList()) << suffix.toStdString();

      // A save asks in the user's words what goes where, not with the model's description.
      AiChatPart saving = waitingPart(c);
      // Filling in the destination alone switches the card to the wording for a save. The tool's
      // description and the described detail must then disappear, although this is still the
      // question of delete_all.
      saving.confirmation->save =
          SaveDestination{QStringLiteral("Show.S01E02 [clip 00m00s-00m10s].mp4"),
                          QStringLiteral("Cinderlux"), QStringLiteral("Living room NAS")};
      show(saving, inputs, brightness, locale);
      EXPECT_EQ(label("ai-tool-confirm-save"),
                chinese ? "將「Show.S01E02 [clip 00m00s-00m10s].mp4」儲存到「Living room NAS」的"
                          "「Cinderlux」資料夾？"
                        : "Save “Show.S01E02 [clip 00m00s-00m10s].mp4” to the folder “Cinderlux” "
                          "in “Living room NAS”?");
      EXPECT_EQ(w("ai-tool-confirm-description"), nullptr);
      EXPECT_EQ(w("ai-tool-confirm-detail"), nullptr);
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-tool-card-save-" + suffix));
      EXPECT_EQ(cardFaint(), QStringList()) << suffix.toStdString();

      // Starts again from the pending question, so the save destination set above does not carry
      // over into the upload card.
      AiChatPart uploading = waitingPart(c);
      // With no time range the question says that all of the film is meant, in contrast to the
      // range shown in the upload test.
      uploading.confirmation->upload =
          UploadQuestion{QStringLiteral("Office Whisper"), QStringLiteral("asr.example"),
                         QStringLiteral("Film A.mkv"), std::nullopt, true};
      show(uploading, inputs, brightness, locale);
      EXPECT_EQ(label("ai-tool-confirm-upload"),
                chinese ? "將「Film A.mkv」（全部）的音訊上傳到「Office "
                          "Whisper」（asr.example）進行語音辨識？"
                        : "Upload the audio of “Film A.mkv” (all of it) to “Office Whisper” "
                          "(asr.example) for speech recognition?");
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-tool-card-upload-" + suffix));
      EXPECT_EQ(cardFaint(), QStringList()) << suffix.toStdString();

      // A call whose task failed: the failure mark and why, readable in both themes.
      show(cardPart("media_generate_subtitles", AiToolPhase::success,
                    {{"task_id", "t1"},
                     {"status", "failed"},
                     {"stage", "extracting_audio"},
                     {"error", "upload_not_authorized"}}),
           {}, brightness, locale);
      expand();
      EXPECT_EQ(w<IconView>("ai-tool-mark")->icon(), AppIcon::CircleX);
      EXPECT_EQ(label("ai-tool-task-error"), "upload_not_authorized");
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-tool-card-failed-" + suffix));
      EXPECT_EQ(cardFaint(), QStringList()) << suffix.toStdString();
    }
  }
  // Nobody answers the open question, so the turn has to be stopped first; without this the run
  // below would wait for an answer that never comes.
  c.stop();
  test::run(std::move(sending));
}

}  // namespace
}  // namespace cdl::assistant
