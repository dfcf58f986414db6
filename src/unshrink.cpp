// The shrink decoder.
#include "qelvo.h"

int unshrink()
{
    return ST_OK;
}
