/*
 * Checks that HTML pages turn into the expected Markdown-like text, title and links, and that the
 * web_fetch tool serves that text in windows. The conversion tests call PageReader::extract
 * directly, mostly through a helper that wraps a body fragment and keeps only the text. Further
 * tests hold HtmlBounds, which limits nesting and attributes ahead of the parser, to leaving
 * ordinary markup byte for byte alone. The fixture at the end runs the whole tool against a local
 * nginx, with name resolution and connection target replaced. Its tests skip themselves outside a
 * private network namespace, so the last test starts them again inside one and checks that they
 * really ran.
 */
#include "capabilities/assistant/tools/web/page_reader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <ctime>

#include "capabilities/assistant/tools/web/html_bounds.h"
#include "capabilities/assistant/tools/web/web_tools.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// The directory in the path matters: a relative href of ../other.html climbs out of docs and must
// come out as /other.html on the same host.
const QUrl kPageUrl(QStringLiteral("https://example.org/docs/page.html"));

// Suits body fragments only. Tests that need a head, a title or another base address call extract
// themselves.
QString converted(const QString& body) {
  return PageReader::extract(QStringLiteral("<html><body>") + body + QStringLiteral("</body></html>"),
                             kPageUrl)
      .text;
}

TEST(PageReaderExtract, PicksTheMainContent) {
  // 220 characters clear the 200 an article needs to be taken as the main content, and a prefix
  // letter such as M or R shows which element was picked.
  const QString longText(220, QLatin1Char('a'));
  const QString shortText = QStringLiteral("short");
  // A long article wins; a short one gives way to main, role=main and #content in turn.
  struct Case {
    QString body;
    QString expected;
  };
  // Order beats length: in the first case the article wins although main is one character longer.
  // The 199 case holds 201 characters with its two spaces, so it would pass the threshold if the
  // text were counted untrimmed. In the last case nothing qualifies as a root, so the whole body
  // is read, and navigation, hidden parts, banner, form and dialog must all drop out, leaving the
  // paragraph and the short article.
  const QList<Case> cases{
      {"<div>outside</div><article>" + longText + "</article><main>" + longText + "b</main>",
       longText},
      {"<div>outside</div><article>" + shortText + "</article><main>M" + longText + "</main>",
       "M" + longText},
      {"<div>outside</div><div role=\"main\">R" + longText + "</div>", "R" + longText},
      {"<div>outside</div><div id=\"content\">C" + longText + "</div>", "C" + longText},
      // An article counts from 200 characters of trimmed text.
      {"<article> " + QString(200, 'x') + " </article><main>M" + longText + "</main>",
       QString(200, 'x')},
      {"<article> " + QString(199, 'x') + " </article><main>M" + longText + "</main>",
       "M" + longText},
      {"<nav>menu</nav><header>top</header><p>one</p><script>x()</script><div hidden>h</div>"
       "<div aria-hidden=\"true\">a</div><div role=\"banner\">b</div><form><label>f</label></form>"
       "<article>" + shortText + "</article><footer>end</footer><dialog>d</dialog>",
       "one\n\nshort"},
  };
  for (const Case& c : cases) EXPECT_EQ(converted(c.body), c.expected) << c.body.toStdString();
  // Of two articles the longer one is the root.
  EXPECT_EQ(converted("<article>x" + longText + "</article><article>yy" + longText + "</article>"),
            "yy" + longText);
}

