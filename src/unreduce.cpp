// The reduce decoder.
#include "qelvo.h"

void unreduce()
{
}
