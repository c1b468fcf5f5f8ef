/*
 * Checks the pickers at two levels: the pure helpers for groups, filters and URIs directly, and
 * the complete pick through a real QFileDialog. For the latter, a queued helper answers the dialog
 * while the test drives the picking coroutine. It has to be armed anew before each pick, since one
 * call answers one dialog.
 */
#include "ui/files/local_file_pickers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include "tests/support/test_support.h"

namespace cdl {
namespace {

TEST(LocalFilePickers, TypeGroupsComeInTheirOrder) {
  const QList<FileTypeGroup> media = localMediaTypeGroups();
  ASSERT_EQ(media.size(), 2);
  EXPECT_EQ(media[0].label, "Video and audio");
  EXPECT_EQ(media[0].extensions,
            QStringList({"mp4", "mkv", "mov", "avi", "webm", "m4v", "mp3", "flac", "wav", "m4a",
                         "dsm", "aax", "uni", "dsp", "hps", "ymf", "nmf", "sid", "ts"}));
  EXPECT_EQ(media[0].mimeTypes, QStringList({"video/*", "audio/*"}));
  EXPECT_EQ(media[0].uniformTypeIdentifiers, QStringList({"public.movie", "public.audio"}));
  EXPECT_EQ(nameFilterFor(media[1]), "All files (*)");
  const QList<FileTypeGroup> subtitles = subtitleTypeGroups();
  ASSERT_EQ(subtitles.size(), 2);
  EXPECT_EQ(nameFilterFor(subtitles[0]),
            "Subtitles (*.srt *.ass *.ssa *.vtt *.sub *.idx *.smi *.txt)");
  EXPECT_EQ(subtitles[0].uniformTypeIdentifiers, QStringList({"public.data"}));
  EXPECT_EQ(nameFilterFor(subtitles[1]), "* (*)");
}

TEST(LocalFilePickers, PathsBecomeUris) {
  // One case for each branch of the conversion, with both slash styles for drives. The first path
  // also shows that a space and "#" are escaped, as an unescaped "#" would start a fragment.
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/media/a b#1.mkv", "file:///media/a%20b%231.mkv"},
      {"content://media/external/video/12", "content://media/external/video/12"},
      {"C:\\Videos\\a b.mkv", "file:///C:/Videos/a%20b.mkv"},
      {"d:/Films/x.mp4", "file:///d:/Films/x.mp4"},
      {"\\\\nas\\share\\film.mkv", "file://nas/share/film.mkv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uriForPickedPath(c.path).toString(QUrl::FullyEncoded), QString(c.uri)) << c.path;
}

// Answers the open dialog once it is up: picks a file, or cancels.
void answerDialog(std::optional<QString> pick, QStringList* filters) {
  // Queued rather than run now, because the dialog does not exist until the caller goes on to
  // start the picker. The filters pointer must stay valid until then.
  QTimer::singleShot(0, [pick, filters] {
    QFileDialog* dialog = nullptr;
    test::waitUntil([&] {
      // The picker does not hand out its dialog, so it is looked up among the visible top-level
      // windows.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      return dialog != nullptr;
    });
    // Inside the lambda a failed ASSERT returns from the lambda alone; the test function itself
    // carries on.
    ASSERT_NE(dialog, nullptr);
    *filters = dialog->nameFilters();
    if (pick) {
      dialog->selectFile(*pick);
      // accept() is protected in QFileDialog but public in QDialog, hence the cast; the virtual
      // call still runs the file dialog's version.
      static_cast<QDialog*>(dialog)->accept();
    } else {
      dialog->reject();
    }
  });
}

TEST(LocalFilePickers, AcceptGivesUriAndNameAndCancelGivesNone) {
  auto dir = test::makeTempDir();
  const QString path = dir.path() + "/a b#1.mkv";
  // The file has to exist on disk, as the dialog is in ExistingFile mode.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();

  QStringList filters;
  answerDialog(path, &filters);
  const std::optional<LocalMedia> media = test::run(pickLocalMedia());
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->name, "a b#1.mkv");
  EXPECT_TRUE(media->uri.toString(QUrl::FullyEncoded).endsWith("/a%20b%231.mkv"));
  EXPECT_EQ(media->uri.toLocalFile(), path);
  // Compares the label and the space after it, 16 characters, and leaves out the long pattern
  // list.
  EXPECT_EQ(filters.first().left(16), "Video and audio ");

  answerDialog(std::nullopt, &filters);
  EXPECT_FALSE(test::run(pickLocalMedia()).has_value());

  // The same .mkv file serves for the subtitle pick: the name filters narrow what the dialog
  // lists, not what it accepts here.
  answerDialog(path, &filters);
  const std::optional<QUrl> subtitle = test::run(pickSubtitleFile());
  ASSERT_TRUE(subtitle.has_value());
  EXPECT_EQ(subtitle->toLocalFile(), path);
  EXPECT_EQ(filters,
            QStringList({"Subtitles (*.srt *.ass *.ssa *.vtt *.sub *.idx *.smi *.txt)", "* (*)"}));
  answerDialog(std::nullopt, &filters);
  EXPECT_FALSE(test::run(pickSubtitleFile()).has_value());
}

}  // namespace
}  // namespace cdl
