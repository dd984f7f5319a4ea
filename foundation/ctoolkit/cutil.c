/* cutil: see cutil.h. */
#include "foundation/ctoolkit/cutil.h"
