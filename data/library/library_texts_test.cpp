#include "data/library/library_texts.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "core/async/worker.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/source_texts.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

QStringList textsOnTheWorker(Worker& worker) {
  auto read = []() {
    return QStringList{libraryText(LibraryText::scanRunning),
                       sourceText(SourceText::LocalFolderLabel),
                       sources::fileText(sources::FileText::ChooseFolder)};
  };
  return test::run(worker.call(read));
}

// The language is process-wide: a worker that already ran in English reads the new one at once.
TEST(TextLanguage, WorkersReadTheLanguageSetOnAnotherThread) {
  Worker worker(QStringLiteral("texts"));
  EXPECT_EQ(textsOnTheWorker(worker),
            (QStringList{"A scan is already running", "Local folder", "Please choose a folder."}));
  {
    test::ScopedTextLanguage hant(TextLanguage::TraditionalChinese);
    EXPECT_EQ(textsOnTheWorker(worker),
              (QStringList{"掃描已在進行中", "本機資料夾", "請選擇資料夾。"}));
    // An explicit language still wins over the current one.
    EXPECT_EQ(sourceText(SourceText::LocalFolderLabel, QStringLiteral("zh-Hans")), "本地文件夹");
  }
  EXPECT_EQ(textsOnTheWorker(worker).value(0), "A scan is already running");
  worker.shutdown();
}

}  // namespace
}  // namespace cdl
