// The chat's message and activity views as a person meets them: real widgets in a themed window,
// links clicked where they are drawn, the dialog answered by its buttons.
#include "features/assistant/chat/ai_message_views.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextLayout>
#include <QTextList>
#include <QVBoxLayout>

#include "tests/support/shown_contrast.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/tokens/app_motion.h"

namespace cdl::assistant {
namespace {

class ChatViewsTest : public ::testing::Test {
 protected:
  void TearDown() override { host_.reset(); }
  // A page of the window holding the given views one under the other.
  QWidget* show(const QList<QWidget*>& views, Brightness brightness = Brightness::Light,
                const QString& locale = QStringLiteral("en"), int width = 640) {
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(width, 700);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("chat-views-page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    for (QWidget* view : views) column->addWidget(view);
    column->addStretch(1);
    host_->showPage(page);
    return page;
  }
  // Clicks the middle of the link whose target is href, where the view draws it.
  void clickLink(AiMessageTextView* view, const QString& href) {
    QTextDocument* doc = view->document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().anchorHref() != href) continue;
        QTextCursor cursor(doc);
        cursor.setPosition(fragment.position() + fragment.length() / 2);
        const QPoint at = view->cursorRect(cursor).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QApplication::processEvents();
        return;
      }
    }
    ADD_FAILURE() << "no link to " << href.toStdString();
  }
  QWidget* dialog() { return host_->findChild<QWidget*>(QStringLiteral("settings-form-dialog")); }

  std::unique_ptr<test::UiHost> host_;
};

TEST(AiFailureMessage, EveryCodeHasItsText) {
  struct Case {
    const char* code;
    const char* locale;
    const char* text;
  };
  const Case cases[] = {
      {"configurationRequired", "en",
       "Set the API domain, model name and key in model settings first."},
      {"cancelled", "en", "Generation stopped. Completed actions are retained."},
      {"cancelled", "zh_Hant", "已停止生成，已完成操作會保留。"},
      {"interrupted", "en", "Interrupted on shutdown; actions will not be replayed."},
      {"authenticationFailed", "en",
       "Authentication failed. Check that the API key and API base URL belong to the same "
       "provider."},
      {"rateLimited", "zh_Hans", "已达到供应商限流，请稍后重试。"},
      {"protocolMismatch", "en",
       "The endpoint or model does not support this request. Check connection tests."},
      {"textToolCall", "en",
       "The model returned tool calls as text instead of executing them, even after retrying. "
       "Check "
       "that the model and endpoint support tool calling."},
      {"turnTimeout", "en", "The request timed out. Completed actions are retained."},
      {"requestTimeout", "en", "The request timed out. Completed actions are retained."},
      {"requestBudget", "en", "Turn limit reached. Completed results are retained."},
      {"toolBudget", "en", "Turn limit reached. Completed results are retained."},
      {"tokenBudget", "en", "Turn limit reached. Completed results are retained."},
      {"outputLimit", "en", "Turn limit reached. Completed results are retained."},
      {"contextBudget", "zh_Hant", "已達到本回合上限，已完成結果會保留。"},
      {"inputTooLong", "en",
       "Model request failed. Check credentials, endpoint and model support."},
      {"permissionDenied", "en",
       "Model request failed. Check credentials, endpoint and model support."},
      {"Cancelled", "en", "Model request failed. Check credentials, endpoint and model support."},
      {"", "zh_Hant", "模型請求失敗，請檢查憑據、端點及模型支援情況。"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(aiFailureMessage(QString::fromUtf8(c.code), QString::fromUtf8(c.locale)),
              QString::fromUtf8(c.text))
        << c.code << " " << c.locale;
}

// Each block's text and the formats that shape it, one line per block.
QStringList chatBlocks(QTextDocument* doc) {
  QStringList out;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat f = block.blockFormat();
    QString line = QStringLiteral("%1|h%2|q%3|c%4|m%5,%6,%7")
                       .arg(block.text())
                       .arg(f.headingLevel())
                       .arg(f.intProperty(QTextFormat::BlockQuoteLevel))
                       .arg(f.hasProperty(QTextFormat::BlockCodeFence))
                       .arg(f.topMargin())
                       .arg(f.bottomMargin())
                       .arg(f.leftMargin());
    if (const QTextList* list = block.textList())
      line += QStringLiteral("|l%1,%2,%3")
                  .arg(int(list->format().style()))
                  .arg(list->format().indent())
                  .arg(list->itemNumber(block));
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat c = it.fragment().charFormat();
      line += QStringLiteral("|%1:%2%3%4%5")
                  .arg(it.fragment().length())
                  .arg(c.fontWeight())
                  .arg(c.fontItalic() ? "i" : "")
                  .arg(c.fontFixedPitch() ? "m" : "")
                  .arg(c.anchorHref());
    }
    out << line;
  }
  return out;
}

