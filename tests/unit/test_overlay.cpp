/*
 * Checks how the overlay's program is built from two shader files and how its quad is then drawn,
 * by comparing a recorded log of GL calls with the wanted one. A test writes the files or sets
 * overlay_program, chooses the recorder's answers, runs build_overlay or draw_overlay, and reads
 * the log back by position or through find and ops_of. The log, the answers and overlay_program
 * are global, so the fixture resets the recorder and the program, and loops over cases do so again
 * for each row. Recorded shaders are numbered from 1 and the program is 100. GLEW's header comes
 * first because it refuses to follow gl.h.
 */
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "glew_record.h"
#include "overlay.h"

// Each test builds in a fresh directory of its own, which it makes the working
// directory, as the overlay reads its files by relative path.
class overlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ruce-overlay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The old directory is saved before it is left, as TearDown needs it to get back.
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        glew_record_reset();
        overlay_program = 0;
    }
    // Goes back before deleting, so the process never stands in a removed directory and the next
    // test starts from the original one.
    void TearDown() override
    {
        ASSERT_EQ(chdir(home), 0);
        std::string rm = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
    // Returns void because the ASSERT macros need that; a failed open ends this helper but not its
    // caller. It hides the system call of the same name inside the fixture, which is why the pipe
    // test spells out ::write.
    static void write(const char* name, const char* text)
    {
        FILE* f = fopen(name, "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    // build_overlay with its standard error captured.
    static std::string build()
    {
        testing::internal::CaptureStderr();
        build_overlay();
        return testing::internal::GetCapturedStderr();
    }
    std::string dir;
    char home[4096];
};

// The result follows the order of the log, not that of the keep list, so it can be compared with
// an expected sequence while calls of no interest are left out.
static std::vector<gl_op> ops_of(std::initializer_list<gl_op> keep)
{
    std::vector<gl_op> out;
    for (int i = 0; i < gl_call_count; i++)
        for (gl_op k : keep)
            if (gl_calls[i].op == k)
                out.push_back(k);
    return out;
}

static const gl_call* find(gl_op op, int nth = 0)
{
    for (int i = 0; i < gl_call_count; i++)
        if (gl_calls[i].op == op && nth-- == 0)
            return &gl_calls[i];
    return nullptr;
}

TEST_F(overlay, good_files_give_a_linked_program_and_free_the_shaders)
{
    write("fullscreen.vert", "vertex text");
    write("scanlines.frag", "fragment text");
    EXPECT_EQ(build(), "");
    EXPECT_EQ(overlay_program, 100u);

    // The whole log is compared, so an extra call fails as well: no info log is read on success,
    // and each shader has its status checked before the next one is created.
    const std::vector<gl_op> expected = {
        OP_CREATE_SHADER, OP_SHADER_SOURCE, OP_COMPILE_SHADER, OP_GET_SHADER,
        OP_CREATE_SHADER, OP_SHADER_SOURCE, OP_COMPILE_SHADER, OP_GET_SHADER,
        OP_CREATE_PROGRAM, OP_ATTACH_SHADER, OP_ATTACH_SHADER, OP_LINK_PROGRAM, OP_GET_PROGRAM,
        OP_DELETE_SHADER, OP_DELETE_SHADER,
    };
    std::vector<gl_op> got(gl_call_count);
    for (int i = 0; i < gl_call_count; i++)
        got[i] = gl_calls[i].op;
    EXPECT_EQ(got, expected);

    EXPECT_EQ(find(OP_CREATE_SHADER, 0)->e, (GLenum)GL_VERTEX_SHADER);
    EXPECT_EQ(find(OP_CREATE_SHADER, 1)->e, (GLenum)GL_FRAGMENT_SHADER);
    // One NUL-terminated string, no length array; the status read into a preset 0.
    const gl_call* source = find(OP_SHADER_SOURCE, 1);
    EXPECT_EQ(source->a[1], 1.0);
    EXPECT_EQ(source->a[2], 0.0);
    // The recorder keeps the last source it was given, which is the fragment shader's because that
    // one is built second.
    EXPECT_STREQ(glew_last_source, "fragment text");
    EXPECT_EQ(find(OP_GET_SHADER, 0)->e, (GLenum)GL_COMPILE_STATUS);
    EXPECT_EQ(find(OP_GET_SHADER, 0)->a[1], 0.0);
    EXPECT_EQ(find(OP_GET_PROGRAM, 0)->e, (GLenum)GL_LINK_STATUS);
    EXPECT_EQ(find(OP_GET_PROGRAM, 0)->a[1], 0.0);
    // Vertex shader attached first, then both deleted in the same order.
    EXPECT_EQ(find(OP_ATTACH_SHADER, 0)->a[1], 1.0);
    EXPECT_EQ(find(OP_ATTACH_SHADER, 1)->a[1], 2.0);
    EXPECT_EQ(find(OP_DELETE_SHADER, 0)->a[0], 1.0);
    EXPECT_EQ(find(OP_DELETE_SHADER, 1)->a[0], 2.0);
}

// What goes into the working directory under a shader's name.
enum file_kind { GOOD, MISSING, DIRECTORY, PIPE, EMPTY };

// One pair of files with the driver's answers to them, and what the build must then print, create
// and leave behind.
struct build_case {
    const char* name;
    file_kind vertex, fragment;
    // 1 for success and 0 for failure, handed to the recorder; an answer about a file that cannot
    // be read has no effect.
    int vertex_compiles, fragment_compiles, links;
    const char* stderr_text;
    // Counts the files that could be read, whether or not they compile: a missing vertex file with
    // a broken fragment shader makes 1.
    int shaders_made;   // glCreateShader calls
    bool program_made;  // glCreateProgram called
};

// A failure in the vertex shader does not stop the fragment shader from being tried, so one build
// reports both problems: with both files missing two lines are expected, and with just the vertex
// file missing one shader is still created.
static const build_case build_cases[] = {
    {"both missing", MISSING, MISSING, 1, 1, 1,
     "Failed to open shader file: fullscreen.vert\nFailed to open shader file: scanlines.frag\n", 0, false},
    {"vertex missing", MISSING, GOOD, 1, 1, 1,
     "Failed to open shader file: fullscreen.vert\n", 1, false},
    {"fragment missing", GOOD, MISSING, 1, 1, 1,
     "Failed to open shader file: scanlines.frag\n", 1, false},
    {"vertex a directory", DIRECTORY, GOOD, 1, 1, 1,
     "Failed to open shader file: fullscreen.vert\n", 1, false},
    {"fragment a pipe", GOOD, PIPE, 1, 1, 1,
     "Failed to open shader file: scanlines.frag\n", 1, false},
    {"vertex does not compile", GOOD, GOOD, 0, 1, 1,
     "Shader compile error (fullscreen.vert):\nthe driver's words\n", 2, false},
    {"fragment does not compile", GOOD, GOOD, 1, 0, 1,
     "Shader compile error (scanlines.frag):\nthe driver's words\n", 2, false},
    {"neither compiles", GOOD, GOOD, 0, 0, 1,
     "Shader compile error (fullscreen.vert):\nthe driver's words\n"
     "Shader compile error (scanlines.frag):\nthe driver's words\n", 2, false},
    {"missing vertex, broken fragment", MISSING, GOOD, 1, 0, 1,
     "Failed to open shader file: fullscreen.vert\n"
     "Shader compile error (scanlines.frag):\nthe driver's words\n", 1, false},
    {"does not link", GOOD, GOOD, 1, 1, 0,
     "Shader program link error:\nthe driver's words\n", 2, true},
    {"empty files compile", EMPTY, EMPTY, 1, 1, 1, "", 2, true},
};

// All rows run in the same directory and process, so each one first clears the files, the log and
// the program of the row before.
TEST_F(overlay, every_failure_is_reported_and_leaves_no_program)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // With a byte waiting, a read from the pipe can return; on an empty pipe whose write end is
    // open it would block and hang the test.
    ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
    std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);

    for (const build_case& c : build_cases) {
        glew_record_reset();
        overlay_program = 0;
        const char* names[2] = {"fullscreen.vert", "scanlines.frag"};
        file_kind kinds[2] = {c.vertex, c.fragment};
        for (int s = 0; s < 2; s++) {
            // unlink removes a file or a symlink but not a directory, and rmdir only an empty
            // directory. At least one of them fails each time, so their results are ignored. A
            // MISSING file needs no branch below, as its name is now free.
            unlink(names[s]);
            rmdir(names[s]);
            if (kinds[s] == GOOD) {
                write(names[s], "void main() {}");
            } else if (kinds[s] == EMPTY) {
                write(names[s], "");
            } else if (kinds[s] == DIRECTORY) {
                ASSERT_EQ(mkdir(names[s], 0700), 0);
            } else if (kinds[s] == PIPE) {
                // Opens like a file but cannot seek: the test's own pipe, through /proc.
                ASSERT_EQ(symlink(pipe_path.c_str(), names[s]), 0);
            }
        }
        glew_answers.vertex_compiles = c.vertex_compiles;
        glew_answers.fragment_compiles = c.fragment_compiles;
        glew_answers.links = c.links;
        glew_answers.log = "the driver's words";

        // The exact text is compared, so the order of the messages and the absence of any other
        // output count too.
        EXPECT_EQ(build(), c.stderr_text) << c.name;
        EXPECT_EQ(gl_count(OP_CREATE_SHADER), c.shaders_made) << c.name;
        EXPECT_EQ(gl_count(OP_CREATE_PROGRAM), c.program_made ? 1 : 0) << c.name;
        // links is 1 also in rows that never get as far as linking, so it means something only
        // together with program_made.
        bool linked = c.program_made && c.links;
        EXPECT_EQ(overlay_program, linked ? 100u : 0u) << c.name;
        // A shader that failed to compile is deleted at once.
        int failed = (c.vertex == GOOD && !c.vertex_compiles) + (c.fragment == GOOD && !c.fragment_compiles);
        // Once a program was created both shaders are deleted, linked or not; a program that
        // failed to link is deleted as well.
        if (c.program_made) {
            EXPECT_EQ(gl_count(OP_DELETE_SHADER), 2) << c.name;
            EXPECT_EQ(gl_count(OP_DELETE_PROGRAM), c.links ? 0 : 1) << c.name;
        } else {
            EXPECT_EQ(gl_count(OP_DELETE_SHADER), failed) << c.name;
            EXPECT_EQ(gl_count(OP_DELETE_PROGRAM), 0) << c.name;
        }
        // An empty file is readable, so it must reach the driver as an empty string and not be
        // reported as a failed open.
        if (c.vertex == EMPTY) {
            EXPECT_STREQ(glew_last_source, "") << c.name;
        }
    }
    // Closed only after the last row, because the symlink of the pipe row leads to this
    // descriptor.
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    unlink("scanlines.frag");
    unlink("fullscreen.vert");
}

