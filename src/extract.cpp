// The extraction pass over one zipfile and the decoding of one member.
#include "qelvo.h"

member_info info[DIR_BLOCK];
member_info *pInfo = info;
char answerbuf[ANSWERSIZ];

int extract_or_test_files()
{
    return ST_OK;   // not built yet
}

int store_info()
{
    return 0;
}

int extract_or_test_member()
{
    return ST_OK;
}