TEST(AiMarkdownChunks, AChunkStartsAtTheMarginAfterABlankLineOutsideFencesAndLists) {
  struct Case {
    const char* text;
    int open;
  };
  const Case cases[] = {
      {"one\n\ntwo\n", 5},
      {"one\n\ntwo", 0},  // the last line may still grow
      {"- a\n\n- b\n", 0},
      {"1. a\n\n2) b\n", 0},
      {"- a\n\n  more of a\n", 0},
      {"```\nx\n\ny\n```\n\nafter\n", 14},
      {"para\n\n[x]: https://h/\n\nnext\n", 0},  // a definition reaches back
      {"# H\n\n| a | b |\n|---|---|\n\nend\n", 26},
      {"a\n\n---\n\nb\n", 0},  // a rule stays with what is around it
      {"a\n\n---\n\nb\n\nc\n", 11},
  };
  for (const Case& c : cases)
    EXPECT_EQ(aiMarkdownOpenChunk(QString::fromUtf8(c.text)), c.open) << c.text;
}

TEST_F(ChatViewsTest, AStreamedAnswerLaysOutFinishedBlocksOnceAndEndsAsIfParsedWhole) {
  QString full;
  for (int n = 1; n <= 6; ++n)
    full += QStringLiteral(
                "## Pick %1\n\nA **bold** and *slow* story with `35 mm` film, see "
                "[notes](https://example.com/%1).\nA second line.\n\n- Runtime: two hours\n- "
                "Audio: **5.1**\n  - nested\n\n1. First\n2. Second\n\n> Quoted\n> on.\n\n```sh\n"
                "echo %1\n\necho done\n```\n\n---\n\n")
                .arg(n);
  auto* message = new AiTextMessage(QString(), false, true);
  show({message});
  AiMessageTextView* view = message->textView();
  QTextLayout* firstLayout = nullptr;
  for (qsizetype at = 37; at < full.size(); at += 37) {
    message->setMessage(full.left(at), true);
    if (at > 400 && !firstLayout) firstLayout = view->document()->begin().layout();
    // The heading at the top was laid out once: its block is not made again by later text.
    if (firstLayout) {
      ASSERT_EQ(view->document()->begin().layout(), firstLayout) << at;
    }
  }
  message->setMessage(full, false);
  // The same text and formats as the whole answer parsed at once.
  QTextDocument whole;
  whole.setDefaultFont(view->document()->defaultFont());
  whole.setMarkdown(aiPreparedMarkdown(full),
                    QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                    QTextDocument::MarkdownNoHTML));
  AiMessageTextView fresh(AiMessageTextView::Mode::markdown, 1.55);
  fresh.setContent(full);
  EXPECT_EQ(view->document()->toPlainText(), whole.toPlainText());
  EXPECT_EQ(chatBlocks(view->document()), chatBlocks(fresh.document()));
  const QStringList shown = chatBlocks(view->document()), parsed = chatBlocks(&whole);
  ASSERT_EQ(shown.size(), parsed.size());
  for (int i = 0; i < shown.size(); ++i) {
    // The view's own styling (code margins, colours) aside, each block reads as parsed whole.
    const QString block = view->document()->findBlockByNumber(i).text();
    EXPECT_EQ(shown[i].section('|', 0, 3), parsed[i].section('|', 0, 3)) << i;
    if (parsed[i].section('|', 1, 1) == QStringLiteral("h0")) {  // headings take the theme's font
      EXPECT_EQ(shown[i].section('|', 5), parsed[i].section('|', 5)) << block.toStdString();
    }
  }
}

