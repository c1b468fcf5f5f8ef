/*
 * Runs the path rules for both grammars on whatever system the tests are built for, by passing the
 * grammar explicitly instead of using the native default. The first test ties isInsideRoot and
 * relativeToRoot together; the second covers lastPathSegment and joinPath.
 */
#include "data/sources/common/source_paths.h"

#include <gtest/gtest.h>

namespace cdl::sources {
namespace {

// The relative path is nullptr in rows that lie outside the root, where it is not read.
struct InsideCase {
  PathGrammar grammar;
  const char* root;
  const char* path;
  bool inside;
  const char* relative;  // when inside
};

// Pairs such as "C:\Videos" and "C:\VideosOld" share a text prefix but not a folder, which a plain
// startsWith on the root would miss.
TEST(SourcePaths, RootAdmissionAndRelativePathsInBothGrammars) {
  const InsideCase cases[] = {
      {PathGrammar::Windows, R"(C:\Videos)", R"(C:\Videos)", true, ""},
      {PathGrammar::Windows, R"(C:\Videos)", R"(C:\Videos\Films\a.mkv)", true, "Films/a.mkv"},
      {PathGrammar::Windows, R"(C:\Videos)", R"(C:\VideosOld\a.mkv)", false, nullptr},
      {PathGrammar::Windows, R"(C:\Videos)", R"(C:\videos\a.mkv)", false,
       nullptr},                                                                   // case-sensitive
      {PathGrammar::Windows, R"(D:\)", R"(D:\Films\a.mkv)", true, "Films/a.mkv"},  // drive root
      {PathGrammar::Windows, R"(D:\)", R"(D:\)", true, ""},
      {PathGrammar::Windows, R"(D:\)", R"(E:\x)", false, nullptr},
      {PathGrammar::Posix, "/mnt/media", "/mnt/media", true, ""},
      {PathGrammar::Posix, "/mnt/media", "/mnt/media/Films/a.mkv", true, "Films/a.mkv"},
      {PathGrammar::Posix, "/mnt/media", "/mnt/mediax/a.mkv", false, nullptr},
      {PathGrammar::Posix, "/mnt/media", "/mnt", false, nullptr},
      {PathGrammar::Posix, "/", "/etc/passwd", true, "etc/passwd"},
      // A backslash is an ordinary name character on this grammar.
      {PathGrammar::Posix, "/mnt/media", R"(/mnt/media/a\b)", true, R"(a\b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    const QString root = QString::fromUtf8(c.root);
    const QString path = QString::fromUtf8(c.path);
    EXPECT_EQ(isInsideRoot(root, path, c.grammar), c.inside);
    // relativeToRoot requires an inside path, so it is called only for those rows.
    if (c.inside) {
      EXPECT_EQ(relativeToRoot(root, path, c.grammar), QString::fromUtf8(c.relative));
    }
  }
}

TEST(SourcePaths, LastSegmentAndJoin) {
  EXPECT_EQ(lastPathSegment(R"(C:\Videos\Film\)", PathGrammar::Windows), "Film");
  EXPECT_EQ(lastPathSegment("C:/Videos/BDMV", PathGrammar::Windows), "BDMV");
  // The final separator is skipped and the colon is not a separator, so the drive itself is the
  // segment.
  EXPECT_EQ(lastPathSegment(R"(C:\)", PathGrammar::Windows), "C:");
  EXPECT_EQ(lastPathSegment("/mnt/media/a.mkv", PathGrammar::Posix), "a.mkv");
  EXPECT_EQ(lastPathSegment(R"(/mnt/x\y)", PathGrammar::Posix), R"(x\y)");
  // Skipping separators from the end consumes the whole path, which leaves an empty segment.
  EXPECT_EQ(lastPathSegment("/", PathGrammar::Posix), "");
  EXPECT_EQ(joinPath(R"(D:\)", "a", PathGrammar::Windows), R"(D:\a)");
  EXPECT_EQ(joinPath(R"(D:\x)", "a", PathGrammar::Windows), R"(D:\x\a)");
  EXPECT_EQ(joinPath("/", "a", PathGrammar::Posix), "/a");
  EXPECT_EQ(joinPath("/m", "a", PathGrammar::Posix), "/m/a");
}

}  // namespace
}  // namespace cdl::sources