// The order matters because the log can be read only while the program still exists.
TEST_F(overlay, failed_link_deletes_the_program_before_the_shaders)
{
    write("fullscreen.vert", "v");
    write("scanlines.frag", "f");
    glew_answers.links = 0;
    glew_answers.log = "mismatch";
    EXPECT_EQ(build(), "Shader program link error:\nmismatch\n");
    EXPECT_EQ(ops_of({OP_LINK_PROGRAM, OP_GET_PROGRAM, OP_PROGRAM_LOG, OP_DELETE_PROGRAM, OP_DELETE_SHADER}),
              (std::vector<gl_op>{OP_LINK_PROGRAM, OP_GET_PROGRAM, OP_PROGRAM_LOG, OP_DELETE_PROGRAM,
                                  OP_DELETE_SHADER, OP_DELETE_SHADER}));
    const gl_call* log = find(OP_PROGRAM_LOG);
    EXPECT_EQ(log->a[0], 100.0);
    EXPECT_EQ(log->a[1], 512.0);
    EXPECT_EQ(log->a[2], 0.0);
    EXPECT_EQ(find(OP_DELETE_PROGRAM)->a[0], 100.0);
}

TEST_F(overlay, a_long_log_is_cut_to_511_characters)
{
    std::string long_log(700, 'e');
    write("fullscreen.vert", "v");
    write("scanlines.frag", "f");
    // Only the fragment shader fails, so the captured text holds a single message and its length
    // can be checked exactly.
    glew_answers.fragment_compiles = 0;
    glew_answers.log = long_log.c_str();
    std::string err = build();
    // The buffer holds 512 bytes including the closing NUL, so 511 of the 700 letters are left;
    // the newline after them is added by the report.
    EXPECT_EQ(err, "Shader compile error (scanlines.frag):\n" + std::string(511, 'e') + "\n");
    const gl_call* log = find(OP_SHADER_LOG);
    // The log is asked of shader 2, the fragment shader, and not of the vertex shader that
    // compiled.
    EXPECT_EQ(log->a[0], 2.0);
    EXPECT_EQ(log->a[1], 512.0);
    EXPECT_EQ(log->a[2], 0.0);
}