TEST_F(ChatViewsTest, WebLinksOpenAfterConfirmationOthersOnlyWarn) {
  test::ScopedLocale english("en");
  QList<QUrl> opened;
  auto* message = new AiTextMessage(
      "[web](HTTPS://h/x) [inside](https://u:p@h/x) [mail](mailto:a@b.c) [near](docs/a.md) "
      "[bare](https:///nohost) [plain](http://h2/y)",
      false, false, [&](const QUrl& url) { opened << url; });
  show({message});
  AiMessageTextView* view = message->textView();

  clickLink(view, "HTTPS://h/x");
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }, 5000));
  EXPECT_TRUE(dialog()->findChildren<QLabel*>().size() > 0);
  EXPECT_NE(host_->findChild<QWidget*>("ai-link-host"), nullptr);
  EXPECT_EQ(host_->findChild<QLabel*>("ai-link-host")->text(), "h");
  test::click(host_->findChild<QWidget*>("ai-link-open"));
  ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 1; }, 5000));
  EXPECT_EQ(opened[0].host(), "h");
  EXPECT_EQ(opened[0].scheme().toLower(), "https");
  EXPECT_TRUE(host_->toast().isEmpty());

  // Cancel leaves the address unopened.
  clickLink(view, "http://h2/y");
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }, 5000));
  test::click(host_->findChild<QWidget*>("ai-link-cancel"));
  ASSERT_TRUE(test::waitUntil([&] { return dialog() == nullptr; }, 5000));
  QApplication::processEvents();
  EXPECT_EQ(opened.size(), 1);

  for (const char* href : {"https://u:p@h/x", "mailto:a@b.c", "docs/a.md", "https:///nohost"}) {
    host_->toaster()->show(QString(), FeedbackKind::Info);
    clickLink(view, href);
    EXPECT_EQ(host_->toast(), "This link cannot be opened") << href;
    EXPECT_EQ(dialog(), nullptr) << href;
  }
  EXPECT_EQ(opened.size(), 1);
}

TEST_F(ChatViewsTest, ImagesShowTheirPlaceholderAndNothingIsLoaded) {
  test::ScopedLocale english("en");
  // A real picture on disk: a renderer that loads local files would show it.
  QTemporaryDir dir = test::makeTempDir();
  const QString picture = dir.filePath("pic.png");
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(picture));
  const QString source =
      QStringLiteral("Look: ![a poster](%1) and ![](https://h/i.png)\n\n`![](kept)`")
          .arg(QUrl::fromLocalFile(picture).toString());
  auto* message = new AiTextMessage(source, false, false);
  show({message});
  QTextDocument* doc = message->textView()->document();
  const QString shown = doc->toPlainText();
  EXPECT_TRUE(shown.contains("Remote image not loaded · a poster")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("i.png"));
  EXPECT_EQ(shown.count("Remote image not loaded"), 2) << shown.toStdString();
  // The image without alt text shows the placeholder alone.
  EXPECT_TRUE(shown.contains("and Remote image not loaded\n")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("![](kept)")) << shown.toStdString();
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
  EXPECT_FALSE(doc->resource(QTextDocument::ImageResource, QUrl::fromLocalFile(picture)).isValid());
  EXPECT_FALSE(message->textView()
                   ->loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(picture))
                   .isValid());
}

