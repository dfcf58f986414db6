// The short and verbose listing and the whole Tesquil mode.
#include "qelvo.h"

int hflag;
int lflag = -1;
char unkn[10];

int list_files()
{
    return ST_OK;   // not built yet
}

int ratio(uint32_t, uint32_t)
{
    return 0;
}

void fnprint(const char *name)
{
    std::printf("%s\n", name);
}

int tq_opts(int *pargc, char ***pargv)
{
    // Skip the option words; the real parser is not built yet.
    int argc = *pargc;
    char **argv = *pargv;
    while (--argc > 0 && (*++argv)[0] == '-')
        ;
    if (argc <= 0) {
        *pargc = -1;
        return usage(0);
    }
    *pargc = argc - 1;
    *pargv = argv;
    return 0;
}

int tq_end_central()
{
    return 0;
}

int tesquil()
{
    return ST_OK;
}
