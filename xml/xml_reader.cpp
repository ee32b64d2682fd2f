// The XML pull reader: a tokenizer whose only state is the previous token, and a node layer
// that assembles tokens into nodes and keeps the stack of open elements.
//
// Nothing here copies the document. Tokens, nodes, attributes and namespace declarations are
// spans into it; text is copied only when a caller asks for a name or a value. Lists (the
// node's attributes, an element's namespace declarations, the element stack) grow by five
// entries at a time and keep their old contents when the heap runs out.

#include "xml/xml_reader.h"

#include "runtime/runtime.h"

namespace {

// ---- Character classes -------------------------------------------------------------------

enum CharClass : uint8_t {
  kClsWhitespace,
  kClsLt,
  kClsGt,
  kClsSlash,
  kClsQuestion,
  kClsBang,
  kClsEquals,
  kClsColon,
  kClsSemicolon,
  kClsAmp,
  kClsHyphen,
  kClsLBracket,
  kClsRBracket,
  kClsDQuote,
  kClsSQuote,
  kClsOrdinary,
  kClsInvalid,
  kClsEnd,  // a position at or beyond the end of the text
};

// Classes of the units below 0x80; every other unit is classified by range.
constexpr CharClass MakeAsciiClass(unsigned c) {
  // The case labels take the markup characters and the four whitespace units out first, so the
  // default sees only the rest. There, a control unit such as 0x01 is invalid, while letters,
  // digits, other punctuation and 0x7F are ordinary.
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
      return kClsWhitespace;
    case '<':
      return kClsLt;
    case '>':
      return kClsGt;
    case '/':
      return kClsSlash;
    case '?':
      return kClsQuestion;
    case '!':
      return kClsBang;
    case '=':
      return kClsEquals;
    case ':':
      return kClsColon;
    case ';':
      return kClsSemicolon;
    case '&':
      return kClsAmp;
    case '-':
      return kClsHyphen;
    case '[':
      return kClsLBracket;
    case ']':
      return kClsRBracket;
    case '"':
      return kClsDQuote;
    case '\'':
      return kClsSQuote;
    default:
      return c < 0x20 ? kClsInvalid : kClsOrdinary;
  }
}

// The array is wrapped in a struct because a C++ function cannot return a bare array, and
// MakeAsciiClasses has to return the whole table.
struct AsciiClasses {
  CharClass of[128];
};

constexpr AsciiClasses MakeAsciiClasses() {
  AsciiClasses table{};
  for (unsigned c = 0; c < 128; ++c) table.of[c] = MakeAsciiClass(c);
  return table;
}

// Built at compile time, so classifying a unit is a single load. An index must be below 0x80; both
// ClassAt and the text loop in ReadContentToken test that before they use the table.
constexpr AsciiClasses kAscii = MakeAsciiClasses();

// ---- Records -----------------------------------------------------------------------------

enum TokenType : uint32_t {
  kTokNone = 0,  // before the first token
  kTokEnd = 1,
  kTokText = 2,
  kTokSpaceText = 3,
  kTokReference = 4,
  kTokLt = 5,
  kTokLtSlash = 6,
  kTokName = 7,
  // Covers the prefix only. The ":" that was seen after it becomes a kTokColon of its own on the
  // next call, and the same holds for kTokXmlnsColon.
  kTokPrefix = 8,
  kTokColon = 9,
  kTokTagSpace = 10,
  kTokEquals = 11,
  kTokOpenQuote = 12,
  kTokCloseQuote = 13,
  kTokValue = 14,
  kTokGt = 15,
  kTokSlashGt = 16,
  kTokXmlnsColon = 17,
  // Covers just the five units of "xmlns". The "=" that decided the type is left in place and is
  // read next as kTokEquals.
  kTokXmlnsEquals = 18,
  kTokXmlDecl = 19,
  kTokPiOpen = 20,
  kTokPiTarget = 21,
  kTokPiData = 22,
  kTokPiClose = 23,
  kTokCDataOpen = 24,
  kTokCDataText = 25,
  kTokCDataClose = 26,
  kTokCommentOpen = 27,
  kTokCommentText = 28,
  kTokCommentClose = 29,
};

// Marks a node that was not read (after a failure, or while a read is under way).
constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// A piece of the document with no terminating zero, so the length must always travel with the
// pointer. It stays valid only while the caller's document does.
struct Span {
  const WCHAR* text;
  size_t length;
};

// The type and the end are all that NextToken needs to go on. The span is there for the node
// layer, which has to copy it before asking for the next token, because Emit overwrites it.
struct Token {
  uint32_t type;
  size_t end;  // position just after the token, where the next one starts
  Span span;
};

struct Attribute {
  Span name;
  Span prefix;
  Span uri;
  Span value;
};

struct NsDecl {
  Span prefix;  // empty for the default namespace
  Span uri;
};

// Owns the items block, while the spans inside it point into the document. Copying the struct
// copies only the pointer, so after a copy exactly one holder may call FreeDecls.
struct DeclList {
  NsDecl* items;
  uint32_t count;
  uint32_t capacity;
};

// An open element. The name and prefix are kept for matching the end tag, and the declarations for
// resolving prefixes anywhere inside the element.
struct StackEntry {
  Span name;
  Span prefix;
  DeclList decls;
};

struct Node {
  // Holds an XmlNodeType value or kNoNode, which is why it is a plain integer and not the
  // enumeration.
  uint32_t type;
  Span name;
  Span prefix;
  Span uri;
  Span value;
  Attribute* attributes;
  // Counts the entries that belong to the current node. The capacity beside it describes the
  // block, which outlives the node, so entries at or past the count are leftovers or were never
  // written.
  uint32_t attribute_count;
  uint32_t attribute_capacity;
};

