// The command line: the entry point, the option words, the environment's
// words, the patterns and the loop over the zipfiles.
#pragma once

#include "qelvo.h"

struct decode_state;

int qelvo_main(int argc, char **argv);
int qv_opts(options &opt, int *pargc, char ***pargv);
int split_words(options &opt, char **w, int n);     // the words after the zipfile name
int usage(const options &opt, int error);
int process_zipfiles(const options &opt, decode_state &ds);

// ---------------------------------------------------------------- envargs

void envargs(int *pargc, char ***pargv, const char *name);
int count_args(const char *s);
[[noreturn]] void mem_err();
