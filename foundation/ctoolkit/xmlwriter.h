/* xmlwriter - one-line XML elements written into a TQK_StrBuf.
 *
 * Device-style replies are a flat run of elements whose attribute "value"
 * holds each datum: an empty element <name value="..."/>, or an opening tag
 * with or without that attribute, closed later by </name>. Every element but
 * the closing tag starts with CR LF so that each stands on a line of its
 * own. Values are escaped (& < > " ' become entities), so text from outside
 * can never add markup; element names must be the program's own constants
 * and are written as given. Output is cut at the buffer's limit like all
 * TQK_StrBuf output, but never inside an entity. Nothing here allocates.
 */
#ifndef QV_CTOOLKIT_XMLWRITER_H
#define QV_CTOOLKIT_XMLWRITER_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/cutil.h"
#include "foundation/ctoolkit/strbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends text with & < > " ' replaced by &amp; &lt; &gt; &quot; &apos;
 * (NULL appends nothing). */
TQK_StrBuf *StrBuf_AppendXmlEscaped(TQK_StrBuf *buf, const char *text);

/* Opening and closing tags */

/* CR LF <name> */
TQK_StrBuf *StrBuf_XmlOpenTag(TQK_StrBuf *buf, const char *name);
/* CR LF <name value="text"> */
TQK_StrBuf *StrBuf_XmlOpenTagText(TQK_StrBuf *buf, const char *name, const char *text);
TQK_StrBuf *StrBuf_XmlOpenTagInt(TQK_StrBuf *buf, const char *name, int32_t value);
/* Eight upper-case hex digits. */
TQK_StrBuf *StrBuf_XmlOpenTagHex(TQK_StrBuf *buf, const char *name, uint32_t value);
/* </name>, without a line break. */
TQK_StrBuf *StrBuf_XmlCloseTag(TQK_StrBuf *buf, const char *name);

/* Empty elements: CR LF <name value="..."/> */

TQK_StrBuf *StrBuf_XmlText(TQK_StrBuf *buf, const char *name, const char *text);
TQK_StrBuf *StrBuf_XmlInt(TQK_StrBuf *buf, const char *name, int32_t value);
TQK_StrBuf *StrBuf_XmlHex(TQK_StrBuf *buf, const char *name, uint32_t value);
/* StrBuf_AppendFloat with 8 decimals. */
TQK_StrBuf *StrBuf_XmlFloat(TQK_StrBuf *buf, const char *name, float value);
/* "On", or an empty value when false. */
TQK_StrBuf *StrBuf_XmlOnOff(TQK_StrBuf *buf, const char *name, bool flag);
/* "1" or "0". */
TQK_StrBuf *StrBuf_XmlBool(TQK_StrBuf *buf, const char *name, bool flag);
/* <rtc> with elements yr, mon, day, hr, min, sec (and success when
 * withSuccess), then </rtc>. A null date-time writes nothing. */
TQK_StrBuf *StrBuf_XmlDateTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime, bool withSuccess, bool success);

#ifdef __cplusplus
}
#endif

#endif
