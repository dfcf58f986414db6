/*
 * Hands the program's arguments to qelvo_main and returns its status.
 */
#include "cli/cli.h"

int main(int argc, char **argv)
{
    return qelvo_main(argc, argv);
}
