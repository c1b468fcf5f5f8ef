/*
 * Checks the label functions against one table, in which each row holds a language, a call and the
 * exact text expected. The calls are stored as functions and run later, after the loop has
 * switched the language, so a single table can cover English and both Chinese scripts. Calls that
 * take a context pass null, which leaves the choice of language to the process-wide setting.
 */
#include "features/assistant/chat/ai_tool_labels.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/ui_host.h"

namespace cdl::assistant {
namespace {

using std::chrono::milliseconds;

// The expected texts are complete, so a changed translation or separator fails here just as a
// changed rule does. Neighbouring values pin the limits: 89,000 and 90,000 ms mark where rounding
// moves from one minute to two, and 59,900 and 60,000 ms where the elapsed counter starts to show
// minutes.
TEST(AiToolLabels, OneTableOfTheirTexts) {
  // Stands for a call without a tool name. It is a different input from the empty name, although
  // tool answers both with an empty text.
  const std::optional<QString> none;
  struct Case {
    // Passed unchanged to ScopedLocale and printed when the row fails.
    const char* locale;
    // Holds the call back until the row's language is set. A finished text stored here would have
    // been made while the table was built, before any switch of language.
    std::function<QString()> make;
    // QString reads a narrow literal as UTF-8, so the Chinese texts compare by character and
    // depend on this source staying in UTF-8.
    QString expected;
  };
  // An empty literal gives a name that is present but empty, so only none covers the absent case.
  const auto name = [](const char* n) { return std::optional<QString>(QString::fromUtf8(n)); };
  // parse throws on malformed JSON, so a typing error in a row fails the test instead of passing
  // for an empty map.
  const auto map = [](const char* json) { return OrderedJson::parse(json); };
  // The lambdas capture none, name and map by reference. Those are declared earlier in the same
  // scope and therefore outlive the table.
  const Case cases[] = {
      // Titles: the table, shared rows, the readable fallback.
      {"en", [&] { return AiToolLabels::tool(nullptr, name("library_query")); }, "Query library"},
      {"zh_Hant", [&] { return AiToolLabels::tool(nullptr, name("playback_stop")); }, "停止播放"},
      {"zh_Hans", [&] { return AiToolLabels::tool(nullptr, name("playback_stop")); }, "停止播放"},
      {"zh_Hant", [&] { return AiToolLabels::tool(nullptr, name("library_query")); }, "查詢媒體庫"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("media_skip_segments")); },
       "Detect intros and outros"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("task_cancel")); },
       "Cancel processing task"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("Library_query")); }, "Library query"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("mcp_abc123_list_files")); },
       "Mcp abc123 list files"},
      {"zh_Hant", [&] { return AiToolLabels::tool(nullptr, name("mcp_abc123_list_files")); },
       "Mcp abc123 list files"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("mcp_orrent")); }, "Mcp orrent"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("mcp_orrent_add_magnet")); },
       "Mcp Torrent add magnet"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("connection_probe")); },
       "Connection probe"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("lookup")); }, "Lookup"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("_lookup")); }, "lookup"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("a__b")); }, "A  b"},
      {"en", [&] { return AiToolLabels::tool(nullptr, name("")); }, ""},
      {"en", [&] { return AiToolLabels::tool(nullptr, none); }, ""},
      // Activity lines.
      {"en", [&] { return AiToolLabels::activity(nullptr, "thinking", name("web_fetch")); },
       "Preparing: Read web page"},
      {"en", [&] { return AiToolLabels::activity(nullptr, "thinking", none); }, "Thinking"},
      {"en", [&] { return AiToolLabels::activity(nullptr, "answering", none); }, "Replying"},
      {"en", [&] { return AiToolLabels::activity(nullptr, "tool", none); }, "Running: "},
      {"zh_Hans", [&] { return AiToolLabels::activity(nullptr, "tool", name("web_fetch")); },
       "正在执行：读取网页"},
      {"zh_Hant", [&] { return AiToolLabels::activity(nullptr, "confirm", name("web_fetch")); },
       "等待你確認：讀取網頁"},
      {"en", [&] { return AiToolLabels::activity(nullptr, "dreaming", name("web_fetch")); },
       "Running"},
      {"zh_Hant", [&] { return AiToolLabels::activity(nullptr, "dreaming", none); }, "執行中"},
      {"en", [&] { return AiToolLabels::step(nullptr, 3); }, "step 3"},
      {"zh_Hant", [&] { return AiToolLabels::step(nullptr, 3); }, "第 3 步"},
      // Card step texts.
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::preparing, "Seek"); },
       "Preparing Seek..."},
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::running, "Seek"); },
       "Executing Seek..."},
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::waiting, "Seek"); },
       "Allow Seek?"},
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::success, "Seek"); }, "Seek"},
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::failed, "Seek"); },
       "Seek failed"},
      {"en", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::cancelled, "Seek"); },
       "Cancelled Seek"},
      {"zh_Hans", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::running, "跳转"); },
       "正在执行 跳转…"},
      {"zh_Hant", [&] { return AiToolLabels::toolStep(nullptr, AiToolPhase::waiting, "跳轉"); },
       "允許執行 跳轉？"},
      // Progress lines.
      {"en",
       [&] {
         // Status and stage are the same word, so it appears once, and 0.456 is rounded up to 46%.
         return AiToolLabels::progress(
             nullptr, map(R"({"status":"running","stage":"running","progress":0.456})"));
       },
       "running · 46%"},
      {"zh_Hant",
       [&] {
         // The words differ here, so both labels appear, status before stage.
         return AiToolLabels::progress(nullptr,
                                       map(R"({"status":"running","stage":"transcribing"})"));
       },
       "處理中 · 辨識"},
      {"en",
       [&] { return AiToolLabels::progress(nullptr, map(R"({"status":"thawing","progress":1})")); },
       "thawing · 100%"},
      {"en",
       [&] {
         // 65,000 ms is 65 seconds, below an hour, while 3,723,000 ms is above it, so the two
         // sides take different clock forms.
         return AiToolLabels::progress(nullptr,
                                       map(R"({"processed_ms":65000,"total_ms":3723000})"));
       },
       "01:05 / 1:02:03"},
      {"en", [&] { return AiToolLabels::progress(nullptr, map(R"({"processed_ms":65000})")); }, ""},
      {"en", [&] { return AiToolLabels::progress(nullptr, map(R"({"progress":0.005})")); }, "1%"},
      {"en", [&] { return AiToolLabels::progress(nullptr, map(R"({"progress":"half"})")); }, ""},
      {"en", [&] { return AiToolLabels::progress(nullptr, OrderedJson::object()); }, ""},
      // Elapsed counter.
      {"en", [&] { return AiToolLabels::elapsed(milliseconds(59'900)); }, "59s"},
      {"en", [&] { return AiToolLabels::elapsed(milliseconds(60'000)); }, "1m00s"},
      {"en", [&] { return AiToolLabels::elapsed(milliseconds(125'000)); }, "2m05s"},
      {"zh_Hant", [&] { return AiToolLabels::elapsed(milliseconds(4'500'000)); }, "75m00s"},
      // Reasoning headers.
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(5000), true); },
       "Thinking..."},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, std::nullopt, false); }, "Thought"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(900), false); },
       "Thought for less than a second"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(1000), false); },
       "Thought for 1 seconds"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(60'000), false); },
       "Thought for a minute"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(89'000), false); },
       "Thought for a minute"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(90'000), false); },
       "Thought for 2 minutes"},
      {"en", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(150'000), false); },
       "Thought for 3 minutes"},
      {"zh_Hant", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(60'000), false); },
       "思考了 1 分鐘"},
      {"zh_Hans", [&] { return AiToolLabels::reasoning(nullptr, milliseconds(900), false); },
       "思考了不到 1 秒"},
      // Captions and the show-all link.
      {"en", [&] { return AiToolLabels::toolInput(nullptr); }, "INPUT"},
      {"zh_Hant", [&] { return AiToolLabels::toolOutput(nullptr); }, "輸出"},
      {"en", [&] { return AiToolLabels::showAll(nullptr, 10001); }, "Show all (10001 characters)"},
      {"zh_Hans", [&] { return AiToolLabels::showAll(nullptr, 10001); },
       "显示全部（10001 个字符）"},
  };
  // EXPECT_EQ does not end the test on a mismatch, so one run reports each row that differs.
  for (const Case& c : cases) {
    // Must exist before make is called, and lives for one pass of the loop, so each row sets its
    // own language.
    test::ScopedLocale language(c.locale);
    // All rows share this line, so the locale and the expected text are added to tell which one
    // failed.
    EXPECT_EQ(c.make(), c.expected) << c.locale << ": " << c.expected.toStdString();
  }
}

}  // namespace
}  // namespace cdl::assistant
