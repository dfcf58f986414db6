// The listings: qelvo's -l and -v, and the Tesquil reports.
#pragma once

#include "archive/archive.h"


// The listings as the archive layer's zipfile pass calls them.
extern const zipfile_listings listings;

int list_files(const options &opt, zipfile &zf);
int ratio(uint64_t uc, uint64_t c);
void fnprint(const char *name);
// Tesquil's options; usage, the command line's, shows the usage text.
int tq_opts(options &opt, int *pargc, char ***pargv, int (*usage)(const options &, int));
int tq_end_central(const options &opt, zipfile &zf);
int tesquil(const options &opt, zipfile &zf);
// The reports of one entry; the reader stands on its comment.
int tq_short(const options &opt, block_reader &in, const zip_entry &e);
int tq_long(const options &opt, block_reader &in, const zip_entry &e);
const char *tq_time(const options &opt, unsigned date, unsigned time);
uint32_t SizeOfEAs(const uint8_t *extra, size_t length);

