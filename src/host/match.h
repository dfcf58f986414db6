// The pattern language of zipfile wildcards and member patterns: "*" any
// run of characters, "?" any one, "[...]" one of a list or range ("[!...]"
// or "[^...]" none of them), a backslash making the next one ordinary.
#pragma once

// Whether the whole string matches the pattern.
int match(const char *string, const char *pattern, int ignore_case);
// 1: a match; 0: none; 2: none, because a star ran out of string, so that
// no star before this pattern in a longer one can do better.
int recmatch(const char *pattern, const char *string, int ignore_case);
