/*
 * Checks that service texts follow the process-wide language, first across threads and then over a
 * table of texts and languages. test::ScopedTextLanguage switches the language for one block and
 * puts the former one back at its end. The first test counts on English being current when it
 * starts.
 */
#include "data/library/library_texts.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "core/async/worker.h"
#include "core/util/format_error.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/network_source_texts.h"
#include "data/sources/common/source_texts.h"
#include "data/sources/config/source_config.h"
#include "data/sources/config/source_credential_broker.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Looks up one text from each of three tables on the worker's own thread and blocks until the list
// is back.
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
    // Set on the test's thread only; nothing is sent to the worker, whose next lookup must still
    // come out in Traditional Chinese.
    test::ScopedTextLanguage hant(TextLanguage::TraditionalChinese);
    EXPECT_EQ(textsOnTheWorker(worker),
              (QStringList{"掃描已在進行中", "本機資料夾", "請選擇資料夾。"}));
    // An explicit language still wins over the current one.
    EXPECT_EQ(sourceText(SourceText::LocalFolderLabel, QStringLiteral("zh-Hans")), "本地文件夹");
  }
  // The block has ended, so English is back. value(0) gives an empty text for an empty list, which
  // fails the comparison instead of reading out of range.
  EXPECT_EQ(textsOnTheWorker(worker).value(0), "A scan is already running");
  worker.shutdown();
}

// Gives the message of the FormatError that validation throws, or an empty text when the config
// passes. Other exceptions go through to the test.
QString validationMessage(const SourceConfig& config) {
  try {
    config.validate();
  } catch (const FormatError& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

// Texts of the services as a Chinese session meets them: a credential label, a validation error
// built from two cells around a kind's name, and wordings quoted where the behaviour is defined.
TEST(TextLanguage, ServiceTextsReachAChineseSessionInItsScript) {
  // Filled in except for the user ID, so that validation gets as far as the message the 'invalid'
  // rows expect.
  SourceConfig jellyfin;
  jellyfin.id = QStringLiteral("j1");
  jellyfin.kind = SourceKind::jellyfin;
  jellyfin.name = QStringLiteral("Home");
  jellyfin.address = QStringLiteral("http://media.example:8096");
  const SourceCredentialStatus missing{SourceAuthorization::missing};
  struct Case {
    TextLanguage language;
    // A plain function pointer, so the lambdas below must capture nothing and must share this
    // signature, even those that use neither argument.
    QString (*read)(const SourceConfig&, const SourceCredentialStatus&);
    const char* expected;
  };
  using L = TextLanguage;
  auto label = [](const SourceConfig&, const SourceCredentialStatus& s) { return s.label(); };
  auto invalid = [](const SourceConfig& c, const SourceCredentialStatus&) {
    return validationMessage(c);
  };
  auto ftpRefused = [](const SourceConfig&, const SourceCredentialStatus&) {
    return sources::netText(sources::NetText::FtpRefused);
  };
  auto tooLarge = [](const SourceConfig&, const SourceCredentialStatus&) {
    return sources::fileText(sources::FileText::AttachmentTooLarge);
  };
  auto identity = [](const SourceConfig&, const SourceCredentialStatus&) {
    return libraryText(LibraryText::sourceIdentity);
  };
  const Case cases[] = {
      {L::English, label, "Credentials missing"},
      {L::SimplifiedChinese, label, "缺少凭据"},
      {L::TraditionalChinese, label, "缺少憑證"},
      {L::English, invalid, "Please enter the Jellyfin user ID."},
      {L::SimplifiedChinese, invalid, "请输入 Jellyfin 用户 ID。"},
      {L::TraditionalChinese, invalid, "請輸入 Jellyfin 使用者 ID。"},
      {L::SimplifiedChinese, ftpRefused, "FTP 服务器拒绝连接。"},
      {L::TraditionalChinese, ftpRefused, "FTP 伺服器拒絕連線。"},
      {L::SimplifiedChinese, tooLarge, "附件过大"},
      {L::TraditionalChinese, tooLarge, "附件過大"},
      {L::English, identity, "Source identity does not match"},
      {L::TraditionalChinese, identity, "來源標識不符"},
  };
  for (const Case& c : cases) {
    // Made anew in each round and alive during the read, because texts are looked up when asked
    // for. In the Traditional Chinese 'invalid' row, validate() throws while that language is set,
    // so its message is already 請輸入 Jellyfin 使用者 ID。
    test::ScopedTextLanguage language(c.language);
    EXPECT_EQ(c.read(jellyfin, missing), QString::fromUtf8(c.expected))
        << textLanguageCode(c.language).toStdString() << ": " << c.expected;
  }
}

}  // namespace
}  // namespace cdl