TEST(PageReaderExtract, WritesMarkdown) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // Some rules here are easy to break. Ordered lists count from 1 whatever their start attribute
  // says, and a stray span between items uses up no number. Each list level indents by two spaces,
  // so the third level starts after four. Inline code holding a line break loses its backticks,
  // and a table row with only blank cells vanishes. Links to the page itself, to other schemes or
  // without text keep at most their text. Neighbouring bold elements merge, because the closing
  // and opening markers between them form an empty pair.
  const QList<Case> cases{
      {"<h2>Title  <b>bold</b></h2><p>para one</p><p>para\n   two</p>",
       "## Title **bold**\n\npara one\n\npara two"},
      {"<pre>  line 1\n  line 2\n\n</pre><p>use <code>ls -l</code> or <code>a\nb</code></p>",
       "```\n  line 1\n  line 2\n```\n\nuse `ls -l` or a\nb"},
      {"<ul><li>one<ul><li>inner<ol><li>deep</li><li>deeper</li></ol></li></ul></li><li>two</li>"
       "</ul><p>after</p>",
       "- one\n  - inner\n    1. deep\n    2. deeper\n- two\n\nafter"},
      {"<ol start=\"5\"><li>a</li><span>skipped</span><li>b</li><li>c</li></ol>",
       "1. a\n2. b\n3. c"},
      {"<table><tr><th>a</th><td>b</td><td> c </td></tr><tr><td> </td><td></td></tr></table>",
       "| a | b | c |"},
      {"<p><a href=\"../other.html\">rel</a> <a href=\"#top\">top</a> "
       "<a href=\"mailto:x@y.z\">mail</a> <a href=\"javascript:alert(1)\">js</a> "
       "<a href=\"https://b.example/\"> </a><a href=\"http://c.example/x\">abs</a></p>",
       "[rel](https://example.org/other.html) top mail js [abs](http://c.example/x)"},
      {"<p><img src=\"a.png\" alt=\" A cat \"><img src=\"b.png\"></p>", "[image: A cat]"},
      {"<p><b>one</b><strong>two</strong> and <b></b><b> </b>end</p>", "**onetwo** and end"},
      {"<blockquote>quoted <i>text</i></blockquote><hr><p>x<br>y</p>", "> quoted text\n\nx\ny"},
      // A block inside a link ends the line, so the link's text stays plain, however long the
      // text after the block.
      {"<div>before <a href=\"/x\">in<div>block</div>after the block, longer</a></div>",
       "before in\n\nblock\n\nafter the block, longer"},
      {"<div>before <a href=\"/x\">in<div>block</div>af</a></div>", "before in\n\nblock\n\naf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(QString::fromUtf8(c.html)), QString::fromUtf8(c.expected)) << c.html;
}

// The written text's last touches (empty bold markers dropped, line breaks kept to two in a row)
// go as the patterns \*\*\s*\*\* and \n{3,} would take them, for every mix of the characters
// they look at, as a code block carries them.
TEST(PageReaderExtract, TidiesTheTextAsItsPatternsWould) {
  // Without the Unicode option, \s matches ASCII whitespace only, so a no-break space between two
  // markers keeps them, although QChar::isSpace accepts that character.
  static const QRegularExpression emptyBold(QStringLiteral("\\*\\*\\s*\\*\\*"));
  static const QRegularExpression manyBreaks(QStringLiteral("\n{3,}"));
  // Seven characters: the two the patterns name, three more kinds of ASCII whitespace, the
  // no-break space as a near miss, and x as ordinary text.
  const QString alphabet = QStringLiteral("*\n \t\f") + QChar(0xa0) + QStringLiteral("x");
  // Five positions of seven characters each give 16807 mixes, enough to hold two bold markers with
  // one character between them.
  for (int mix = 0; mix < 7 * 7 * 7 * 7 * 7; ++mix) {
    QString code = QStringLiteral("x");
    // Reads mix as a base 7 number, lowest digit first. Mix 0 gives five asterisks, of which the
    // pattern takes four and leaves one; mix 8 has the digits 1, 1, 0, 0, 0 and gives two line
    // breaks and three asterisks.
    for (int k = 0, rest = mix; k < 5; ++k, rest /= 7) code += alphabet[rest % 7];
    // The x at both ends keeps the mix away from the edges of the block, where the parser drops a
    // first newline, trailing blank lines are trimmed and the fences add line breaks of their own.
    code += QLatin1Char('x');
    QString expected = QStringLiteral("```\n") + code + QStringLiteral("\n```");
    expected.replace(emptyBold, QString());
    expected.replace(manyBreaks, QStringLiteral("\n\n"));
    // ASSERT stops at the first mismatch, so one broken rule does not print thousands of failures.
    ASSERT_EQ(converted("<pre>" + code + "</pre>").toStdString(), expected.toStdString());
  }
}

// A link's address is what QUrl makes of the page's address and the href, on every kind of base.
TEST(PageReaderExtract, ResolvesLinksAsQUrlWould) {
  // Covers a host in mixed case with port, query and fragment, a base with user info and no path,
  // and two schemes that are not web schemes. On the ftp and file bases even the href starting
  // with two slashes stays plain text, as it inherits the base's scheme.
  const QStringList bases{"https://example.org/docs/page.html", "http://Example.ORG:8080/a/b?q=1#f",
                          "https://u:p@example.org", "ftp://example.org/x", "file:///tmp/x.html"};
  const QStringList hrefs{"/x",   "/a/b.html", "/page/12", "/a/../b", "/./c", "//other.example/x",
                          "/a~b", "/a b",      "/é",       "/a?b=c",  "/a#f", "/.well-known",
                          "/",    " /padded ", "/A-Z_0.9", "/a/b/"};
  for (const QString& base : bases) {
    for (const QString& href : hrefs) {
      const QUrl parsed(href.trimmed(), QUrl::StrictMode);
      const QUrl target = QUrl(base).resolved(parsed);
      const QString scheme = target.scheme().toLower();
      // Both halves are needed: the href must parse strictly by itself, and the scheme is judged
      // after resolving, since a relative href has none of its own.
      const bool web = parsed.isValid() && (scheme == "http" || scheme == "https");
      // FullyEncoded turns characters outside ASCII into percent escapes, so /é is expected as
      // /%C3%A9.
      const QString expected =
          web ? "[link](" + target.toString(QUrl::FullyEncoded) + ")" : QStringLiteral("link");
      // Built by hand because converted() would resolve against kPageUrl instead of the base under
      // test.
      const QString page = "<html><body><p><a href=\"" + href + "\">link</a></p></body></html>";
      EXPECT_EQ(PageReader::extract(page, QUrl(base)).text.toStdString(), expected.toStdString())
          << base.toStdString() << " " << href.toStdString();
    }
  }
}

// Counts only the calling thread, which suffices because extract does its work synchronously. The
// value means something only as a difference between two calls on the same thread.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QString repeated(const QString& piece, int times) {
  QString out;
  out.reserve(piece.size() * times);
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Deep nesting, reopened formatting and attribute floods: each page reads within ten times a
// flat page of its size (this thread's CPU time, so other load does not count), and its
// innermost text survives.
TEST(PageReaderExtract, SurvivesDeepNesting) {
  // The names all differ because an HTML parser drops repeated attributes of a tag; only distinct
  // ones pile up and make each check for duplicates longer.
  QString attributes;
  for (int i = 0; i < 20000; ++i) attributes += QStringLiteral(" a%1").arg(i);
  QString reopened;
  // Each div closes while its b is still open, so the parser has to reopen the b in what follows.
  // The distinct ids matter: HTML parsing keeps at most three identical formatting elements for
  // reopening, which would otherwise cap the growth.
  for (int i = 0; i < 3000; ++i) reopened += QStringLiteral("<div><b id=b%1>x</div>").arg(i);
  // Two entries look harmless but nest fully: HTML ignores the slash in a self-closed div, and
  // --!> does end a comment, so the tags after it are real markup.
  const QList<QString> pages{
      repeated("<div>", 20000) + "deep",
      repeated("<div>", 20000) + "deep" + repeated("</div>", 20000) + "after",
      repeated("<table><tr><td>", 5000) + "deep",
      repeated("<div/>", 20000) + "deep",
      repeated("<ul><li>", 10000) + "deep",
      repeated("<b>", 20000) + "deep",
      repeated("<span>", 20000) + "deep",
      "<math>" + repeated("<mrow>", 20000) + "deep",
      "<!-- --!>" + repeated("<div>", 20000) + "deep",
      reopened + "deep",
      "<div" + attributes + ">deep</div>",
  };
  for (const QString& body : pages) {
    // The repeated paragraph is 8 characters long, so the flat page matches the size of the tested
    // one: 100004 characters give 12500 paragraphs.
    const QString flat = repeated("<p>x</p>", int(body.size() / 8));
    const double flatStart = threadCpuMs();
    converted(flat);
    const double flatMs = threadCpuMs() - flatStart;
    const double start = threadCpuMs();
    const QString text = converted(body);
    const double ms = threadCpuMs() - start;
    // The extra 100 ms absorbs timer noise when the flat page is very quick; a flat time of 20 ms
    // allows 300 ms.
    EXPECT_LT(ms, 10 * flatMs + 100) << body.left(40).toStdString() << " flat " << flatMs;
    EXPECT_TRUE(text.contains("deep")) << body.left(40).toStdString();
  }
}

// The bounds follow the parser's implied closing, so sloppy but ordinary markup is left as it
// is, and so is markup inside raw text and comments.
TEST(HtmlBoundsApply, LeavesOrdinaryMarkupAlone) {
  // No cell, row or font is ever closed. Each new cell or row implicitly ends the one before it,
  // along with the font left open inside, so the real depth stays small over 2000 rows. Counting
  // start tags alone would pass the limit.
  QString rows;
  for (int i = 0; i < 2000; ++i) rows += QStringLiteral("<tr><td><font size=2>a%1<td>b").arg(i);
  QString cards;
  // An unclosed b and an unclosed link per card. These b tags are identical, unlike the ones with
  // ids in the nesting test, so the parser's list of formatting elements to reopen stays short.
  for (int i = 0; i < 2000; ++i) cards += QStringLiteral("<div><b>x</div><a href=\"/%1\">y").arg(i);
  // Tags inside a script, textarea, comment or quoted attribute value are text and must not count
  // as nesting. The textarea's end tag is in capitals with a space before the bracket and still
  // has to be recognised. The last page nests 500 deep, which must stay within kMaxNesting.
  const QList<QString> pages{
      "<ul>" + repeated("<li>item", 3000) + "</ul>",
      repeated("<p>para", 3000),
      repeated("<dl><dt>term<dd>text</dl>", 2000),
      "<table>" + rows + "</table>",
      repeated("<h2>one<h3>two", 2000),
      repeated("<select><option>a<option>b<optgroup><option>c</select>", 1000),
      cards,
      "<script>" + repeated("<div>", 3000) + "</script>",
      "<textarea>" + repeated("<div>", 3000) + "</TEXTAREA >",
      "<!--" + repeated("<div>", 3000) + "-->",
      "<div title=\"" + repeated("<div>", 3000) + "\">x</div>",
      "<svg>" + repeated("<path d='m0 0'/>", 3000) + "</svg>",
      repeated("<div>", 500) + "x" + repeated("</div>", 500),
  };
  for (const QString& page : pages) {
    const QByteArray html = page.toUtf8();
    // Compares bytes, so even a harmless rewrite such as changed spacing in a tag fails.
    EXPECT_EQ(HtmlBounds::apply(html), html) << page.left(60).toStdString();
  }
  EXPECT_EQ(converted("<ul>" + repeated("<li>item", 3000) + "</ul>").count("- item"), 3000);
  // The first cell of each row begins with a and the second with b, so this counts rows, not
  // cells.
  EXPECT_EQ(converted("<table>" + rows + "</table>").count("| a"), 2000);

  // Past the limits: the deeper tags and their end tags go, the text stays; a tag keeps its
  // first 64 attributes.
  const QByteArray deep = (repeated("<div>", 600) + "x" + repeated("</div>", 600) + "y").toUtf8();
  // As many end tags remain as start tags, so the kept elements are all closed before y and it
  // stays outside them.
  EXPECT_EQ(HtmlBounds::apply(deep), (repeated("<div>", HtmlBounds::kMaxNesting) + "x" +
                                      repeated("</div>", HtmlBounds::kMaxNesting) + "y")
                                         .toUtf8());
  // Each value is a quoted closing bracket, so a scan that ends the tag at the first bracket,
  // ignoring quotes, would cut it short.
  QString many;
  for (int i = 0; i < 70; ++i) many += QStringLiteral(" a%1='>'").arg(i);
  QString kept;
  for (int i = 0; i < HtmlBounds::kMaxAttributes; ++i) kept += QStringLiteral(" a%1='>'").arg(i);
  // Dropping attributes must leave the tag's own ending in place: the slash and bracket follow the
  // last kept attribute after a space, and the x behind the tag is untouched.
  EXPECT_EQ(HtmlBounds::apply(("<img" + many + "/>x").toUtf8()), ("<img" + kept + " />x").toUtf8());
}

// Long runs of text reach the parser as stand-ins; a character of the stand-ins' planes anywhere
// in the page turns them off, so each page must read the same with the comment holding one.
TEST(PageReaderExtract, ReadsTextRunsAsTheParserWould) {
  // Built from a QChar because a null character inside a plain literal would end the string there.
  const QString nul(QChar(0));
  // Each page puts long text where the parser changes or moves it: character references with and
  // without semicolons, CR and CRLF line ends, the newline dropped right after an opening pre,
  // control characters, text in a table outside its cells, raw text, foreign content, and text
  // after the end of the body. A less-than sign before a space or a digit opens no tag.
  const QList<QString> pages{
      "<p>Tom &amp; Jerry &ampx and &#x41;&#66 more &notit; words here&amp</p>",
      "<p>line one\r\nline two</p><pre>\r\ncode line one\r\ncode line two\rcode three\r</pre>",
      "<pre>\nleading newline is dropped</pre><pre>\n\nonly the first one</pre>",
      QString::fromUtf8("<p>bad \x01 control \x7f and C1 \u0085 noncharacter \uFDD0 words</p>"),
      "<p>before" + nul + "after the null character</p>",
      "<table>text before the rows<tr><td>cell text here</td></tr>text after a row</table>",
      "<p>stray a < b and c > d and <3 compared here</p>",
      "<head>head text moves to the body</head><p>para</p>",
      "<p><b>bold text runs<p>into the next paragraph</b> plain text after</p>",
      "<title>A long title text</title><script>var longName = 1;</script><p>body text here</p>",
      "<math><mi>math text here</mi></math><svg><desc>svg text here</desc></svg>",
      "<math><mi><![CDATA[ x > long text here]]> after</mi></math><p>more text here</p>",
      QString::fromUtf8(
          "<p>emoji \xf0\x9f\x98\x80 and accents \xc3\xa9\xc3\xa0 in a long text</p>"),
      "<p>text -- with dashes--</p><!-- a comment with text --><p>end-- </p>",
      "<p>x</p>\n  text after the body</body> and after html</html> tail text",
      "<ul><li>  spaced item text  <li>\titem\ttabbed text\f</ul>",
  };
  // The clash sits in a comment because a comment adds nothing to the text or title, so it changes
  // only how the page is read.
  const QString clash =
      QStringLiteral("<!--") + QString::fromUcs4(U"\U000F0001") + QStringLiteral("-->");
  for (const QString& page : pages) {
    // Confirms that the page really yields text runs. Without any, both extractions below would
    // take the same path and their agreement would prove nothing.
    HtmlTextRuns runs;
    HtmlBounds::apply(page.toUtf8(), runs);
    EXPECT_FALSE(runs.empty()) << page.toStdString();
    const WebPage standIns = PageReader::extract(page, kPageUrl);
    const WebPage plain = PageReader::extract(page + clash, kPageUrl);
    EXPECT_EQ(standIns.text.toStdString(), plain.text.toStdString()) << page.toStdString();
    EXPECT_EQ(standIns.title.toStdString(), plain.title.toStdString()) << page.toStdString();
  }
  // The page's own characters of those planes stay as they are.
  const QString high = QString::fromUcs4(U"\U000F0001\U00100002");
  EXPECT_EQ(converted("<p>private " + high + " use</p>"), "private " + high + " use");
}

TEST(PageReaderExtract, TakesTheTitle) {
  EXPECT_EQ(PageReader::extract(
                "<head><title> Plain\n title </title><meta property=\"og:title\" content=\" Open "
                " graph \"></head><body>x</body>",
                kPageUrl)
                .title,
            QStringLiteral("Open graph"));
  // An og:title decides by being present: with empty content the title is empty, with no fallback
  // to the title element.
  EXPECT_EQ(PageReader::extract("<head><meta property=\"og:title\" content=\"\"><title>T</title>"
                                "</head><body>x</body>",
                                kPageUrl)
                .title,
            QString());
  EXPECT_EQ(PageReader::extract("<title> Plain\n title </title><p>x</p>", kPageUrl).title,
            QStringLiteral("Plain title"));
  // The ellipsis comes on top of the limit, so the cut text is 301 characters long; text of
  // exactly 300 stays as it is.
  EXPECT_EQ(WebTools::cut(QString(400, QLatin1Char('t')), 300),
            QString(300, QLatin1Char('t')) + QChar(0x2026));
  EXPECT_EQ(WebTools::cut(QString(300, QLatin1Char('t')), 300), QString(300, QLatin1Char('t')));
}

// "web_fetch" against nginx, reached through the fetcher's seams inside a private network.
class WebFetchInside : public ::testing::Test {
 protected:
  // Outside the namespace the skip ends the set-up before nginx starts, and googletest then leaves
  // out the test body as well.
  void SetUp() override {
    if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside WebFetchNetwork.*";
    root_ = test::makeTempDir();
    // With the leading ab the page's text is exactly 15000 characters, which the window tests rely
    // on.
    const QString longText = QString(15000 - 2, QLatin1Char('w'));
    write("long.html", ("<html><head><title>" + QString(400, QLatin1Char('T')) +
                        "</title></head><body><p>ab" + longText + "</p></body></html>")
                           .toUtf8());
    write("note.txt", "\n  plain words  \n");
    write("pixel.png", "\x89PNG\r\n\x1a\n");
    // The types block sets each file's Content-Type by its extension, and that is how the png
    // comes to be refused as unsupported.
    ASSERT_TRUE(nginx_.start(root_.path(),
                            QStringLiteral("types { text/html html; text/plain txt; image/png png; }")))
        << nginx_.error().toStdString();
    // Any host name resolves to a public documentation address. Answering with loopback would not
    // do, since the fetcher refuses loopback as a blocked address.
    tools_.http().setResolverForTests([](const QString&, std::chrono::milliseconds) {
      return QList<QHostAddress>{QHostAddress(QStringLiteral("203.0.113.7"))};
    });
    // Copied into the lambda by value, because the lambda is called long after this function has
    // returned.
    const quint16 port = nginx_.port();
    // Swaps only the connection target, so the fetcher still works with the public address and the
    // default port 80, as the expectations inside confirm, while the bytes come from nginx on
    // loopback.
    tools_.http().setTranslationForTests([port](const QHostAddress& address, quint16 to) {
      EXPECT_EQ(address, QHostAddress(QStringLiteral("203.0.113.7")));
      EXPECT_EQ(to, 80);
      return std::make_pair(QHostAddress(QHostAddress::LocalHost), port);
    });
  }
  void write(const QString& name, const QByteArray& data) {
    QFile file(root_.path() + '/' + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
  }
  // The tool's result, or {"failure": code}.
  OrderedJson call(const QString& arguments, ToolExecution execution = {}) {
    const RegisteredTool* tool = registry_.find(QStringLiteral("web_fetch"));
    // Parsing is inside the try as well, so rejected arguments and failed fetches come back in the
    // same form.
    try {
      const OrderedJson parsed = tool->parse(arguments);
      return test::run(tool->handler()(parsed, execution));
    } catch (const ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}};
    }
  }

  // Declaration order matters. tools_ is built last because it takes registry_ and reads
  // accepting_, and destruction runs in reverse, so nginx_ goes before the directory it serves.
  QTemporaryDir root_;
  test::NginxServer nginx_;
  ToolRegistry registry_;
  bool accepting_ = true;
  // The lambda reads accepting_ at each call, so a test can switch the tool off and on again after
  // construction.
  WebTools tools_{[this] { return accepting_; }, registry_};
};

