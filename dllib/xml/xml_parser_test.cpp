#include "xml/xml_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A compact picture of a tree: name(child,child) with [n] attributes, for table comparisons.
std::string Shape(const CXMLElement* e) {
  if (e == nullptr) return "null";
  std::string s = e->name;
  if (!e->attributes.empty()) s += "[" + std::to_string(e->attributes.size()) + "]";
  if (!e->children.empty()) {
    s += "(";
    for (size_t i = 0; i < e->children.size(); ++i) {
      if (i) s += ",";
      s += Shape(e->children[i].get());
    }
    s += ")";
  }
  return s;
}

std::string Attr(const CXMLParserTovrel& x, const CXMLElement* e, const char* name) {
  char buf[256];
  const size_t n = x.GetAttribute(e, name, buf, sizeof(buf));
  EXPECT_EQ(n, std::string(buf).size());
  return buf;
}

TEST(XmlParserTest, TreeShapes) {
  const struct {
    const char* text;
    const char* shape;
  } kCases[] = {
      {"", "root"},
      {"no markup at all", "root"},
      {"<a><b/><c>t</c></a>", "a(b,c)"},
      {"<?xml version=\"1.0\"?><!-- c --><m><f/></m>", "m(f)"},
      {"<a></a><b></b>", "b"},                 // last top-level element with content
      {"<a/><b/>", "a"},                       // else the first empty one
      {"<a/><b></b>", "b"},
      {"<a><b></x></a>", "a(b)"},              // end tags match by depth, not by name
      {"<a><b>", "null"},                      // the first element never closes
      {"<a><b></b><c>", "null"},               // an unclosed tag leaves its ancestors unmatched
      {"<a><b><c></b></a>", "null"},
      {"<a><b x=\"1\" y=\"2\"/></a>", "a(b[2])"},
      {"<a x=\"1\" y=\"2 z=\"3\"></a>", "a[2]"},  // a missing quote keeps what came before
      {"<a x=\"1\" y></a>", "a[1]"},           // a missing '=' ends the list
      {"<a><![CDATA[<b></b>]]><c/></a>", "a(c)"},
      {"<a><!-- c --><c/></a>", "a(c)"},
      {"<a><!-- <b></b> --><c/></a>", "a"},   // the comment ends at b's '>', and "</b>" closes a
      {"<a><!DOCTYPE x><b/></a>", "null"},  // "<!" markup is a start tag that never closes
      {"<!DOCTYPE x><r></r>", "null"},
      {"<a><b/", "null"},
      {"<a><b/><c/><d></d></a>", "a(b,c,d)"},
      {"<a>\n<b>\n<c/>\n</b>\n</a>", "a(b(c))"},
  };
  for (const auto& c : kCases) {
    CXMLParserTovrel x;
    x.Load(c.text);
    EXPECT_EQ(Shape(x.GetRoot()), c.shape) << c.text;
  }
}

