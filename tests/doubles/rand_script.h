// A scripted stand-in for the C library's rand(), chosen at link time: linking the
// library `rand_script` replaces rand() for the whole test program with a counter-driven
// sequence whose n-th value a test can compute on its own.
#pragma once

// How many times rand() has been called since the last rand_script_reset().
extern int rand_calls;

// Starts the script over: the next rand() returns rand_script_value(0).
void rand_script_reset();

// The value rand() returns on its n-th call after a reset (n from 0), in 0..RAND_MAX.
// Consecutive values are well spread over 0..1999 modulo 2000.
int rand_script_value(int n);
