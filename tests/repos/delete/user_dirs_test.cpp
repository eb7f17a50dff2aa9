// GLib's reading of user-dirs.dirs as the checks take it, against GLib itself: the checks read the
// file once, through the bounded reader, and apply GLib's rules to those bytes rather than let
// GLib open the file in the program (it would wait on a FIFO, read any size, and look only where
// the process's own environment points at its first call). The reading of an assignment's word,
// against the shell.
#include <gtest/gtest.h>
#include <glib.h>
#include <stdlib.h>

#include "repos/delete/delete_fixture.h"
#include "repos/delete/delete_user_dirs.h"
#include "support/process.h"

namespace velto {
namespace {

using namespace test;

// The folder as a comparison sees it: GLib strips one trailing slash and joins without doubling
// the separator, the checks resolve the folder before they compare it.
std::string comparable(const std::string& folder) {
    std::string out = fs::path(folder).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

class DeleteUserDirs : public SandboxTest {};

TEST_F(DeleteUserDirs, TheGlibReadingIsGlibsOwn) {
    const fs::path home = sandbox.dir("glib-home"), config = sandbox.dir("glib-config");
    struct Case {
        const char* name;
        std::string file;
    };
    const std::vector<Case> rows = {
        {"below the home", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"},
        {"an absolute folder", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"},
        {"a comment after the closing quote", "XDG_PICTURES_DIR=\"$HOME/Bilder\"   # moved here\n"},
        {"escaped quotes, kept as they are", "XDG_PICTURES_DIR=\"$HOME/Photos \\\"2024\\\"\"\n"},
        {"a name run on after $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEDocsB\"\n"},
        {"blanks before the key and around =", "  \tXDG_MUSIC_DIR = \"$HOME/Musik\"\n"},
        {"an exported assignment", "export XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"},
        {"an unquoted value", "XDG_PICTURES_DIR=$HOME/Bilder\n"},
        {"a relative value", "XDG_PICTURES_DIR=\"Bilder\"\n"},
        {"two assignments on one line",
         "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"; XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"},
        {"a trailing slash", "XDG_VIDEOS_DIR=\"$HOME/Videos/\"\n"},
        {"the home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n"},
        {"a key given twice", "XDG_TEMPLATES_DIR=\"$HOME/Old\"\nXDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"},
        {"a line ending in CR LF", "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\r\nXDG_MUSIC_DIR=\"$HOME/Musik\"\r\n"},
        {"a quote inside the value", "XDG_DOWNLOAD_DIR=\"$HOME/Down\"loads\"\n"},
        {"a name that is not UTF-8 and one that is", "XDG_PUBLICSHARE_DIR=\"$HOME/\xd6\x66\x66\"\n"
                                                     "XDG_VIDEOS_DIR=\"$HOME/Öffentlich\"\n"},
        {"a longer key", "XDG_PICTURES_DIRS=\"$HOME/x\"\nXDG_DESKTOP_DIRECTORY=\"$HOME/y\"\n"},
        {"an unclosed quote", "XDG_PICTURES_DIR=\"$HOME/Bilder\n"},
        {"every key", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                      "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Öffentlich\"\n"
                      "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n"},
    };
    constexpr GUserDirectory kGlibKeys[] = {
        G_USER_DIRECTORY_DESKTOP,  G_USER_DIRECTORY_DOCUMENTS,    G_USER_DIRECTORY_DOWNLOAD,
        G_USER_DIRECTORY_MUSIC,    G_USER_DIRECTORY_PICTURES,     G_USER_DIRECTORY_PUBLIC_SHARE,
        G_USER_DIRECTORY_TEMPLATES, G_USER_DIRECTORY_VIDEOS,
    };
    static_assert(std::size(kGlibKeys) == del::detail::kUserDirKeys.size());

    // GLib takes its home and configuration folder from the environment once per process, and a
    // reload keeps a folder that a later file no longer names: a child of its own for each row
    // sets them before GLib first looks.
    std::string out;
    for (const Case& c : rows) {
        out += in_child([&]() -> std::string {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            if (g_get_home_dir() != home.string() || g_get_user_config_dir() != config.string()) {
                return "skip: GLib read its folders before the test";
            }
            write_file(config / "user-dirs.dirs", c.file);
            const auto ours = del::detail::glib_reading(c.file, home.string());
            std::string mismatches;
            for (std::size_t k = 0; k < std::size(kGlibKeys); ++k) {
                const char* key = del::detail::kUserDirKeys[k].key;
                // GLib keeps the last line of a key; the checks protect every line's folder.
                std::optional<std::string> last;
                for (const auto& line : ours) {
                    if (line.key == key) last = comparable(line.folder);
                }
                const char* glib = g_get_user_special_dir(kGlibKeys[k]);
                std::optional<std::string> theirs = glib ? std::optional(comparable(glib)) : std::nullopt;
                // GLib names ~/Desktop where the file names no desktop; so do the checks, as the
                // default each key has.
                if (k == 0 && !last && theirs == comparable((home / "Desktop").string())) theirs.reset();
                if (last != theirs) {
                    mismatches += velto::format("{}: {}: GLib {}, the checks {}\n", c.name, key,
                                                theirs.value_or("none"), last.value_or("none"));
                }
            }
            return mismatches;
        });
        if (out.starts_with("skip: ")) break;
    }
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

TEST_F(DeleteUserDirs, AnAssignmentsWordIsReadAsTheShellReadsIt) {
    // The reading of a line the shell does not take (a condition another session meets): its
    // first value is the one /bin/sh gives the same word with the same variables, and a word that
    // tests a variable names what it gives where the variable is set otherwise.
    using Vars = del::detail::ShellVars;
    const Vars home = {{"HOME", "/home/alice"}};
    auto with = [&](Vars more) {
        more.insert(home.begin(), home.end());
        return more;
    };
    struct Case {
        const char* name;
        std::string word;  // after "="
        Vars vars;
        std::vector<std::string> others = {};  // the values beside the shell's
        bool declined = false;                 // none: a word this reading does not expand
    };
    const std::vector<Case> rows = {
        {"below the home, quoted", "\"$HOME/Bilder\"", home},
        {"below the home, unquoted", "$HOME/Bilder", home},
        {"the home in braces", "\"${HOME}/Bilder\"", home},
        {"a tilde", "~/Bilder", home},
        {"single quotes keep a dollar", "'$HOME/Bilder'", home},
        {"quotes, an escaped blank and a run-on part", "\"$HOME\"/Bil'der'\\ X", home},
        {"escaped quotes inside double quotes", "\"$HOME/Photos \\\"2024\\\"\"", home},
        {"a backslash before a plain character inside double quotes", "\"$HOME/Bil\\der\"", home},
        {"a dollar that starts no expansion", "\"$HOME/a$\"", home},
        {"a name run on after $HOME", "\"$HOMEDocsB\"", home},
        {"a comment after the word", "\"$HOME/Bilder\" # moved", home},
        {"a command after the word", "\"$HOME/Bilder\"; :", home},
        {"the user's name", "\"$HOME/Bilder-$USER\"", with({{"USER", "alice"}})},
        {"the user's name, unset", "\"$HOME/Bilder-$USER\"", home},
        {"a default, the variable unset", "\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"", home},
        {"a default, the variable set", "\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"",
         with({{"XDG_DATA_HOME", "/data"}}), {"/home/alice/.local/share/Bilder"}},
        {"a default, the variable empty", "\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"",
         with({{"XDG_DATA_HOME", ""}})},
        {"a default for an unset variable only, the variable empty", "${XDG_DATA_HOME-$HOME/.local/share}/Bilder",
         with({{"XDG_DATA_HOME", ""}}), {"/home/alice/.local/share/Bilder"}},
        {"an assigned default", "\"${PICS:=$HOME/Bilder}\"", home},
        {"an alternative, the variable set", "\"${SUB:+$HOME/sub}/Bilder\"", with({{"SUB", "1"}}), {"/Bilder"}},
        {"an alternative, the variable unset", "\"${SUB:+$HOME/sub}/Bilder\"", home, {"/home/alice/sub/Bilder"}},
        {"a default holding quotes and blanks", "${X:-\"$HOME/My Pictures\"}", home},
        {"a default with a tilde", "${X:-~/Bilder}", home},
        {"nested defaults", "\"${A:-${B:-$HOME/b}}/x\"", with({{"B", "/bee"}}), {"/home/alice/b/x"}},
        {"a command substitution", "\"$(printf /x)\"", home, {}, true},
        {"backquotes", "\"`printf /x`\"", home, {}, true},
        {"arithmetic", "\"/x$((1+1))\"", home, {}, true},
        {"a positional parameter", "\"$HOME/$1\"", home, {}, true},
        {"a length", "\"/x${#HOME}\"", home, {}, true},
        {"a pattern removal", "\"${HOME%/*}/Bilder\"", home, {}, true},
        {"another user's home", "~bob/Bilder", home, {}, true},
        {"an unclosed quote", "\"$HOME/Bilder", home, {}, true},
        {"a line continued in the next", "\"$HOME/Bil\\", home, {}, true},
    };
    for (const Case& c : rows) {
        SCOPED_TRACE(c.name);
        const auto values = del::detail::assignment_values(c.word, c.vars);
        if (c.declined) {
            EXPECT_FALSE(values) << (values ? values->front() : "");
            continue;
        }
        ASSERT_TRUE(values);
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        for (const auto& [name, value] : c.vars) argv.push_back(name + "=" + value);
        for (const char* arg : {"/bin/sh", "-c"}) argv.emplace_back(arg);
        argv.push_back("X=" + c.word + "\nprintf '%s' \"$X\"");
        const ProcessRun shell = run_process(argv, {.stdin_mode = Stdin::Null});
        ASSERT_EQ(shell.exit_code, 0) << shell.err;
        std::vector<std::string> expected = {shell.out};
        expected.insert(expected.end(), c.others.begin(), c.others.end());
        EXPECT_EQ(*values, expected);
    }
}

}  // namespace
}  // namespace velto
