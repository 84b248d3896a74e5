#pragma once
// A small forgiving XML reader for the engine's update manifest. It finds markup by searching for
// '<' and '>', matches start and end tags by depth alone and never reports an error: bad input
// yields a partial tree. Names and values are the document's own bytes; nothing is converted.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CXMLElement;

// A comment or processing instruction, a text, or a CDATA section. `position` is the number of
// child elements the owner had when the item was met (for top-level comments: 1 once an element
// had been met at the top level, else 0).
struct CXMLComment {
  CXMLElement* owner = nullptr;
  std::string text;
  int position = 0;
};
struct CXMLText {
  CXMLElement* owner = nullptr;
  std::string text;
  int position = 0;
};
struct CXMLCData {
  CXMLElement* owner = nullptr;
  std::string text;
  int position = 0;
};

// Name and value as written in the document; references are decoded when they are read.
struct CXMLAttribute {
  std::string name;
  std::string value;
  CXMLElement* owner = nullptr;
};

struct CXMLDeclaration {
  std::string text;
  std::vector<CXMLComment> comments;  // top-level comments and processing instructions
};

class CXMLElement {
 public:
  std::string name;
  CXMLElement* parent = nullptr;
  std::vector<std::unique_ptr<CXMLElement>> children;  // in attachment order
  std::vector<CXMLAttribute> attributes;
  std::vector<CXMLComment> comments;
  std::vector<CXMLText> texts;
  std::vector<CXMLCData> cdata;
};

struct CXMLDocument {
  CXMLDeclaration declaration;
  std::unique_ptr<CXMLElement> root;  // null when the first top-level element never closes
};

class CXMLParserTovrel {
 public:
  // Elements nested deeper than this keep their start tag but their content is not read: the
  // manifest is network input and each level is parsed by a nested call.
  static constexpr int kMaxDepth = 256;

  CXMLParserTovrel() = default;
  virtual ~CXMLParserTovrel() = default;
  CXMLParserTovrel(const CXMLParserTovrel&) = delete;
  CXMLParserTovrel& operator=(const CXMLParserTovrel&) = delete;

  // Replaces the document; pointers from the previous one become invalid. Always leaves a document.
  void Load(const char* text);

  CXMLElement* GetRoot() const;
  int GetChildCount(const CXMLElement* element) const;
  // First child whose name equals `name` ignoring ASCII case.
  CXMLElement* FindChild(const CXMLElement* element, const char* name) const;
  // Decodes the value of the first attribute named exactly `name` into `out` (at most `out_size`
  // - 1 bytes, always terminated) and returns the number of bytes written before the NUL.
  size_t GetAttribute(const CXMLElement* element, const char* name, char* out,
                      size_t out_size) const;

  const CXMLDocument* GetDocument() const { return document_.get(); }

  // Resolves &amp; &quot; &apos; &lt; &gt; and numeric references; anything else is copied.
  static std::string Decode(const std::string& raw);

 private:
  std::unique_ptr<CXMLDocument> document_;
};
