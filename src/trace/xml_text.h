// The XML writer's escaping of outside text (trace/xml_writer.cpp).
#ifndef HOPSCOPE_TRACE_XML_TEXT_H
#define HOPSCOPE_TRACE_XML_TEXT_H

// Makes outside text fit to stand as character data in a UTF-8 XML document:
// the five markup characters become entities, tab, line feed and carriage
// return become character references (so a reader gets them back exactly),
// and every byte that is not part of a valid UTF-8 encoding of an XML
// character becomes U+FFFD.  The result lives in a buffer that the next call
// overwrites.
const char *xml_text(const char *text);

#endif