TEST_F(WebFetchInside, ReadsPagesInWindows) {
  // The spaces around the address are deliberate: the result must report it trimmed.
  const OrderedJson first = call(R"({"url":" http://site.test/long.html "})");
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  EXPECT_EQ(first["url"], "http://site.test/long.html");
  EXPECT_EQ(QString::fromStdString(first["title"]), QString(300, 'T') + QChar(0x2026));
  EXPECT_EQ(first["total_chars"], 15000);
  EXPECT_EQ(first["offset"], 0);
  // The default window is 6000 characters: ab plus 5998 of the w's, and the next offset is where
  // the window ends.
  EXPECT_EQ(QString::fromStdString(first["content"]), "ab" + QString(5998, 'w'));
  EXPECT_EQ(first["next_offset"], 6000);
  EXPECT_EQ(first["notice"], WebTools::kNotice);
  // The order of the keys is part of the contract, so they are compared as a list.
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "title", "content", "offset", "total_chars",
                                            "next_offset", "notice"}));

  // 12000 plus a full window would pass the end at 15000, so 3000 characters are left and
  // next_offset is absent instead of null or zero.
  const OrderedJson last = call(R"({"url":"http://site.test/long.html","offset":12000})");
  EXPECT_EQ(QString::fromStdString(last["content"]), QString(3000, 'w'));
  EXPECT_FALSE(last.contains("next_offset"));
  // An offset equal to the length is still valid and gives empty content; one more is an error.
  const OrderedJson end = call(R"({"url":"http://site.test/long.html","offset":15000})");
  EXPECT_EQ(end["content"], "");
  EXPECT_FALSE(end.contains("next_offset"));
  EXPECT_EQ(call(R"({"url":"http://site.test/long.html","offset":15001})")["failure"],
            "web_offsetBeyondEnd");
  EXPECT_EQ(call(R"({"url":"http://site.test/long.html","max_chars":499})")["failure"],
            "invalidArguments");

  // Plain text skips the HTML conversion but is still trimmed, and having no title it omits the
  // key altogether.
  const OrderedJson plain = call(R"({"url":"http://site.test/note.txt"})");
  ASSERT_FALSE(plain.contains("failure")) << plain.dump();
  EXPECT_EQ(plain["content"], "plain words");
  EXPECT_FALSE(plain.contains("title"));
  EXPECT_EQ(plain["notice"], WebTools::kNotice);
}

TEST_F(WebFetchInside, FailsWithWebCodes) {
  struct Case {
    const char* arguments;
    const char* code;
  };
  const QList<Case> cases{
      {R"({"url":"http://site.test/missing.html"})", "web_http404"},
      {R"({"url":"http://site.test/pixel.png"})", "web_unsupportedContent"},
      {R"({"url":"http://127.0.0.1/"})", "web_blockedAddress"},
      {R"({"url":"ftp://site.test/"})", "web_unsupportedUrl"},
      {R"({"url":"not an address"})", "web_unsupportedUrl"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.arguments)["failure"], c.code) << c.arguments;
  // Two separate ways to cancel: first the tool stops accepting calls, then it accepts again and
  // the execution's own callback reports that it is no longer active.
  accepting_ = false;
  EXPECT_EQ(call(R"({"url":"http://site.test/note.txt"})")["failure"], "cancelled");
  accepting_ = true;
  const ToolExecution stopped([] { return false; }, {});
  EXPECT_EQ(call(R"({"url":"http://site.test/note.txt"})", stopped)["failure"], "cancelled");
  // Of the seven calls only the missing page and the png reach the server. The blocked address,
  // the unsupported addresses and both cancelled calls must fail before any request is sent.
  EXPECT_EQ(nginx_.accessLog().size(), 2);  // the two error pages only
}

TEST(WebFetchNetwork, RunsInAPrivateNetwork) {
  // Inside the namespace there is nothing to start, and going on would launch another nested run.
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace(QStringLiteral("WebFetchInside.*"), &out);
  EXPECT_EQ(code, 0) << out.constData();
  // The exit code alone is not enough, because googletest also returns 0 when every test was
  // skipped. Searching the output for the skip marker catches a child that did not see itself
  // inside the namespace.
  EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.constData();
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.constData();
}

}  // namespace
}  // namespace cdl::assistant