TEST_F(ChatViewsTest, AssistantMarkdownKeepsLineBreaksAndCopiesItsSource) {
  test::ScopedLocale english("en");
  const QString source = "**Bold** line one\nline two\n\n- item\n\n```\ncode\nmore\n```";
  auto* message = new AiTextMessage(source, false, true);
  show({message});
  EXPECT_NE(host_->findChild<QWidget*>("ai-message-replying"), nullptr);
  EXPECT_EQ(message->copyButton(), nullptr);
  const QString shown = message->textView()->document()->toPlainText();
  // The single newline stays a break: the two lines are not joined by a blank.
  EXPECT_FALSE(shown.contains("line one line two")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("line one")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("code\nmore")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("code  ")) << shown.toStdString();
  message->setMessage(source, false);
  QApplication::processEvents();
  EXPECT_EQ(host_->findChild<QWidget*>("ai-message-replying"), nullptr);
  ASSERT_NE(message->copyButton(), nullptr);
  EXPECT_EQ(message->copyButton()->accessibleName(), "Copy");
  test::click(message->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), source);
  EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
      << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
}

TEST_F(ChatViewsTest, TypingDotsShowASecondAfterTheLastPulseAndNeverWhileConfirming) {
  test::ScopedLocale english("en");
  AiActivityPulse pulse;
  const QDateTime since = QDateTime::currentDateTime();
  auto* running = new AiActivityRow({"t1", since, "tool", QStringLiteral("web_fetch"), 2, &pulse});
  auto* waiting =
      new AiActivityRow({"t2", since, "confirm", QStringLiteral("web_fetch"), 0, &pulse});
  show({running, waiting});
  EXPECT_EQ(running->activityText(), "Running: Read web page");
  EXPECT_EQ(running->stepText(), "step 2");
  EXPECT_EQ(running->accessibleName(), "Running: Read web page");
  EXPECT_EQ(waiting->activityText(), "Waiting for you: Read web page");
  EXPECT_EQ(waiting->stepText(), "");  // step 0 shows no step text
  for (int round = 0; round < 2; ++round) {
    QElapsedTimer clock;
    pulse.raise();
    clock.start();
    EXPECT_FALSE(running->dotsShown());
    EXPECT_FALSE(running->dots()->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return running->dotsShown(); }, 5000));
    EXPECT_GE(clock.elapsed(), 990);
    EXPECT_TRUE(running->dots()->isVisible());
    EXPECT_FALSE(waiting->dotsShown());
    EXPECT_FALSE(waiting->dots()->isVisible());
  }
  // A pulse hides them at once; the text does not move.
  const QPoint textAt = running->findChild<QWidget*>("ai-activity-text")->pos();
  pulse.raise();
  EXPECT_FALSE(running->dots()->isVisible());
  QApplication::processEvents();
  EXPECT_EQ(running->findChild<QWidget*>("ai-activity-text")->pos(), textAt);
}

TEST_F(ChatViewsTest, ABlankReasoningHasNoBodyNoChevronAndNoTap) {
  test::ScopedLocale english("en");
  auto* blank = new AiReasoningBlock(" \n\t ", false, std::chrono::milliseconds(3000));
  auto* full =
      new AiReasoningBlock("  Weighing the options.  ", false, std::chrono::milliseconds(3000));
  show({blank, full});
  EXPECT_EQ(blank->disclosure()->titleView()->text(), "Thought for 3 seconds");
  EXPECT_FALSE(blank->disclosure()->hasBody());
  EXPECT_EQ(blank->disclosure()->chevron(), nullptr);
  EXPECT_FALSE(blank->disclosure()->header()->tappable());
  test::click(blank->disclosure()->header());
  EXPECT_FALSE(blank->disclosure()->expanded());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(blank->disclosure()->header())->role(),
            QAccessible::Client);

  ASSERT_NE(full->disclosure()->chevron(), nullptr);
  QAccessibleInterface* header =
      QAccessible::queryAccessibleInterface(full->disclosure()->header());
  EXPECT_EQ(header->role(), QAccessible::Button);
  EXPECT_TRUE(header->state().collapsed);
  EXPECT_EQ(full->disclosure()->body(), nullptr);  // not built while collapsed
  test::click(full->disclosure()->header());
  ASSERT_TRUE(test::waitUntil([&] { return full->disclosure()->progress() >= 1.0; }, 5000));
  EXPECT_TRUE(header->state().expanded);
  auto* text = full->findChild<AiMessageTextView*>("ai-reasoning-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->document()->toPlainText(), "Weighing the options.");
  test::click(full->disclosure()->header());
  ASSERT_TRUE(test::waitUntil([&] { return full->disclosure()->body() == nullptr; }, 5000));
}

