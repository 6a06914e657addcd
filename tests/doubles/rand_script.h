// A link-time stand-in for the C library's rand: linked into a test, it answers the
// scenes' rand() calls from a script, or passes them on to the C library's own
// sequence, and counts them either way.
#pragma once

// From now on rand() returns first, first + 1, first + 2, ... (the count restarts).
void rand_script_count_from(int first);
// The call with this index (0 = the next one after the last count_from) returns
// value instead of the count; the count goes on underneath.
void rand_script_put(int call_index, int value);
// From now on rand() is the C library's own, unseeded sequence (the count restarts).
void rand_script_use_libc();
// rand() calls since the last count_from / use_libc.
int rand_script_calls();
