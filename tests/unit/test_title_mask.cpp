// The real closing-title mask and the random sequence the title shares with the stars.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "gl_record.h"
#include "rand_script.h"
#include "random_sequence.h"
#include "scene_dot_title_local.h"
#include "scenes.h"

static bool column_has_dot(int col)
{
    for (int row = 0; row < TITLE_MASK_ROWS; row++)
        if (title_mask[row * TITLE_MASK_COLS + col])
            return true;
    return false;
}

TEST(title_mask, holds_only_dots_and_gaps_with_empty_edge_rows)
{
    EXPECT_EQ(sizeof title_mask, 4350u);
    int dots = 0;
    for (unsigned char cell : title_mask) {
        ASSERT_LE(cell, 1);
        dots += cell;
    }
    EXPECT_GT(dots, 1000) << "heavy letters";
    for (int col = 0; col < TITLE_MASK_COLS; col++) {
        EXPECT_EQ(title_mask[col], 0) << "top row, column " << col;
        EXPECT_EQ(title_mask[(TITLE_MASK_ROWS - 1) * TITLE_MASK_COLS + col], 0) << "bottom row, column " << col;
    }
}

// VALDRINEK: nine letters, each a run of columns holding dots, separated by empty
// columns, all of one height and the word centred.
TEST(title_mask, spells_nine_even_letters_centred)
{
    struct run {
        int first, last;
    };
    std::vector<run> letters;
    for (int col = 0; col < TITLE_MASK_COLS; col++) {
        if (!column_has_dot(col))
            continue;
        if (letters.empty() || letters.back().last != col - 1)
            letters.push_back({col, col});
        else
            letters.back().last = col;
    }
    ASSERT_EQ(letters.size(), 9u);
    for (size_t i = 0; i < letters.size(); i++) {
        int width = letters[i].last - letters[i].first + 1;
        EXPECT_GE(width, 8) << "letter " << i;
        EXPECT_LE(width, 16) << "letter " << i;
        if (i > 0) {
            EXPECT_GE(letters[i].first - letters[i - 1].last - 1, 2) << "gap before letter " << i;
        }
        int top = TITLE_MASK_ROWS, bottom = -1;
        for (int row = 0; row < TITLE_MASK_ROWS; row++)
            for (int col = letters[i].first; col <= letters[i].last; col++)
                if (title_mask[row * TITLE_MASK_COLS + col]) {
                    top = std::min(top, row);
                    bottom = std::max(bottom, row);
                }
        EXPECT_EQ(top, 2) << "letter " << i;
        EXPECT_EQ(bottom, 26) << "letter " << i;
    }
    int left = letters.front().first;
    int right = TITLE_MASK_COLS - 1 - letters.back().last;
    EXPECT_LE(abs(left - right), 1);
}

static void build_after(int prior_draws, title_particle* out)
{
    memset(title_particles, 0, sizeof title_particles);
    title_particles_built = 0;
    // The scripted sequence passed on to the C library's, restarted where an unseeded
    // program starts it: the sequence the scenes' own generator gives.
    rand_script_use_libc();
    srand(1);
    for (int i = 0; i < prior_draws; i++)
        random_next();
    gl_record_reset();
    scene_dot_title(58.0f, 58.0f, 77.0f, 1920, 1080);
    memcpy(out, title_particles, sizeof title_particles);
}

// The title draws from the scenes' one sequence, after whatever the star fields took
// from it: the same history gives the same particles, one more call shifts them.
TEST(title_mask, particles_follow_the_shared_rand_history)
{
    static title_particle a[MAX_TITLE_PARTICLES], b[MAX_TITLE_PARTICLES], c[MAX_TITLE_PARTICLES];
    build_after(1000, a);
    build_after(1000, b);
    build_after(1001, c);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(memcmp(a, c, sizeof a), 0);

    int first = 0;
    while (!title_mask[first])
        first++;
    // Shifted by one value: c's start_x is a's start_y, and c's start_y comes from
    // the value that was a's delay.
    EXPECT_EQ(c[first].start_x, a[first].start_y);
    EXPECT_EQ(c[first].start_y, (a[first].delay - 1.0f) * 15.0f);
    EXPECT_EQ(c[first].target_x, a[first].target_x);
}