TEST_F(ChatViewsTest, WithAnimationsOffTheDisclosureJumpsAndTheSpinnerIsStill) {
  test::ScopedLocale english("en");
  test::AnimationsOff off;
  auto* thinking = new AiReasoningBlock("Step one", true, std::nullopt);
  auto* dots = new AiTypingDots;
  show({thinking, dots});
  EXPECT_EQ(thinking->disclosure()->titleView()->text(), "Thinking...");
  auto* spinner = thinking->findChild<AiSpinner*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isStatic());
  EXPECT_FALSE(thinking->disclosure()->titleView()->shimmering());
  EXPECT_FALSE(dots->ticking());
  EXPECT_EQ(dots->highlighted(), 0);
  test::click(thinking->disclosure()->header());
  EXPECT_EQ(thinking->disclosure()->progress(), 1.0);  // at once, without an event loop turn
  EXPECT_NE(thinking->disclosure()->body(), nullptr);
  test::click(thinking->disclosure()->header());
  EXPECT_EQ(thinking->disclosure()->progress(), 0.0);
  EXPECT_EQ(thinking->disclosure()->body(), nullptr);

  // Once finished the spinner goes and the header tells how long it took.
  thinking->setReasoning("Step one", false, std::chrono::milliseconds(90'000));
  QApplication::processEvents();
  EXPECT_EQ(thinking->findChild<AiSpinner*>(), nullptr);
  EXPECT_EQ(thinking->disclosure()->titleView()->text(), "Thought for 2 minutes");
}

TEST_F(ChatViewsTest, WithAnimationsOnTheyMove) {
  test::ScopedLocale english("en");
  AppMotion::setAnimationsDisabled(false);
  auto* thinking = new AiReasoningBlock("Step one", true, std::nullopt);
  auto* dots = new AiTypingDots;
  show({thinking, dots});
  auto* spinner = thinking->findChild<AiSpinner*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_FALSE(spinner->isStatic());
  EXPECT_TRUE(thinking->disclosure()->titleView()->shimmering());
  ASSERT_TRUE(test::waitUntil([&] { return dots->highlighted() == 1; }, 5000));
  test::click(thinking->disclosure()->header());
  EXPECT_LT(thinking->disclosure()->progress(), 1.0);
  ASSERT_TRUE(test::waitUntil([&] { return thinking->disclosure()->progress() >= 1.0; }, 5000));
}

TEST_F(ChatViewsTest, AnErrorOffersRetryOnlyWithACallback) {
  test::ScopedLocale english("en");
  int retried = 0;
  auto* retryable = new AiErrorAlert("rateLimited", [&] { ++retried; });
  auto* final = new AiErrorAlert("cancelled");
  show({retryable, final});
  auto* retry = retryable->findChild<AppButton*>("ai-error-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_EQ(retryable->findChild<AppAlert*>()->titleView()->text(),
            "Provider rate limit reached. Try again later.");
  test::click(retry);
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(final->findChild<AppButton*>("ai-error-retry"), nullptr);
}

TEST_F(ChatViewsTest, ScreenshotsOfAStreamedAnswerAndAnErrorInBothLanguagesAndThemes) {
  test::AnimationsOff off;  // still pictures
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(locale);
      const bool chinese = QLatin1String(locale) == QLatin1String("zh_Hant");
      const QString suffix = QStringLiteral("%1-%2").arg(
          QLatin1String(locale), brightness == Brightness::Light ? "light" : "dark");
      AiActivityPulse pulse;
      auto* question =
          new AiTextMessage(chinese ? "幫我找 Film A" : "Find Film A for me", true, false);
      auto* reasoning =
          new AiReasoningBlock(chinese ? "使用者想找一部電影，先查詢媒體庫。"
                                       : "The user wants a film; query the library first.",
                               false, std::chrono::milliseconds(4000));
      auto* answer =
          new AiTextMessage(chinese ? "找到了 **Film A**：\n\n- 2019 年\n- 1 小時 52 分\n\n> "
                                      "只讀取了媒體庫。\n\n`library_query` 已完成。"
                                    : "I found **Film A**:\n\n- released 2019\n- runs 1 h 52 "
                                      "min\n\n> Only the library was read.\n\n`library_query` "
                                      "is done.",
                            false, true);
      auto* activity = new AiActivityRow(
          {"t", QDateTime::currentDateTime().addSecs(-65), "answering", std::nullopt, 2, &pulse});
      auto* error = new AiErrorAlert("requestTimeout", [] {});
      show({question, reasoning, answer, activity, error}, brightness, locale);
      test::click(reasoning->disclosure()->header());
      ASSERT_NE(reasoning->findChild<AiMessageTextView*>("ai-reasoning-text"), nullptr);
      EXPECT_EQ(reasoning->disclosure()->titleView()->text(),
                chinese ? "思考了 4 秒" : "Thought for 4 seconds");
      EXPECT_EQ(answer->findChild<AppText*>("ai-message-replying")->text(),
                chinese ? "正在回覆…" : "Replying…");
      EXPECT_EQ(activity->activityText(), chinese ? "正在回覆" : "Replying");
      EXPECT_EQ(error->findChild<AppButton*>("ai-error-retry")->text(), chinese ? "重試" : "Retry");
      EXPECT_EQ(error->findChild<AppAlert*>()->titleView()->text(),
                chinese ? "請求逾時，已完成操作會保留。"
                        : "The request timed out. Completed actions are retained.");
      // The bubble takes no more than 80 % of the row, at the trailing edge.
      auto* bubble = question->findChild<QWidget*>("ai-user-bubble");
      EXPECT_LE(bubble->width(), int(question->width() * 0.8) + 1);
      EXPECT_EQ(bubble->geometry().right(), question->rect().right());
      EXPECT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      EXPECT_TRUE(test::screenshot(host_.get(), "ai-chat-views-" + suffix));
    }
  }
}

