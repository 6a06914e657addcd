// A link-time stand-in for the scenes' random sequence (random_sequence.h): linked
// into a test, it answers the scenes' random_next() calls from a script, or passes
// them on to the C library's own rand(), whose unseeded sequence the real generator
// gives, and counts them either way.
#pragma once

// From now on random_next() returns first, first + 1, first + 2, ... (the count restarts).
void rand_script_count_from(int first);
// The call with this index (0 = the next one after the last count_from) returns
// value instead of the count; the count goes on underneath.
void rand_script_put(int call_index, int value);
// From now on random_next() returns the C library's rand(): its unseeded sequence in a
// fresh process, or what srand() set (the count restarts).
void rand_script_use_libc();
// random_next() calls since the last count_from / use_libc.
int rand_script_calls();