struct uniform_case {
    const char* name;
    // A name left out of this list is looked up all the same and gets a negative location, as GL
    // answers for a uniform that is not active in the program.
    std::vector<std::pair<std::string, int>> present;  // name, location
};

// Location 0 in the first row is a valid one: a draw that uploaded only to locations above 0 would
// lose the time there.
static const uniform_case uniform_cases[] = {
    {"all three", {{"spacing", 4}, {"time", 0}, {"screenRes", 9}}},
    {"only time", {{"time", 2}}},
    {"none", {}},
};

TEST_F(overlay, the_quad_is_drawn_with_whichever_uniforms_the_program_has)
{
    for (const uniform_case& c : uniform_cases) {
        glew_record_reset();
        // No build is needed, as drawing takes the program from this global; 77 differs from the
        // 100 a build would give.
        overlay_program = 77;
        for (const auto& u : c.present) {
            // Appends to the recorder's table; the reset at the top of the loop has emptied it, so
            // no uniform carries over from the previous row.
            int i = glew_answers.uniform_count++;
            strcpy(glew_answers.uniform_names[i], u.first.c_str());
            glew_answers.uniform_locations[i] = u.second;
        }
        // Two frames: every lookup is made again in each.
        draw_overlay(3.25f);
        // The length of the log after one frame is also the index where the second frame begins.
        int first_frame = gl_call_count;
        draw_overlay(70.5f);

        for (int frame = 0; frame < 2; frame++) {
            // The two times differ, so a time kept from the first frame would show up in the
            // second. Both are exact in binary and compare equal after widening to double.
            float t = frame == 0 ? 3.25f : 70.5f;
            int i = frame == 0 ? 0 : first_frame;
            // From here i walks through the frame's calls one by one, so each check also fixes the
            // position of its call.
            ASSERT_EQ(gl_calls[i].op, OP_USE_PROGRAM) << c.name;
            EXPECT_EQ(gl_calls[i].a[0], 77.0);
            i++;
            const char* names[3] = {"spacing", "time", "screenRes"};
            for (const char* name : names) {
                ASSERT_EQ(gl_calls[i].op, OP_GET_UNIFORM) << c.name << " " << name;
                EXPECT_EQ(gl_calls[i].a[0], 77.0);
                EXPECT_STREQ(glew_uniform_name(i), name) << c.name;
                int location = (int)gl_calls[i].a[1];
                i++;
                // A negative location must be followed directly by the next lookup, with no upload
                // in between.
                if (location < 0)
                    continue;
                ASSERT_EQ(gl_calls[i].op, OP_UNIFORM) << c.name << " " << name;
                EXPECT_EQ(gl_calls[i].a[0], location);
                if (strcmp(name, "spacing") == 0) {
                    // e holds the number of components uploaded: 1 for spacing and time, 2 for
                    // screenRes.
                    EXPECT_EQ(gl_calls[i].e, 1u);
                    EXPECT_EQ(gl_calls[i].a[1], 8.0);
                } else if (strcmp(name, "time") == 0) {
                    EXPECT_EQ(gl_calls[i].e, 1u);
                    EXPECT_EQ(gl_calls[i].a[1], t);
                } else {
                    EXPECT_EQ(gl_calls[i].e, 2u);
                    EXPECT_EQ(gl_calls[i].a[1], 1920.0);
                    EXPECT_EQ(gl_calls[i].a[2], 1080.0);
                }
                i++;
            }
            ASSERT_EQ(gl_calls[i].op, OP_BEGIN) << c.name;
            EXPECT_EQ(gl_calls[i].e, (GLenum)GL_QUADS);
            // Counter-clockwise from the lower left, from -1 to 1 on both axes.
            const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (int v = 0; v < 4; v++) {
                ASSERT_EQ(gl_calls[i + 1 + v].op, OP_VERTEX);
                EXPECT_EQ(gl_calls[i + 1 + v].dims, 2);
                EXPECT_EQ(gl_calls[i + 1 + v].a[0], corners[v][0]);
                EXPECT_EQ(gl_calls[i + 1 + v].a[1], corners[v][1]);
            }
            // i still stands on the begin call: the vertices are i + 1 to i + 4, the end is i + 5
            // and the switch back to program 0 is i + 6, without which later drawing would run
            // through the overlay's shaders.
            ASSERT_EQ(gl_calls[i + 5].op, OP_END);
            ASSERT_EQ(gl_calls[i + 6].op, OP_USE_PROGRAM);
            EXPECT_EQ(gl_calls[i + 6].a[0], 0.0);
            // Nothing may follow the switch back. A frame without uniforms has 1 + 3 + 7 = 11
            // calls, one with all three has 1 + 6 + 7 = 14.
            EXPECT_EQ(frame == 0 ? first_frame : gl_call_count, i + 7) << c.name;
        }
        // Two frames upload each present uniform twice: 6 uploads with all three, 2 with only
        // time, 0 with none.
        EXPECT_EQ(gl_count(OP_UNIFORM), 2 * (int)c.present.size()) << c.name;
    }
}
