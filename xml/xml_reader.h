// A small pull reader for XML documents held in memory as NUL-terminated UTF-16.
//
// The reader walks a document one node at a time and reports each node's type, name, value and
// attributes. It accepts the XML declaration, elements with attributes, namespace declarations
// (an undeclared prefix is an error), text with the five predefined entities and numeric
// character references, comments, processing instructions and CDATA sections. There is no
// document type declaration and no validation.
//
// The document is never copied: the reader points into it, so it must stay unchanged until
// XmlReaderDestroy. Every record lives in the process heap. Names and values are handed out as
// fresh NUL-terminated heap copies that the caller frees with HeapFree (or MemFree).
//
// Every operation returns a status:
//   0                        success
//   XML_E_SYNTAX (0x80004005)   text the reader does not accept (no position is reported)
//   XML_E_NO_MEMORY (0x8007000E) the process heap ran out; lists keep their old contents
//   XML_E_INVALID_ARG (0x80070057) a missing argument, a property that the current node type
//                                does not have, or an attribute index beyond the count
// After a failed XmlReaderRead the reader does not recover: every later read or question
// answers the same failure, and the caller should only destroy it.
#pragma once

#include "runtime/kd.h"

inline constexpr NTSTATUS XML_S_OK = 0;
inline constexpr NTSTATUS XML_E_SYNTAX = static_cast<NTSTATUS>(0x80004005u);
inline constexpr NTSTATUS XML_E_NO_MEMORY = static_cast<NTSTATUS>(0x8007000Eu);
inline constexpr NTSTATUS XML_E_INVALID_ARG = static_cast<NTSTATUS>(0x80070057u);

// The kinds of node the reader reports.
enum XmlNodeType : uint32_t {
  XmlNodeType_XmlDeclaration = 0,         // no name or value; version, encoding, standalone
                                          // are its attributes
  XmlNodeType_Element = 1,                // start tag ended by ">"; name = local name
  XmlNodeType_EmptyElement = 2,           // tag ended by "/>"; name = local name
  XmlNodeType_EndElement = 3,             // name = local name; no attributes
  XmlNodeType_ProcessingInstruction = 4,  // name = target; value = data (empty when none)
  XmlNodeType_Text = 5,                   // value = the text, references not included
  XmlNodeType_CData = 6,                  // value = the text between "<![CDATA[" and "]]>"
  XmlNodeType_EndOfDocument = 7,          // nothing; a further read fails
  XmlNodeType_Comment = 8,                // value = the text between "<!--" and "-->"
  XmlNodeType_Reference = 9,              // value = the one decoded character
  XmlNodeType_Whitespace = 10,            // value = the whitespace
};

struct XmlReader;  // opaque; one per document

// Creates a reader over `document` and reads its first node. *reader is set only on success;
// on failure it is null and nothing stays allocated. An empty document fails (XML_E_SYNTAX).
NTSTATUS XmlReaderCreate(const WCHAR* document, XmlReader** reader);

// Moves to the next node.
NTSTATUS XmlReaderRead(XmlReader* reader);

NTSTATUS XmlReaderGetNodeType(XmlReader* reader, XmlNodeType* type);

// A heap copy of the local name (prefix removed) for types 1 to 4; XML_E_INVALID_ARG otherwise.
NTSTATUS XmlReaderGetName(XmlReader* reader, WCHAR** name);

// A heap copy of the value for types 4, 5, 6, 8, 9 and 10; XML_E_INVALID_ARG otherwise. For a
// reference the copy holds the decoded character; XML_E_SYNTAX if it cannot be decoded.
NTSTATUS XmlReaderGetValue(XmlReader* reader, WCHAR** value);

// The number of attributes for types 0 to 3 (an end element has none). Namespace declarations
// are not attributes.
NTSTATUS XmlReaderGetAttributeCount(XmlReader* reader, uint32_t* count);

// Heap copies of attribute `index`'s local name and of its value exactly as written
// (references are not decoded), for types 0 to 2. Both out arguments are required; on failure
// both are null.
NTSTATUS XmlReaderGetAttribute(XmlReader* reader, uint32_t index, WCHAR** name, WCHAR** value);

// Frees the element stack, the current node's attributes and the reader. A null reader gives
// XML_E_INVALID_ARG.
NTSTATUS XmlReaderDestroy(XmlReader* reader);
