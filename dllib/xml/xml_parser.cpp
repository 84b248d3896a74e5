/*
 * Builds an in-memory element tree from XML text with plain byte searches and returns a partial
 * tree instead of failing. Load copies the input and splits off everything up to the first "?>" as
 * the declaration. It hands the rest to LevelParser, which works one nesting level per call. For
 * each start tag it locates the closing tag by depth counting, parses the span between them with a
 * nested call, and attaches the element to its parent when the loop reaches that closing tag.
 * Comments, texts and CDATA sections are stored on their owner, and the lookup methods read the
 * finished tree, with references decoded only when an attribute is read.
 */
#include "xml/xml_parser.h"

#include <cstdint>
#include <cstring>

namespace {

// Stored as the declaration when the input has no "?>"; for empty input it is stored without the
// bytes that otherwise precede it.
const char kDefaultDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
const char kUtf8Bom[] = "\xEF\xBB\xBF";
// Ten digits keep a numeric reference below 16^10, far inside uint64_t, so the accumulation in
// Decode cannot overflow.
constexpr int kMaxReferenceDigits = 10;

// Returns null for an empty or inverted range, so callers may pass a p that has already run past
// end without memchr receiving a negative length.
const char* Find(const char* p, const char* end, char c) {
  if (p >= end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

// Jumps to each occurrence of the first byte, then compares the whole text; bounding the search at
// end - n + 1 keeps memcmp inside the range. Example: "]]>" in "a]]>" gives n = 3, a search of the
// first two bytes finds ']' at index 1, and memcmp matches there.
const char* FindText(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  for (; p != nullptr && end - p >= static_cast<ptrdiff_t>(n); ++p) {
    p = Find(p, end - n + 1, text[0]);
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, text, n) == 0) return p;
  }
  return nullptr;
}

bool StartsWith(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  return end - p >= static_cast<ptrdiff_t>(n) && std::memcmp(p, text, n) == 0;
}

// The '>' that ends the markup at `lt`, or null. A CDATA section ends only at its "]]>".
const char* MarkupEnd(const char* lt, const char* end) {
  // Returning close + 2 points at the '>' of "]]>", so a '>' inside the section does not end it.
  if (StartsWith(lt, end, "<![CDATA")) {
    const char* close = FindText(lt + 1, end, "]]>");
    return close != nullptr ? close + 2 : nullptr;
  }
  return Find(lt + 1, end, '>');
}

struct EndTag {
  const char* lt = nullptr;     // its '<'
  const char* after = nullptr;  // just past its '>'
};

// Finds the end tag that closes the element starting at `lt` by depth alone; names are not looked at.
bool FindMatchingEnd(const char* lt, const char* end, EndTag* match) {
  // depth counts start tags met from lt on; lt's own tag is the first and brings depth to 1, so a
  // closing tag met at depth 1 closes it.
  int depth = 0;
  const char* p = lt;
  for (;;) {
    const char* q = Find(p, end, '<');
    if (q == nullptr) return false;
    if (StartsWith(q, end, "</")) {
      const char* gt = Find(q, end, '>');
      if (gt == nullptr) return false;
      if (depth == 1) {
        *match = {q, gt + 1};
        return true;
      }
      --depth;
      p = gt + 1;
    } else if (StartsWith(q, end, "<!--") || StartsWith(q, end, "<?")) {
      // Comments and processing instructions are skipped up to their first '>' and leave depth
      // unchanged.
      const char* gt = Find(q, end, '>');
      if (gt == nullptr) return false;
      p = gt + 1;
    } else if (StartsWith(q, end, "<![CDATA")) {
      // Tags written inside a CDATA section are skipped along with it and not counted.
      const char* close = FindText(q + 1, end, "]]>");
      if (close == nullptr) return false;
      p = close + 3;
    } else {
      // A start tag ends at '>' or at a '/' outside double quotes, so the '/' in href="a/b" is not
      // read as a self-closing mark.
      bool quoted = false;
      const char* r = q + 1;
      for (; r < end; ++r) {
        if (*r == '"') quoted = !quoted;
        if (*r == '>' || (*r == '/' && !quoted)) break;
      }
      // An unterminated start tag leaves nothing that could be matched.
      if (r == end) return false;
      ++depth;
      if (*r == '/') --depth;  // an empty element opens and closes at once
      p = r + 1;
    }
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Writes '?' for zero, values past U+10FFFF and surrogate halves; otherwise uses the 1 to 4 byte
// form. Example: 0xE9 takes the two-byte branch: 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, uint64_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += '?';
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// -1 for any byte that is not a digit in the base, which ends a numeric reference in Decode.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One instance serves every nested call, so top-level comments reach the shared declaration and
// top_element_met_ is set once.
class LevelParser {
 public:
  explicit LevelParser(CXMLDeclaration& declaration) : declaration_(declaration) {}

  // Parses the text [p, end) whose elements belong to `parent` (none at the top level). Returns the
  // level's last element when it was never attached to a parent: at the top level, the root.
  std::unique_ptr<CXMLElement> Parse(CXMLElement* parent, const char* p, const char* end,
                                     int depth) {
    // At nested levels the closing-tag branch moves pending into parent, leaving it null; at the
    // top level nothing is attached, and the last element kept here becomes the root.
    std::unique_ptr<CXMLElement> pending;  // made, not yet attached
    CXMLElement* last = nullptr;
    for (;;) {
      // Text before each '<', and after the last one, goes to parent; at the top level OfferText
      // discards it.
      const char* lt = Find(p, end, '<');
      if (lt == nullptr) {
        OfferText(parent, p, end);
        break;
      }
      OfferText(parent, p, lt);
      const char* gt = MarkupEnd(lt, end);
      // A '<' with no closing '>' ends this level, and everything after it is ignored.
      if (gt == nullptr) break;

      if (StartsWith(lt, end, "<!--") || StartsWith(lt, end, "<?")) {
        // Cuts four bytes after '<' and two before '>': "<!-- x -->" keeps " x ", while "<!---->"
        // keeps an empty string.
        std::string kept = gt - 2 > lt + 4 ? std::string(lt + 4, gt - 2) : std::string();
        if (parent != nullptr) {
          parent->comments.push_back({parent, std::move(kept), ChildCount(parent)});
        } else {
          declaration_.comments.push_back({nullptr, std::move(kept), top_element_met_ ? 1 : 0});
        }
        p = gt + 1;
      } else if (StartsWith(lt, end, "<![CDATA[")) {
        // Outside every element a CDATA section has no owner to keep it: dropped.
        if (parent != nullptr) {
          // Nine bytes cover "<![CDATA[", and gt - 2 drops the "]]" before '>'.
          std::string kept = gt - 2 > lt + 9 ? std::string(lt + 9, gt - 2) : std::string();
          parent->cdata.push_back({parent, std::move(kept), ChildCount(parent)});
        }
        p = gt + 1;
      } else if (StartsWith(lt, end, "</")) {
        // Tag names are not compared; the end tags of nested elements were consumed by the nested
        // call, so the next one here belongs to pending.
        if (parent != nullptr && pending) Attach(parent, std::move(pending));
        p = gt + 1;
      } else {
        if (parent == nullptr) top_element_met_ = true;
        // A '/' just before '>' marks a self-closing tag with no content to parse.
        if (gt[-1] == '/') {
          auto element = MakeElement(lt + 1, gt, parent);
          if (parent != nullptr) {
            CXMLElement* made = Attach(parent, std::move(element));
            if (last == nullptr) last = made;
          } else if (last == nullptr) {
            pending = std::move(element);
            last = pending.get();
          }
          p = gt + 1;
        } else {
          EndTag match;
          // Without a matching closing tag, this element and everything after it are dropped from
          // the level.
          if (!FindMatchingEnd(lt, end, &match)) break;
          pending = MakeElement(lt + 1, gt, parent);
          last = pending.get();
          // Past kMaxDepth the element keeps its name and attributes but gets no children, texts,
          // comments or CDATA.
          if (depth < CXMLParserTovrel::kMaxDepth && gt + 1 <= match.lt) {
            // The result is ignored: at nested levels every element ends up attached to last by
            // the closing-tag branch.
            Parse(last, gt + 1, match.lt, depth + 1);
          }
          p = match.lt;  // the end tag is handled above and attaches the element
        }
      }
    }
    return pending;
  }

 private:
  static int ChildCount(const CXMLElement* e) { return static_cast<int>(e->children.size()); }

  static CXMLElement* Attach(CXMLElement* parent, std::unique_ptr<CXMLElement> child) {
    parent->children.push_back(std::move(child));
    return parent->children.back().get();
  }

  // Trims spaces, tabs, CR and LF at both ends, and drops whitespace-only runs entirely.
  static void OfferText(CXMLElement* parent, const char* b, const char* e) {
    if (parent == nullptr) return;
    while (b < e && IsSpace(*b)) ++b;
    while (e > b && IsSpace(e[-1])) --e;
    if (b == e) return;
    parent->texts.push_back({parent, std::string(b, e), ChildCount(parent)});
  }

  // [b, e) is the markup between '<' and '>'.
  static std::unique_ptr<CXMLElement> MakeElement(const char* b, const char* e,
                                                  CXMLElement* parent) {
    // The name stops at the first space, tab, '/', '>' or quote, and any '<' in it is skipped.
    auto element = std::make_unique<CXMLElement>();
    element->parent = parent;
    const char* q = b;
    for (; q < e; ++q) {
      const char c = *q;
      if (c == ' ' || c == '\t' || c == '/' || c == '>' || c == '"') break;
      if (c != '<') element->name += c;
    }
    // Each pair is read as name="value": the name is every byte up to '=' and the value runs from
    // after an optional quote to the next '"'. Example: a x="1" y="2" gives (x, 1) and then (y,
    // 2). Parsing stops at the first pair missing '=' or a closing quote, and earlier pairs are
    // kept.
    while (q < e) {
      const char c = *q;
      if (c == ' ' || c == '\t') {
        ++q;
        continue;
      }
      if (c == '>' || c == '/') break;
      const char* eq = Find(q, e, '=');
      if (eq == nullptr) break;
      const char* v = eq + 1;
      if (v < e && *v == '"') ++v;
      const char* close = Find(v, e, '"');
      if (close == nullptr) break;
      element->attributes.push_back({std::string(q, eq), std::string(v, close), element.get()});
      q = close + 1;
    }
    return element;
  }

  CXMLDeclaration& declaration_;
  bool top_element_met_ = false;
};

}  // namespace

std::string CXMLParserTovrel::Decode(const std::string& raw) {
  static const struct {
    const char* entity;
    char value;
  } kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    if (*p != '&') {
      out += *p++;
      continue;
    }
    bool done = false;
    for (const auto& e : kEntities) {
      if (StartsWith(p, end, e.entity)) {
        out += e.value;
        p += std::strlen(e.entity);
        done = true;
        break;
      }
    }
    if (done) continue;
    // "&#" with no digits falls through and the '&' is copied, so "&#;" stays "&#;".
    if (StartsWith(p, end, "&#")) {
      const char* d = p + 2;
      int base = 10;
      if (d < end && (*d == 'x' || *d == 'X')) {
        base = 16;
        ++d;
      }
      uint64_t value = 0;
      int digits = 0;
      // Example: "&#65;" reads 6, then 6*10+5 = 65, stops at ';', consumes it and appends 'A'.
      for (; d < end && digits < kMaxReferenceDigits; ++d, ++digits) {
        const int v = DigitValue(*d, base);
        if (v < 0) break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
      }
      if (digits > 0) {
        if (d < end && *d == ';') ++d;  // the terminator only when it is there
        AppendUtf8(out, value);
        p = d;
        continue;
      }
    }
    out += *p++;
  }
  return out;
}

// Empty or null input, and text with no '<' after the declaration, get an element named root;
// otherwise root is whatever the top-level parse returns, which may be null.
void CXMLParserTovrel::Load(const char* text) {
  document_ = std::make_unique<CXMLDocument>();
  auto empty_root = [] {
    auto root = std::make_unique<CXMLElement>();
    root->name = "root";
    return root;
  };
  if (text == nullptr || *text == '\0') {
    document_->declaration.text = kDefaultDeclaration;
    document_->root = empty_root();
    return;
  }
  // Every element stores its own strings, so nothing refers to copy after Load returns; the text
  // ends at its first NUL.
  const std::string copy(text);
  const char* begin = copy.data();
  const char* end = begin + copy.size();

  const char* start = begin;
  // The first "?>" anywhere in the text ends the declaration, whatever precedes it.
  if (const char* decl_end = FindText(begin, end, "?>")) {
    document_->declaration.text.assign(begin, decl_end + 2);
    start = decl_end + 2;
  } else {
    document_->declaration.text = std::string(kUtf8Bom) + kDefaultDeclaration;
  }

  // Bytes between the declaration and the first '<' are skipped.
  const char* lt = Find(start, end, '<');
  if (lt == nullptr) {
    document_->root = empty_root();
    return;
  }
  LevelParser parser(document_->declaration);
  document_->root = parser.Parse(nullptr, lt, end, 0);
}

CXMLElement* CXMLParserTovrel::GetRoot() const {
  return document_ ? document_->root.get() : nullptr;
}

int CXMLParserTovrel::GetChildCount(const CXMLElement* element) const {
  return element != nullptr ? static_cast<int>(element->children.size()) : 0;
}

// Only direct children are searched, in attachment order.
CXMLElement* CXMLParserTovrel::FindChild(const CXMLElement* element, const char* name) const {
  if (element == nullptr || name == nullptr) return nullptr;
  for (const auto& child : element->children) {
    if (EqualsIgnoringAsciiCase(child->name, name)) return child.get();
  }
  return nullptr;
}

// The stored name is decoded before comparing, so a name written with &amp; matches '&'. Example:
// value "a&lt;b" with out_size 3 decodes to "a<b", copies 2 bytes and leaves "a<".
size_t CXMLParserTovrel::GetAttribute(const CXMLElement* element, const char* name, char* out,
                                      size_t out_size) const {
  if (element == nullptr || name == nullptr || out == nullptr || out_size == 0) return 0;
  for (const auto& attribute : element->attributes) {
    if (Decode(attribute.name) != name) continue;
    const std::string value = Decode(attribute.value);
    const size_t n = value.size() < out_size - 1 ? value.size() : out_size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return n;
  }
  // When no attribute matches, out still holds an empty string.
  out[0] = '\0';
  return 0;
}