constexpr uint32_t kListGrowth = 5;

}  // namespace

struct XmlReader {
  const WCHAR* text;
  size_t length;
  uint32_t depth;  // open elements; also the number of stack entries in use
  // Set by the first "<" of an element or by "<?xml". ReadNode refuses other constructs until
  // then, and refuses a declaration afterwards.
  bool started;
  // Set when an element starts at depth 0, so that a second one at that depth is refused.
  bool root_seen;
  // The kind of quote that opened the current attribute value. Only the same kind closes it, so
  // 'a"b' is one value of three units.
  CharClass quote_class;
  // Entries below depth are live and own their declaration lists. The block moves when it grows,
  // so a pointer to an entry must not be kept across a start tag.
  StackEntry* stack;
  uint32_t stack_capacity;
  Token token;
  Node node;
  // Once set it is never reset. CheckReader hands it back from every later read or query, so a
  // caller cannot carry on past a failed read.
  NTSTATUS failure;  // the status of the read that failed; 0 while the reader is sound
};

namespace {

// ---- Heap helpers ------------------------------------------------------------------------

void* Allocate(size_t bytes) {
  HANDLE heap = GetProcessHeap();
  if (heap == nullptr) return nullptr;
  return HeapAlloc(heap, 0, bytes, nullptr);
}

void Release(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// Makes room for one more entry. On failure the list is unchanged.
NTSTATUS GrowIfFull(void** items, uint32_t count, uint32_t* capacity, size_t entry_size) {
  // With a growth step of 5 the capacity runs 0, 5, 10 and so on: a count of 5 in a capacity of 5
  // moves the list to a block of 10, and the next four calls return here.
  if (count < *capacity) return XML_S_OK;
  uint32_t new_capacity = *capacity + kListGrowth;
  // The first test catches wraparound of the 32-bit capacity, the second a byte size that would
  // not fit in size_t. Either would otherwise lead to a block smaller than the capacity claims.
  if (new_capacity < *capacity ||
      static_cast<size_t>(new_capacity) > static_cast<size_t>(-1) / entry_size) {
    return XML_E_NO_MEMORY;
  }
  void* grown = Allocate(static_cast<size_t>(new_capacity) * entry_size);
  if (grown == nullptr) return XML_E_NO_MEMORY;
  const uint8_t* from = static_cast<const uint8_t*>(*items);
  uint8_t* to = static_cast<uint8_t*>(grown);
  for (size_t i = 0; i < static_cast<size_t>(count) * entry_size; ++i) to[i] = from[i];
  // The old block goes only after its entries are copied and the new block is certain. That order
  // is what leaves the list intact when the allocation fails.
  Release(*items);
  *items = grown;
  *capacity = new_capacity;
  return XML_S_OK;
}

// Makes a zero-terminated copy on the process heap, which then belongs to whoever receives it. An
// empty span gives a block holding just the terminator, so success never yields null.
NTSTATUS CopySpan(const WCHAR* text, size_t length, WCHAR** out) {
  *out = nullptr;
  // Keeps (length + 1) * sizeof(WCHAR) from wrapping around to a small number.
  if (length >= static_cast<size_t>(-1) / sizeof(WCHAR) - 1) return XML_E_NO_MEMORY;
  WCHAR* copy = static_cast<WCHAR*>(Allocate((length + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return XML_E_NO_MEMORY;
  for (size_t i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;
  *out = copy;
  return XML_S_OK;
}

// Compares unit by unit with no case folding, so "A" and "a" are different names.
bool SpanEquals(Span a, Span b) {
  if (a.length != b.length) return false;
  for (size_t i = 0; i < a.length; ++i) {
    if (a.text[i] != b.text[i]) return false;
  }
  return true;
}

bool SpanIs(Span a, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != 0; ++i) {
    if (i >= a.length || a.text[i] != static_cast<WCHAR>(static_cast<unsigned char>(ascii[i])))
      return false;
  }
  // The literal has matched by now, but the span may be longer. Without this test "xmlnsx" would
  // pass for "xmlns".
  return i == a.length;
}

// ---- Tokenizer ---------------------------------------------------------------------------

CharClass ClassAt(const XmlReader* r, size_t pos) {
  // Positions past the end have a class of their own, so the scanners can look one unit ahead
  // without checking the length, and their loops stop when they meet it.
  if (pos >= r->length) return kClsEnd;
  WCHAR c = r->text[pos];
  if (c < 0x80) return kAscii.of[c];
  if (c < 0xD800 || (c >= 0xE000 && c <= 0xFFFD)) return kClsOrdinary;
  // What remains is the surrogate range 0xD800 to 0xDFFF and the units 0xFFFE and 0xFFFF.
  return kClsInvalid;
}

// True if the ASCII text `lit` stands at `pos` (within the document).
bool LiteralAt(const XmlReader* r, size_t pos, const char* lit) {
  for (size_t i = 0; lit[i] != 0; ++i) {
    if (pos + i >= r->length ||
        r->text[pos + i] != static_cast<WCHAR>(static_cast<unsigned char>(lit[i])))
      return false;
  }
  return true;
}

// Sets the current token and returns success, so that a scanner can finish with it in one
// statement. A scanner that fails never gets here, which leaves the previous token in place.
NTSTATUS Emit(XmlReader* r, uint32_t type, size_t start, size_t end) {
  r->token.type = type;
  r->token.end = end;
  r->token.span.text = r->text + start;
  r->token.span.length = end - start;
  return XML_S_OK;
}

size_t SkipWhitespace(const XmlReader* r, size_t pos) {
  while (ClassAt(r, pos) == kClsWhitespace) ++pos;
  return pos;
}

// A name runs up to "=", "/", ">", whitespace or ":" (and "?" for a processing-instruction
// target); "<", an invalid unit or the end of input inside it fails. Sets *end.
bool ScanName(const XmlReader* r, size_t pos, bool stop_at_question, size_t* end) {
  for (;;) {
    switch (ClassAt(r, pos)) {
      case kClsEquals:
      case kClsSlash:
      case kClsGt:
      case kClsWhitespace:
      case kClsColon:
        *end = pos;
        return true;
      // In a tag "?" is just another unit of the name. In a processing instruction it ends the
      // target, so "<?a?>" gives the target "a" and leaves "?>" to be read.
      case kClsQuestion:
        if (stop_at_question) {
          *end = pos;
          return true;
        }
        break;
      case kClsLt:
      case kClsInvalid:
      case kClsEnd:
        return false;
      default:
        break;
    }
    ++pos;
  }
}

// Reads one token outside of any tag. A run of text ends at "<" or "&", so "a&lt;b" comes out as
// three tokens, and later three nodes: text, reference, text.
NTSTATUS ReadContentToken(XmlReader* r, size_t p) {
  switch (ClassAt(r, p)) {
    case kClsEnd:
      return Emit(r, kTokEnd, p, p);
    case kClsInvalid:
      return XML_E_SYNTAX;
    case kClsAmp:
      for (size_t q = p + 1;; ++q) {
        CharClass c = ClassAt(r, q);
        if (c == kClsEnd || c == kClsInvalid) return XML_E_SYNTAX;
        // The token takes in both "&" and ";". Whether the reference means anything is not decided
        // here but in DecodeReference, when the value is asked for.
        if (c == kClsSemicolon) return Emit(r, kTokReference, p, q + 1);
      }
    case kClsLt:
      switch (ClassAt(r, p + 1)) {
        case kClsSlash:
          return Emit(r, kTokLtSlash, p, p + 2);
        case kClsQuestion:
          // The declaration is tested before the general "<?" case, which would otherwise swallow
          // it. The token covers the five units of "<?xml", so the next one starts right behind
          // them.
          if (LiteralAt(r, p + 2, "xml")) return Emit(r, kTokXmlDecl, p, p + 5);
          return Emit(r, kTokPiOpen, p, p + 2);
        case kClsBang:
          if (LiteralAt(r, p + 2, "--")) return Emit(r, kTokCommentOpen, p, p + 4);
          if (LiteralAt(r, p + 2, "[CDATA[")) return Emit(r, kTokCDataOpen, p, p + 9);
          return XML_E_SYNTAX;
        default:
          return Emit(r, kTokLt, p, p + 1);
      }
    default: {
      // The hottest loop of the reader: the units are classified inline.
      bool all_space = true;
      // The unit at p is known to be neither "<", "&", invalid nor the end, so the loop takes at
      // least one unit and a text token is never empty.
      size_t q = p;
      for (; q < r->length; ++q) {
        WCHAR c = r->text[q];
        if (c < 0x80) {
          CharClass k = kAscii.of[c];
          if (k == kClsLt || k == kClsAmp) break;
          if (k == kClsInvalid) return XML_E_SYNTAX;
          if (k != kClsWhitespace) all_space = false;
        } else if (c < 0xD800 || (c >= 0xE000 && c <= 0xFFFD)) {
          all_space = false;
        } else {
          return XML_E_SYNTAX;
        }
      }
      // One unit that is not whitespace makes the whole run text: a newline and two spaces before
      // "<" are kTokSpaceText, but with an "a" after them they are kTokText.
      return Emit(r, all_space ? kTokSpaceText : kTokText, p, q);
    }
  }
}

// Inside a tag: after a name, tag whitespace, a closing quote or "xmlns" before "=".
NTSTATUS ReadTagToken(XmlReader* r, size_t p, uint32_t prev) {
  switch (ClassAt(r, p)) {
    case kClsWhitespace:
      return Emit(r, kTokTagSpace, p, SkipWhitespace(r, p));
    case kClsGt:
      return Emit(r, kTokGt, p, p + 1);
    case kClsSlash:
      // "/" is accepted only as part of "/>", so a slash with a space behind it fails.
      if (ClassAt(r, p + 1) != kClsGt) return XML_E_SYNTAX;
      return Emit(r, kTokSlashGt, p, p + 2);
    case kClsQuestion:
      if (ClassAt(r, p + 1) != kClsGt) return XML_E_SYNTAX;
      return Emit(r, kTokPiClose, p, p + 2);
    case kClsEquals:
      // An "=" has to follow directly on an attribute name or "xmlns"; after whitespace or a
      // closing quote it is an error.
      if (prev != kTokName && prev != kTokXmlnsEquals) return XML_E_SYNTAX;
      return Emit(r, kTokEquals, p, p + 1);
    default:
      break;
  }
  // A new name needs whitespace before it, so a="1"b="2" fails at the "b". This also stops a
  // second colon, as in "a:b:c", where the previous token is the name "b".
  if (prev != kTokTagSpace) return XML_E_SYNTAX;
  // After whitespace: an attribute name, which must be followed by ":" or "=".
  size_t q;
  if (!ScanName(r, p, false, &q)) return XML_E_SYNTAX;
  Span name = {r->text + p, q - p};
  // Whether a name declares a namespace is settled by the whole word and the unit after it:
  // xmlns:p gives kTokXmlnsColon, xmlns= gives kTokXmlnsEquals, and xmlnsx= is an ordinary name.
  bool xmlns = SpanIs(name, "xmlns");
  switch (ClassAt(r, q)) {
    case kClsColon:
      return Emit(r, xmlns ? kTokXmlnsColon : kTokPrefix, p, q);
    case kClsEquals:
      return Emit(r, xmlns ? kTokXmlnsEquals : kTokName, p, q);
    default:
      return XML_E_SYNTAX;
  }
}

// Reads the token that follows the current one.
NTSTATUS NextToken(XmlReader* r) {
  uint32_t prev = r->token.type;
  size_t p = r->token.end;
  switch (prev) {
    case kTokNone:
    case kTokText:
    case kTokSpaceText:
    case kTokReference:
    case kTokGt:
    case kTokSlashGt:
    case kTokPiClose:
    case kTokCDataClose:
    case kTokCommentClose:
      return ReadContentToken(r, p);

    case kTokLt:
    case kTokLtSlash:
    case kTokColon: {
      size_t q;
      if (!ScanName(r, p, false, &q)) return XML_E_SYNTAX;
      // A name after a colon is already the local part, so it is never taken for another prefix.
      bool prefix = prev != kTokColon && ClassAt(r, q) == kClsColon;
      return Emit(r, prefix ? kTokPrefix : kTokName, p, q);
    }

    case kTokPrefix:
    case kTokXmlnsColon:
      if (ClassAt(r, p) != kClsColon) return XML_E_SYNTAX;
      return Emit(r, kTokColon, p, p + 1);

    case kTokName:
    case kTokTagSpace:
    case kTokCloseQuote:
    case kTokXmlnsEquals:
      return ReadTagToken(r, p, prev);

    case kTokEquals: {
      CharClass c = ClassAt(r, p);
      if (c == kClsDQuote || c == kClsSQuote) {
        r->quote_class = c;
        return Emit(r, kTokOpenQuote, p, p + 1);
      }
      if (c == kClsWhitespace) return Emit(r, kTokTagSpace, p, SkipWhitespace(r, p));
      return XML_E_SYNTAX;
    }

    case kTokOpenQuote:
      for (size_t q = p;; ++q) {
        CharClass c = ClassAt(r, q);
        // The quote is tested first, so an empty value gives a kTokValue of length 0 and not an
        // error.
        if (c == r->quote_class) return Emit(r, kTokValue, p, q);
        if (c == kClsLt || c == kClsEnd || c == kClsInvalid) return XML_E_SYNTAX;
      }

    case kTokValue:
      if (ClassAt(r, p) != r->quote_class) return XML_E_SYNTAX;
      return Emit(r, kTokCloseQuote, p, p + 1);

    case kTokXmlDecl:
      if (ClassAt(r, p) != kClsWhitespace) return XML_E_SYNTAX;
      return Emit(r, kTokTagSpace, p, SkipWhitespace(r, p));

    case kTokPiOpen: {
      size_t q;
      if (!ScanName(r, p, true, &q)) return XML_E_SYNTAX;
      return Emit(r, kTokPiTarget, p, q);
    }

    case kTokPiTarget:
      if (LiteralAt(r, p, "?>")) return Emit(r, kTokPiClose, p, p + 2);
      if (ClassAt(r, p) != kClsWhitespace) return XML_E_SYNTAX;
      // The scan starts at the whitespace and keeps it, so the data of "<?a b?>" is " b" with the
      // leading space.
      for (size_t q = p;; ++q) {
        CharClass c = ClassAt(r, q);
        if (c == kClsEnd || c == kClsInvalid) return XML_E_SYNTAX;
        if (c == kClsQuestion && ClassAt(r, q + 1) == kClsGt) return Emit(r, kTokPiData, p, q);
      }

    case kTokPiData:
      if (!LiteralAt(r, p, "?>")) return XML_E_SYNTAX;
      return Emit(r, kTokPiClose, p, p + 2);

    case kTokCDataOpen:
      for (size_t q = p;; ++q) {
        CharClass c = ClassAt(r, q);
        if (c == kClsEnd || c == kClsInvalid) return XML_E_SYNTAX;
        // The literal is tried at each "]", so in "x]]]>" the first one is passed over and the
        // text is "x]".
        if (c == kClsRBracket && LiteralAt(r, q, "]]>")) return Emit(r, kTokCDataText, p, q);
      }

    case kTokCDataText:
      if (!LiteralAt(r, p, "]]>")) return XML_E_SYNTAX;
      return Emit(r, kTokCDataClose, p, p + 3);

    case kTokCommentOpen:
      for (size_t q = p;; ++q) {
        CharClass c = ClassAt(r, q);
        if (c == kClsEnd || c == kClsInvalid) return XML_E_SYNTAX;
        if (c == kClsHyphen && ClassAt(r, q + 1) == kClsHyphen) {
          return Emit(r, kTokCommentText, p, q);
        }
      }

    case kTokCommentText:
      // The text stopped at the first "--"; only "-->" may follow.
      if (!LiteralAt(r, p, "-->")) return XML_E_SYNTAX;
      return Emit(r, kTokCommentClose, p, p + 3);

    default:  // after the end of input, and anything unknown
      return XML_E_SYNTAX;
  }
}

// Reads the next token and requires it to be of `type`.
NTSTATUS Expect(XmlReader* r, uint32_t type) {
  NTSTATUS status = NextToken(r);
  if (status != XML_S_OK) return status;
  return r->token.type == type ? XML_S_OK : XML_E_SYNTAX;
}

// ---- Node layer --------------------------------------------------------------------------

void FreeDecls(DeclList* decls) {
  Release(decls->items);
  decls->items = nullptr;
  decls->count = decls->capacity = 0;
}

// The attribute list stays for the next element, so a document's elements share one block
// instead of taking and freeing one each; XmlReaderDestroy frees it.
void ClearNode(XmlReader* r) {
  Attribute* attributes = r->node.attributes;
  uint32_t capacity = r->node.attribute_capacity;
  // Emptying the whole record resets the attribute count to 0, so the kept block is filled again
  // from its first entry.
  Node empty = {};
  r->node = empty;
  r->node.type = kNoNode;
  r->node.attributes = attributes;
  r->node.attribute_capacity = capacity;
}

// Finds the URI of `prefix` in `own` (the element's own declarations), then in the open
// elements from the innermost outward. An empty prefix matches the default declaration.
bool LookupNamespace(const XmlReader* r, const DeclList* own, Span prefix, Span* uri) {
  if (own != nullptr) {
    for (uint32_t i = 0; i < own->count; ++i) {
      if (SpanEquals(own->items[i].prefix, prefix)) {
        *uri = own->items[i].uri;
        return true;
      }
    }
  }
  // Going from the innermost element outward lets an inner declaration hide an outer one with the
  // same prefix.
  for (uint32_t level = r->depth; level > 0; --level) {
    const DeclList& decls = r->stack[level - 1].decls;
    for (uint32_t i = 0; i < decls.count; ++i) {
      if (SpanEquals(decls.items[i].prefix, prefix)) {
        *uri = decls.items[i].uri;
        return true;
      }
    }
  }
  return false;
}

NTSTATUS ResolveRecord(const XmlReader* r, const DeclList* own, Span prefix, Span* uri) {
  if (LookupNamespace(r, own, prefix, uri)) return XML_S_OK;
  // No match for an empty prefix just means that there is no default namespace; the URI is then
  // left as the caller set it, which is empty.
  return prefix.length != 0 ? XML_E_SYNTAX : XML_S_OK;  // an undeclared prefix
}

// Resolves the current node's name and each of its attributes. Every attribute is checked,
// so an undeclared attribute prefix fails whatever the element's own prefix resolves to.
NTSTATUS ResolveNode(XmlReader* r, const DeclList* own) {
  NTSTATUS status = ResolveRecord(r, own, r->node.prefix, &r->node.uri);
  for (uint32_t i = 0; status == XML_S_OK && i < r->node.attribute_count; ++i) {
    Attribute* a = &r->node.attributes[i];
    status = ResolveRecord(r, own, a->prefix, &a->uri);
  }
  return status;
}

// The optional prefix and ":", then the local name, starting from the next token.
NTSTATUS ReadQualifiedName(XmlReader* r, Span* prefix, Span* name) {
  NTSTATUS status = NextToken(r);
  if (status != XML_S_OK) return status;
  // An empty prefix still gets a pointer into the document, at the start of the name, so the span
  // can be compared and resolved like any other.
  Span none = {r->token.span.text, 0};
  *prefix = none;
  if (r->token.type == kTokPrefix) {
    *prefix = r->token.span;
    if ((status = Expect(r, kTokColon)) != XML_S_OK) return status;
    if ((status = Expect(r, kTokName)) != XML_S_OK) return status;
  } else if (r->token.type != kTokName) {
    return XML_E_SYNTAX;
  }
  *name = r->token.span;
  return XML_S_OK;
}

struct ParsedAttribute {
  bool is_declaration;
  Span prefix;  // of the attribute, or the declared prefix of a declaration
  Span name;
  Span value;
};

// One attribute, starting at the current token. Leaves the reader on the token after the
// closing quote and one optional whitespace token.
NTSTATUS ReadAttribute(XmlReader* r, ParsedAttribute* out) {
  NTSTATUS status;
  Span none = {r->token.span.text, 0};
  out->is_declaration = false;
  out->prefix = none;
  out->name = none;
  switch (r->token.type) {
    case kTokPrefix:
      out->prefix = r->token.span;
      if ((status = Expect(r, kTokColon)) != XML_S_OK) return status;
      if ((status = Expect(r, kTokName)) != XML_S_OK) return status;
      out->name = r->token.span;
      break;
    case kTokXmlnsColon:
      out->is_declaration = true;
      out->name = r->token.span;
      if ((status = Expect(r, kTokColon)) != XML_S_OK) return status;
      if ((status = Expect(r, kTokName)) != XML_S_OK) return status;
      out->prefix = r->token.span;
      break;
    case kTokName:
      out->name = r->token.span;
      break;
    case kTokXmlnsEquals:
      out->is_declaration = true;
      out->name = r->token.span;
      break;
    default:
      return XML_E_SYNTAX;
  }
  // From here the tokens must come one straight after another, and Expect turns any other sequence
  // into a syntax error.
  if ((status = Expect(r, kTokEquals)) != XML_S_OK) return status;
  if ((status = Expect(r, kTokOpenQuote)) != XML_S_OK) return status;
  if ((status = Expect(r, kTokValue)) != XML_S_OK) return status;
  out->value = r->token.span;
  if ((status = Expect(r, kTokCloseQuote)) != XML_S_OK) return status;
  if ((status = NextToken(r)) != XML_S_OK) return status;
  // Taking the whitespace here means the callers' loops see either the start of another attribute
  // or the closing token.
  if (r->token.type == kTokTagSpace) status = NextToken(r);
  return status;
}

NTSTATUS AppendAttribute(XmlReader* r, const ParsedAttribute& parsed) {
  NTSTATUS status =
      GrowIfFull(reinterpret_cast<void**>(&r->node.attributes), r->node.attribute_count,
                 &r->node.attribute_capacity, sizeof(Attribute));
  if (status != XML_S_OK) return status;
  // The count goes up only once room is certain, so it never takes in an entry that was not
  // written.
  Attribute* a = &r->node.attributes[r->node.attribute_count++];
  a->name = parsed.name;
  a->prefix = parsed.prefix;
  a->uri.text = parsed.value.text;
  // Empty until ResolveNode fills it in. The attributes of the XML declaration are not resolved
  // and keep it empty.
  a->uri.length = 0;
  a->value = parsed.value;
  return XML_S_OK;
}

NTSTATUS AppendDecl(DeclList* decls, const ParsedAttribute& parsed) {
  NTSTATUS status = GrowIfFull(reinterpret_cast<void**>(&decls->items), decls->count,
                               &decls->capacity, sizeof(NsDecl));
  if (status != XML_S_OK) return status;
  NsDecl* d = &decls->items[decls->count++];
  d->prefix = parsed.prefix;
  d->uri = parsed.value;
  return XML_S_OK;
}

// After "<": the name, the attributes and ">" or "/>".
NTSTATUS ReadStartTag(XmlReader* r) {
  // Local until the element is known to be valid and to stay open. The list is not on the stack
  // while the tag is read, which is why ResolveNode receives it separately.
  DeclList decls = {};
  NTSTATUS status = ReadQualifiedName(r, &r->node.prefix, &r->node.name);
  if (status == XML_S_OK) status = NextToken(r);
  if (status == XML_S_OK && r->token.type == kTokTagSpace) status = NextToken(r);
  while (status == XML_S_OK && r->token.type != kTokGt && r->token.type != kTokSlashGt) {
    ParsedAttribute parsed;
    status = ReadAttribute(r, &parsed);
    if (status != XML_S_OK) break;
    // Declarations go to their own list, so they do not appear among the node's attributes or in
    // their count: a tag with xmlns:p="u" and x="1" has one attribute.
    status = parsed.is_declaration ? AppendDecl(&decls, parsed) : AppendAttribute(r, parsed);
  }
  // Has to wait for the end of the tag, because a declaration may come after its use: in <p:a
  // xmlns:p="u"> the prefix is read before it is declared.
  if (status == XML_S_OK) status = ResolveNode(r, &decls);
  if (status == XML_S_OK && r->token.type == kTokGt) {
    status = GrowIfFull(reinterpret_cast<void**>(&r->stack), r->depth, &r->stack_capacity,
                        sizeof(StackEntry));
    if (status == XML_S_OK) {
      StackEntry* top = &r->stack[r->depth++];
      top->name = r->node.name;
      top->prefix = r->node.prefix;
      top->decls = decls;  // the stack entry owns the list from here on
      // Turns the FreeDecls below into a no-op for a list that was handed over. Without it the
      // stack entry would keep a pointer to a freed block.
      decls.items = nullptr;
      r->node.type = XmlNodeType_Element;
    }
  } else if (status == XML_S_OK) {
    r->node.type = XmlNodeType_EmptyElement;
  }
  // Reached on failure and for an empty element too, where the list is still local. The resolved
  // URIs survive this, since they are spans into the document and not into the list.
  FreeDecls(&decls);
  return status;
}

// After "</": the name, optional whitespace and ">", matched against the innermost element.
NTSTATUS ReadEndTag(XmlReader* r) {
  NTSTATUS status = ReadQualifiedName(r, &r->node.prefix, &r->node.name);
  if (status == XML_S_OK) status = NextToken(r);
  if (status == XML_S_OK && r->token.type == kTokTagSpace) status = NextToken(r);
  if (status != XML_S_OK) return status;
  if (r->token.type != kTokGt || r->depth == 0) return XML_E_SYNTAX;
  StackEntry* top = &r->stack[r->depth - 1];
  // Prefix and name are compared as written. Two prefixes bound to the same URI do not match each
  // other.
  if (!SpanEquals(top->prefix, r->node.prefix) || !SpanEquals(top->name, r->node.name)) {
    return XML_E_SYNTAX;
  }
  // The element is still on the stack at this point, so a prefix that it declared itself can be
  // resolved. Popping it first would make </p:a> fail when <p:a> carries the declaration of p.
  status = ResolveRecord(r, nullptr, r->node.prefix, &r->node.uri);
  if (status != XML_S_OK) return status;
  FreeDecls(&top->decls);
  --r->depth;
  r->node.type = XmlNodeType_EndElement;
  return XML_S_OK;
}

// After "<?xml": version="1.0", then optionally encoding and standalone, in this order.
NTSTATUS ReadDeclaration(XmlReader* r) {
  NTSTATUS status = Expect(r, kTokTagSpace);
  if (status == XML_S_OK) status = NextToken(r);
  // The stage only goes up, which enforces the order and rejects repeats. Version then standalone
  // goes 0, 1, 3; an encoding after that finds stage 3 and fails.
  int stage = 0;  // 1 after version, 2 after encoding, 3 after standalone
  while (status == XML_S_OK && r->token.type != kTokPiClose) {
    ParsedAttribute parsed;
    status = ReadAttribute(r, &parsed);
    if (status != XML_S_OK) break;
    if (parsed.is_declaration || parsed.prefix.length != 0) return XML_E_SYNTAX;
    if (stage == 0 && SpanIs(parsed.name, "version") && SpanIs(parsed.value, "1.0")) {
      stage = 1;
    } else if (stage == 1 && SpanIs(parsed.name, "encoding")) {
      stage = 2;
    } else if ((stage == 1 || stage == 2) && SpanIs(parsed.name, "standalone") &&
               (SpanIs(parsed.value, "yes") || SpanIs(parsed.value, "no"))) {
      stage = 3;
    } else {
      return XML_E_SYNTAX;
    }
    status = AppendAttribute(r, parsed);
  }
  if (status != XML_S_OK) return status;
  // Reached with stage 0 when "?>" follows the whitespace directly, as in "<?xml ?>": the version
  // is required.
  if (stage == 0) return XML_E_SYNTAX;
  r->node.type = XmlNodeType_XmlDeclaration;
  return XML_S_OK;
}

// Reads a text-like construct: the body token and the closing token.
NTSTATUS ReadDelimited(XmlReader* r, uint32_t body, uint32_t close, uint32_t node_type) {
  NTSTATUS status = Expect(r, body);
  if (status != XML_S_OK) return status;
  r->node.value = r->token.span;
  if ((status = Expect(r, close)) != XML_S_OK) return status;
  r->node.type = node_type;
  return XML_S_OK;
}

NTSTATUS ReadProcessingInstruction(XmlReader* r) {
  NTSTATUS status = Expect(r, kTokPiTarget);
  if (status != XML_S_OK) return status;
  r->node.name = r->token.span;
  // An instruction without data gets an empty value placed right after the target, so
  // XmlReaderGetValue returns an empty string for it.
  r->node.value.text = r->token.span.text + r->token.span.length;
  r->node.value.length = 0;
  if ((status = NextToken(r)) != XML_S_OK) return status;
  if (r->token.type == kTokPiData) {
    r->node.value = r->token.span;
    if ((status = NextToken(r)) != XML_S_OK) return status;
  }
  if (r->token.type != kTokPiClose) return XML_E_SYNTAX;
  r->node.type = XmlNodeType_ProcessingInstruction;
  return XML_S_OK;
}

// Reads one whole construct, choosing the reader by its first token. The node's type is set last,
// so until the construct is complete it stays kNoNode.
NTSTATUS ReadNode(XmlReader* r) {
  NTSTATUS status = NextToken(r);
  if (status != XML_S_OK) return status;
  switch (r->token.type) {
    case kTokEnd:
      // The text may not end while an element is open, nor before a declaration or an element has
      // started.
      if (!r->started || r->depth != 0) return XML_E_SYNTAX;
      r->node.type = XmlNodeType_EndOfDocument;
      return XML_S_OK;
    case kTokText:
    case kTokSpaceText:
    case kTokReference:
      if (!r->started) return XML_E_SYNTAX;
      r->node.value = r->token.span;
      r->node.type = r->token.type == kTokText        ? XmlNodeType_Text
                     : r->token.type == kTokSpaceText ? XmlNodeType_Whitespace
                                                      : XmlNodeType_Reference;
      return XML_S_OK;
    case kTokLt:
      r->started = true;
      if (r->depth == 0) {
        // The depth is back at 0 once the root has closed, so only root_seen can tell a second
        // root from the first.
        if (r->root_seen) return XML_E_SYNTAX;  // one root element only
        r->root_seen = true;
      }
      return ReadStartTag(r);
    case kTokLtSlash:
      if (!r->started) return XML_E_SYNTAX;
      return ReadEndTag(r);
    case kTokXmlDecl:
      // Only as the very first token: not even whitespace may stand before it.
      if (r->started || r->token.span.text != r->text) return XML_E_SYNTAX;
      r->started = true;
      return ReadDeclaration(r);
    case kTokPiOpen:
      if (!r->started) return XML_E_SYNTAX;
      return ReadProcessingInstruction(r);
    case kTokCDataOpen:
      if (!r->started) return XML_E_SYNTAX;
      return ReadDelimited(r, kTokCDataText, kTokCDataClose, XmlNodeType_CData);
    case kTokCommentOpen:
      if (!r->started) return XML_E_SYNTAX;
      return ReadDelimited(r, kTokCommentText, kTokCommentClose, XmlNodeType_Comment);
    default:
      return XML_E_SYNTAX;
  }
}

// ---- References --------------------------------------------------------------------------

int DigitValue(WCHAR c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a whole reference token ("&...;") into one character.
bool DecodeReference(Span ref, WCHAR* out) {
  static const struct {
    const char* text;
    WCHAR value;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (const auto& entity : kEntities) {
    if (SpanIs(ref, entity.text)) {
      *out = entity.value;
      return true;
    }
  }
  // The shortest numeric form is "&#1;", four units. An entity name other than the five above also
  // ends here, because its second unit is not "#".
  if (ref.length < 4 || ref.text[0] != '&' || ref.text[1] != '#' ||
      ref.text[ref.length - 1] != ';') {
    return false;
  }
  bool hex = ref.text[2] == 'x';
  size_t first = hex ? 3 : 2;
  size_t last = ref.length - 1;  // the semicolon
  // Catches "&#x;", which is long enough but has no digits: both positions are 3.
  if (first >= last) return false;
  // The value is capped just above the largest character, so any number of digits is safe.
  uint32_t value = 0;
  for (size_t i = first; i < last; ++i) {
    int digit = DigitValue(ref.text[i], hex);
    if (digit < 0) return false;
    // For "&#x41;" the value goes 4, then 4 * 16 + 1 = 65, which is "A". The cap keeps the product
    // small: 0x10000 * 16 + 15 is far below the 32-bit limit.
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (value > 0xFFFF) value = 0x10000;
  }
  if (value < 1 || value > 0xFFFF) return false;
  *out = static_cast<WCHAR>(value);
  return true;
}

NTSTATUS CheckReader(const XmlReader* r) {
  if (r == nullptr) return XML_E_INVALID_ARG;
  return r->failure;
}

}  // namespace

// ---- Interface ---------------------------------------------------------------------------

NTSTATUS XmlReaderCreate(const WCHAR* document, XmlReader** reader) {
  // The output is cleared before the arguments are checked, so a caller never finds an old pointer
  // in it after a failure.
  if (reader != nullptr) *reader = nullptr;
  if (document == nullptr || reader == nullptr) return XML_E_INVALID_ARG;
  XmlReader* r = static_cast<XmlReader*>(Allocate(sizeof(XmlReader)));
  if (r == nullptr) return XML_E_NO_MEMORY;
  size_t length = 0;
  while (document[length] != 0) ++length;
  r->text = document;
  r->length = length;
  r->token.type = kTokNone;
  r->token.end = 0;
  r->node.type = kNoNode;
  // The first node is read straight away, so a new reader already stands on one. A caller should
  // look at it before calling XmlReaderRead, which would move past it.
  NTSTATUS status = XmlReaderRead(r);
  if (status != XML_S_OK) {
    XmlReaderDestroy(r);
    return status;
  }
  *reader = r;
  return XML_S_OK;
}

// Advances to the next node and drops the current one. Any failure is final, including a read
// after the end of the document, since no token may follow kTokEnd.
NTSTATUS XmlReaderRead(XmlReader* reader) {
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  ClearNode(reader);
  status = ReadNode(reader);
  if (status != XML_S_OK) {
    // Discards what the failed read had already stored, so no half-filled node is left behind.
    ClearNode(reader);
    reader->failure = status;
  }
  return status;
}

NTSTATUS XmlReaderGetNodeType(XmlReader* reader, XmlNodeType* type) {
  if (type == nullptr) return XML_E_INVALID_ARG;
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  *type = static_cast<XmlNodeType>(reader->node.type);
  return XML_S_OK;
}

// Gives the local name without its prefix: "a" for <p:a>. Asking a node that has no name is an
// argument error and leaves the reader usable.
NTSTATUS XmlReaderGetName(XmlReader* reader, WCHAR** name) {
  if (name != nullptr) *name = nullptr;
  if (name == nullptr) return XML_E_INVALID_ARG;
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  switch (reader->node.type) {
    case XmlNodeType_Element:
    case XmlNodeType_EmptyElement:
    case XmlNodeType_EndElement:
    case XmlNodeType_ProcessingInstruction:
      return CopySpan(reader->node.name.text, reader->node.name.length, name);
    default:
      return XML_E_INVALID_ARG;
  }
}

NTSTATUS XmlReaderGetValue(XmlReader* reader, WCHAR** value) {
  if (value != nullptr) *value = nullptr;
  if (value == nullptr) return XML_E_INVALID_ARG;
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  switch (reader->node.type) {
    case XmlNodeType_ProcessingInstruction:
    case XmlNodeType_Text:
    case XmlNodeType_CData:
    case XmlNodeType_Comment:
    case XmlNodeType_Whitespace:
      return CopySpan(reader->node.value.text, reader->node.value.length, value);
    case XmlNodeType_Reference: {
      WCHAR decoded;
      // A reference that cannot be decoded fails this call only. The failure field is not set, so
      // the caller can go on to the next node.
      if (!DecodeReference(reader->node.value, &decoded)) return XML_E_SYNTAX;
      return CopySpan(&decoded, 1, value);
    }
    default:
      return XML_E_INVALID_ARG;
  }
}

NTSTATUS XmlReaderGetAttributeCount(XmlReader* reader, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (count == nullptr) return XML_E_INVALID_ARG;
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  // A range test, so it depends on the numeric order of XmlNodeType. An end element passes and
  // reports 0, because ClearNode has reset the count.
  if (reader->node.type > XmlNodeType_EndElement) return XML_E_INVALID_ARG;
  *count = reader->node.attribute_count;
  return XML_S_OK;
}

NTSTATUS XmlReaderGetAttribute(XmlReader* reader, uint32_t index, WCHAR** name, WCHAR** value) {
  if (name != nullptr) *name = nullptr;
  if (value != nullptr) *value = nullptr;
  if (name == nullptr || value == nullptr) return XML_E_INVALID_ARG;
  NTSTATUS status = CheckReader(reader);
  if (status != XML_S_OK) return status;
  if (reader->node.type > XmlNodeType_EmptyElement) return XML_E_INVALID_ARG;
  if (index >= reader->node.attribute_count) return XML_E_INVALID_ARG;
  const Attribute& a = reader->node.attributes[index];
  status = CopySpan(a.name.text, a.name.length, name);
  if (status != XML_S_OK) return status;
  status = CopySpan(a.value.text, a.value.length, value);
  if (status != XML_S_OK) {
    // The caller gets both strings or neither. Without this release the name would leak when the
    // copy of the value fails.
    Release(*name);
    *name = nullptr;
  }
  return status;
}

NTSTATUS XmlReaderDestroy(XmlReader* reader) {
  if (reader == nullptr) return XML_E_INVALID_ARG;
  // Entries at or above depth need no care: ReadEndTag freed their lists when it popped them. The
  // lists must go before the stack block that holds their pointers.
  for (uint32_t i = 0; i < reader->depth; ++i) FreeDecls(&reader->stack[i].decls);
  Release(reader->stack);
  Release(reader->node.attributes);
  Release(reader);
  return XML_S_OK;
}
