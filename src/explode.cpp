// The implode decoder.
#include "qelvo.h"

long used_csize;

int explode()
{
    return 1;   // not built yet
}