TEST(XmlParserTest, DeclarationAndTopLevelComments) {
  CXMLParserTovrel x;
  x.Load("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--before--><r></r><!--after-->");
  const CXMLDocument* doc = x.GetDocument();
  EXPECT_EQ(doc->declaration.text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  ASSERT_EQ(doc->declaration.comments.size(), 2u);
  EXPECT_EQ(doc->declaration.comments[0].text, "before");
  EXPECT_EQ(doc->declaration.comments[0].position, 0);
  EXPECT_EQ(doc->declaration.comments[1].text, "after");
  EXPECT_EQ(doc->declaration.comments[1].position, 1);

  x.Load("<r/>");
  EXPECT_EQ(x.GetDocument()->declaration.text,
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>");
  x.Load("");
  EXPECT_EQ(x.GetDocument()->declaration.text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>");
  EXPECT_EQ(x.GetChildCount(x.GetRoot()), 0);
  EXPECT_TRUE(x.GetRoot()->attributes.empty());
}

TEST(XmlParserTest, TextsCommentsAndCData) {
  CXMLParserTovrel x;
  x.Load("<a>  hello \r\n<b/>  \t <!--note--><![CDATA[raw <x>]]> tail </a>");
  const CXMLElement* a = x.GetRoot();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->texts.size(), 2u);  // whitespace between b and the comment is not kept
  EXPECT_EQ(a->texts[0].text, "hello");
  EXPECT_EQ(a->texts[0].position, 0);
  EXPECT_EQ(a->texts[1].text, "tail");
  EXPECT_EQ(a->texts[1].position, 1);
  ASSERT_EQ(a->comments.size(), 1u);
  EXPECT_EQ(a->comments[0].text, "note");
  ASSERT_EQ(a->cdata.size(), 1u);
  EXPECT_EQ(a->cdata[0].text, "raw <x>");

  // A '>' inside a comment ends it; the rest reads as text of the element.
  x.Load("<a><!-- x > y --></a>");
  ASSERT_EQ(x.GetRoot()->comments.size(), 1u);
  EXPECT_EQ(x.GetRoot()->comments[0].text, " ");  // "<!-- x " less four and two characters
  ASSERT_EQ(x.GetRoot()->texts.size(), 1u);
  EXPECT_EQ(x.GetRoot()->texts[0].text, "y -->");

  // CDATA outside every element does no harm.
  x.Load("<![CDATA[x]]><r/>");
  EXPECT_EQ(Shape(x.GetRoot()), "r");
}

TEST(XmlParserTest, FindChildIgnoresCaseGetAttributeDoesNot) {
  CXMLParserTovrel x;
  x.Load("<m><file url=\"u1\" Name=\"n\"/><FILE url=\"u2\"/></m>");
  const CXMLElement* m = x.GetRoot();
  const CXMLElement* f = x.FindChild(m, "FILE");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Attr(x, f, "url"), "u1");  // the first in attachment order
  EXPECT_EQ(Attr(x, f, "URL"), "");
  EXPECT_EQ(Attr(x, f, "Name"), "n");
  EXPECT_EQ(Attr(x, f, "name"), "");
  EXPECT_EQ(x.FindChild(m, "nothing"), nullptr);
  EXPECT_EQ(x.FindChild(nullptr, "file"), nullptr);
  EXPECT_EQ(x.FindChild(m, nullptr), nullptr);
  EXPECT_EQ(x.GetChildCount(m), 2);
  EXPECT_EQ(x.GetChildCount(nullptr), 0);
}

TEST(XmlParserTest, AttributeQuirksAndDecoding) {
  const struct {
    const char* text;
    const char* name;
    const char* value;
  } kCases[] = {
      {"<a v=\"&lt;b&gt; &amp; &quot;q&quot; &apos;\"/>", "v", "<b> & \"q\" '"},
      {"<a v=\"fish & chips\"/>", "v", "fish & chips"},
      {"<a v=\"&unknown;\"/>", "v", "&unknown;"},
      {"<a v=\"&#65;&#x42;&#X43;\"/>", "v", "ABC"},
      {"<a v=\"&#65\"/>", "v", "A"},                 // reference at the very end: no ';' taken
      {"<a v=\"&#65x\"/>", "v", "Ax"},               // no ';': the next character stays
      {"<a v=\"&#xAC00;\"/>", "v", "\xEA\xB0\x80"},  // written as UTF-8
      {"<a v=\"&#;\"/>", "v", "&#;"},                // no digits: not a reference
      {"<a v=\"&#99999999999999;\"/>", "v", "?9999;"},  // digits are bounded
      {"<a x = \"1\"/>", "x ", " "},                 // a space before '=' belongs to the name
      {"<a x = \"1\"/>", "x", ""},
      {"<a x=1 y=\"2\"/>", "x", "1 y="},
      {"<a &lt;n=\"v\"/>", "<n", "v"},               // names are decoded too
      {"<a e=\"\"/>", "e", ""},
  };
  for (const auto& c : kCases) {
    CXMLParserTovrel x;
    x.Load(c.text);
    EXPECT_EQ(Attr(x, x.GetRoot(), c.name), c.value) << c.text;
  }
}

TEST(XmlParserTest, NameRules) {
  CXMLParserTovrel x;
  x.Load("<a\nx=\"1\"></a>");
  EXPECT_EQ(x.GetRoot()->name, "a\nx=");  // a line break does not end a name
  x.Load("<<a b=\"1\"/>");
  EXPECT_EQ(x.GetRoot()->name, "a");
}

TEST(XmlParserTest, GetAttributeTruncatesToTheBufferAndTerminates) {
  CXMLParserTovrel x;
  x.Load("<a v=\"0123456789\"/>");
  char buf[6] = {'#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(x.GetAttribute(x.GetRoot(), "v", buf, 4), 3u);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(buf[4], '#');
  EXPECT_EQ(x.GetAttribute(x.GetRoot(), "v", buf, 1), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(x.GetAttribute(x.GetRoot(), "v", buf, 0), 0u);
  EXPECT_EQ(x.GetAttribute(x.GetRoot(), "v", nullptr, 10), 0u);
  EXPECT_EQ(x.GetAttribute(nullptr, "v", buf, sizeof(buf)), 0u);
}

TEST(XmlParserTest, DeepNestingIsCapped) {
  const int levels = CXMLParserTovrel::kMaxDepth + 50;
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  for (int i = 0; i < levels; ++i) text += "</e>";
  CXMLParserTovrel x;
  x.Load(text.c_str());
  int depth = 0;
  for (const CXMLElement* e = x.GetRoot(); e != nullptr;
       e = e->children.empty() ? nullptr : e->children[0].get()) {
    ++depth;
  }
  EXPECT_EQ(depth, CXMLParserTovrel::kMaxDepth + 1);
}

TEST(XmlParserTest, ManifestLikeDocument) {
  CXMLParserTovrel x;
  x.Load(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<update version=\"1.2.3.4\">\n"
      "  <file name=\"engine.7z\" url=\"http://h/e.7z\" hash=\"http://h/e.md4\" kind=\"1\"/>\n"
      "  <file name=\"extra.zip\" url=\"http://h/x.zip?a=1&amp;b=2\" kind=\"2\"></file>\n"
      "</update>\n");
  const CXMLElement* root = x.GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "update");
  EXPECT_EQ(Attr(x, root, "version"), "1.2.3.4");
  ASSERT_EQ(x.GetChildCount(root), 2);
  EXPECT_EQ(Attr(x, root->children[1].get(), "url"), "http://h/x.zip?a=1&b=2");
  EXPECT_EQ(Attr(x, x.FindChild(root, "File"), "hash"), "http://h/e.md4");
}

}  // namespace