// The shot's pixels of a rectangle given in the window's coordinates: the most common colour (what
// the rectangle is drawn on) and the one that stands out most from it (what is drawn).
struct ChatInk {
  QColor background, ink;
  double contrast = 0;
};
ChatInk chatInkIn(const QImage& shot, const QRect& area) {
  QHash<QRgb, int> counts;
  const QRect clipped = area & shot.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y)
    for (int x = clipped.left(); x <= clipped.right(); ++x) ++counts[shot.pixel(x, y)];
  ChatInk out;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) {
      most = it.value();
      out.background = QColor(it.key());
    }
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    const double c = test::contrastRatio(QColor(it.key()), out.background);
    if (c > out.contrast) {
      out.contrast = c;
      out.ink = QColor(it.key());
    }
  }
  return out;
}

TEST_F(ChatViewsTest, ScreenshotsOfAMarkdownAnswerWithLinksALongCodeLineAndATable) {
  test::AnimationsOff off;  // still pictures
  const QString longLine =
      QStringLiteral(
          "ffmpeg -i input.mkv -map 0 -c:v libx265 -crf 20 -preset slow -c:a copy "
          "-c:s copy -metadata title=\"Film A\" output-with-a-long-name.mkv") +
      QStringLiteral(" --end-of-line-marker");
  test::forEachLook([&](const QString& locale, Brightness brightness, bool chinese,
                        const QString& suffix) {
    const QString markdown =
        QString(chinese ? "## 轉檔\n\n詳情見 [說明文件](https://example.com/guide) 與其他頁面。\n\n"
                        : "## Transcode\n\nSee [the guide](https://example.com/guide) for "
                          "more.\n\n") +
        QStringLiteral("```sh\n") + longLine + QStringLiteral("\n```\n\n") +
        QString(chinese ? "| 片名 | 年份 |\n|---|---|\n| Film A | 2019 |\n| Film B | 2021 |"
                        : "| Title | Year |\n|---|---|\n| Film A | 2019 |\n| Film B | 2021 |");
    auto* answer = new AiTextMessage(markdown, false, false);
    show({answer}, brightness, locale, 520);
    AiMessageTextView* view = answer->textView();
    const QImage shot = host_->grab().toImage();
    const AppTheme theme = AppTheme::build(brightness);
    const auto inWindow = [&](const QRect& r) {
      return QRect(view->viewport()->mapTo(host_.get(), r.topLeft()), r.size());
    };
    QTextDocument* doc = view->document();
    bool sawLink = false, sawCode = false;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.charFormat().isAnchor()) continue;
        sawLink = true;
        // Told apart from the words around it: underlined, in an ink of its own that reads.
        EXPECT_TRUE(fragment.charFormat().fontUnderline()) << suffix.toStdString();
        QTextCursor from(doc), to(doc);
        from.setPosition(fragment.position());
        to.setPosition(fragment.position() + fragment.length());
        const ChatInk link =
            chatInkIn(shot, inWindow(view->cursorRect(from).united(view->cursorRect(to))));
        EXPECT_GE(link.contrast, 4.5) << suffix.toStdString();
        EXPECT_GE(test::contrastRatio(link.ink, theme.colors.foreground), 1.3)
            << suffix.toStdString() << " link " << link.ink.name().toStdString();
      }
      if (!block.text().contains(QStringLiteral("--end-of-line-marker"))) continue;
      sawCode = true;
      // The last character of the long line is inside the view, on the code surface.
      QTextCursor end(doc);
      end.setPosition(block.position() + block.length() - 1);
      const QRect last = view->cursorRect(end);
      EXPECT_LE(last.right(), view->viewport()->width()) << suffix.toStdString();
      const QRectF box = doc->documentLayout()->blockBoundingRect(block);
      EXPECT_GT(box.height(), 2 * QFontMetrics(view->font()).height()) << "wrapped";
      // Rounded: the very corner of the surface shows the page, a little inside it the surface.
      const QPoint corner = inWindow(QRect(0, int(box.top()) - 5, 1, 1)).topLeft();
      const QColor inside = shot.pixelColor(corner + QPoint(12, 2));
      EXPECT_EQ(inside, theme.colors.muted) << suffix.toStdString();
      EXPECT_NE(shot.pixelColor(corner), theme.colors.muted) << suffix.toStdString();
    }
    EXPECT_TRUE(sawLink && sawCode);
    // Text and table read against the page.
    EXPECT_GE(test::shownContrast(shot, host_.get(), view), 4.5) << suffix.toStdString();
    // A screen reader says the words, not the marks, and reads the whole answer.
    const QString name = view->accessibleName();
    EXPECT_FALSE(name.contains(QLatin1Char('#')) || name.contains(QStringLiteral("](")) ||
                 name.contains(QStringLiteral("```")) || name.contains(QStringLiteral("|---")))
        << name.toStdString();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
    ASSERT_TRUE(accessible && accessible->textInterface());
    const QString read =
        accessible->textInterface()->text(0, accessible->textInterface()->characterCount());
    EXPECT_TRUE(read.contains(QStringLiteral("--end-of-line-marker"))) << read.toStdString();
    EXPECT_TRUE(test::screenshot(host_.get(), "ai-chat-markdown-" + suffix));
  });
}

}  // namespace
}  // namespace cdl::assistant
