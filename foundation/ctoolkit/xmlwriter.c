/* xmlwriter - one-line XML elements written into a TQK_StrBuf. */
#include "foundation/ctoolkit/xmlwriter.h"

#include <stddef.h>

/* Builds elements by appending pieces in order to the caller's buffer: line break and name, then
   the value, then the ending that leaves the element open or closes it. Text values pass through
   the escaper, which looks up each character here and gets NULL for one that needs no entity;
   numbers go straight to the buffer's own formatters. The buffer is the only state, so the order
   of calls is the order of the output. */
static const char *EntityOf(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return NULL;
    }
}

TQK_StrBuf *StrBuf_AppendXmlEscaped(TQK_StrBuf *buf, const char *text)
{
    if (buf == NULL || buf->limit == 0 || text == NULL)
        return buf;
    for (; *text != '\0'; ++text) {
        /* Existing entities are not recognised: "&lt;" comes out as "&amp;lt;", so text must be
           escaped only once. */
        const char *entity = EntityOf(*text);
        if (entity == NULL) {
            /* Stopping at the first character that does not fit keeps the output a prefix of the
               escaped text. With 3 places free, '<' needs 4 and ends the loop, even if a plain
               character after it would fit. */
            if (StrBuf_Free(buf) == 0)
                break;
            StrBuf_AppendChar(buf, *text);
            continue;
        }
        /* A cut entity would leave a bare '&' in the output. */
        if (StrBuf_Free(buf) < StrBuf_StrLen(entity))
            break;
        StrBuf_Append(buf, entity);
    }
    return StrBuf_Terminate(buf);
}

/* CR LF <name value=" */
static TQK_StrBuf *BeginValueElement(TQK_StrBuf *buf, const char *name)
{
    StrBuf_Append(buf, "\r\n<");
    StrBuf_Append(buf, name);
    /* Leaves the quote open; each caller must append the value and then the closing quote. */
    return StrBuf_Append(buf, " value=\"");
}

TQK_StrBuf *StrBuf_XmlOpenTag(TQK_StrBuf *buf, const char *name)
{
    StrBuf_Append(buf, "\r\n<");
    StrBuf_Append(buf, name);
    return StrBuf_Append(buf, ">");
}

TQK_StrBuf *StrBuf_XmlOpenTagText(TQK_StrBuf *buf, const char *name, const char *text)
{
    BeginValueElement(buf, name);
    StrBuf_AppendXmlEscaped(buf, text);
    /* The element stays open here, so the caller has to write StrBuf_XmlCloseTag with the same
       name after its children. */
    return StrBuf_Append(buf, "\">");
}

TQK_StrBuf *StrBuf_XmlOpenTagInt(TQK_StrBuf *buf, const char *name, int32_t value)
{
    BeginValueElement(buf, name);
    StrBuf_AppendInt(buf, value);
    return StrBuf_Append(buf, "\">");
}

TQK_StrBuf *StrBuf_XmlOpenTagHex(TQK_StrBuf *buf, const char *name, uint32_t value)
{
    BeginValueElement(buf, name);
    /* 0x1F gives value="0000001F". */
    StrBuf_AppendHex32(buf, value);
    return StrBuf_Append(buf, "\">");
}

TQK_StrBuf *StrBuf_XmlCloseTag(TQK_StrBuf *buf, const char *name)
{
    StrBuf_Append(buf, "</");
    StrBuf_Append(buf, name);
    return StrBuf_Append(buf, ">");
}

TQK_StrBuf *StrBuf_XmlText(TQK_StrBuf *buf, const char *name, const char *text)
{
    BeginValueElement(buf, name);
    /* Null text adds nothing, which leaves value="" and a well-formed element. */
    StrBuf_AppendXmlEscaped(buf, text);
    return StrBuf_Append(buf, "\"/>");
}

TQK_StrBuf *StrBuf_XmlInt(TQK_StrBuf *buf, const char *name, int32_t value)
{
    BeginValueElement(buf, name);
    StrBuf_AppendInt(buf, value);
    return StrBuf_Append(buf, "\"/>");
}

TQK_StrBuf *StrBuf_XmlHex(TQK_StrBuf *buf, const char *name, uint32_t value)
{
    BeginValueElement(buf, name);
    StrBuf_AppendHex32(buf, value);
    return StrBuf_Append(buf, "\"/>");
}

TQK_StrBuf *StrBuf_XmlFloat(TQK_StrBuf *buf, const char *name, float value)
{
    BeginValueElement(buf, name);
    StrBuf_AppendFloat(buf, value, 8);
    return StrBuf_Append(buf, "\"/>");
}

TQK_StrBuf *StrBuf_XmlOnOff(TQK_StrBuf *buf, const char *name, bool flag)
{
    /* False still writes the element, with value="", so a reader must test the value and not
       whether the element is there. */
    return StrBuf_XmlText(buf, name, flag ? "On" : "");
}

TQK_StrBuf *StrBuf_XmlBool(TQK_StrBuf *buf, const char *name, bool flag)
{
    return StrBuf_XmlText(buf, name, flag ? "1" : "0");
}

TQK_StrBuf *StrBuf_XmlDateTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime, bool withSuccess, bool success)
{
    if (dateTime == NULL)
        return buf;
    /* The parts become children of this element, so the matching close below must come last. */
    StrBuf_XmlOpenTag(buf, "rtc");
    StrBuf_XmlInt(buf, "yr", dateTime->year);
    StrBuf_XmlInt(buf, "mon", dateTime->month);
    StrBuf_XmlInt(buf, "day", dateTime->day);
    StrBuf_XmlInt(buf, "hr", dateTime->hour);
    StrBuf_XmlInt(buf, "min", dateTime->minute);
    StrBuf_XmlInt(buf, "sec", dateTime->second);
    if (withSuccess)
        StrBuf_XmlBool(buf, "success", success);
    return StrBuf_XmlCloseTag(buf, "rtc");
}
