/* strbuf: see strbuf.h. */
#include "foundation/ctoolkit/strbuf.h"
