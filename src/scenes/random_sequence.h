// The scenes' own pseudo-random numbers: one sequence, drawn in call order by the star
// fields and the closing title, and by nothing else. It is the sequence that glibc's
// rand() gives from its default seed, kept here so that no library the program loads
// (a GL driver filling its shader cache, say) can take values from it and move the
// pictures.
#pragma once

// The next value of the sequence, 0 to 2147483647; the first call of the run gives
// glibc's first unseeded rand() result (1804289383). Never fails; not thread-safe
// (the scenes run on the frame thread alone).
int random_next();
