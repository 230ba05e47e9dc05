#pragma once

// Line handling of quorvel-batch, our interpreter for .bat/.cmd files.
// Plain C++ without Qt: the interpreter is started once per step and must start fast.

#include <optional>
#include <string>
#include <vector>

namespace batch {

// Splits a program's command line into words as the C runtime of a Windows
// program does: blanks (space, tab) separate words, double quotes group and are
// removed, \" is a quote that is text, backslashes are text except before a
// quote (2n of them and a quote give n and a grouping quote), and "" inside
// quotes is a quote that is text. A pair of quotes with nothing between them
// still gives an (empty) word. optimizer.exe reads its line by the same rule.
// openQuote, when given, tells whether the text ended inside quotes.
std::vector<std::string> splitWords(const std::string& text, bool* openQuote = nullptr);

struct Redirection {
    enum Kind {
        Output,
        Append,
        Input,
        Duplicate
    };
    int fd = 1; // the handle redirected: 0 for "<", 1 unless a digit stands before ">"
    Kind kind = Output;
    std::string target; // file name for Output, Append, Input ("nul" means the null device)
    int targetFd = -1;  // for Duplicate ("2>&1")
};

struct ParsedLine {
    enum Kind {
        Empty,
        Comment,
        EchoSwitch,
        Call,
        Cd,
        Exit,
        Command
    };
    Kind kind = Empty;
    // Call: the batch file, then its arguments. Cd: the folder (none: show the
    // current one). Command: the program, then its arguments.
    std::vector<std::string> words;
    std::vector<Redirection> redirections; // Command only
    bool exitBatchOnly = false;            // Exit: "/b" ends only the current batch file
    std::optional<int> exitCode;           // Exit: the N of "exit N", when given
    std::string error;                     // not empty: the line is malformed (e.g. ">" with no file)
};

// Parses one line, its line end (CR, LF) already removed or not, the way
// cmd.exe does: "%%" is one "%"; in a command, outside double quotes, "^" takes
// the next sign as it is and "<", ">" redirect; the rest is split by splitWords.
ParsedLine parseLine(const std::string& line);

// True for a name ending in .bat or .cmd, in any case.
bool isBatchFile(const std::string& path);

// Finds the program a command names: a name with a "/" is taken as a path
// (relative to cwd); otherwise it is looked up in cwd, then in each folder of
// pathList (":"-separated), then in ownDir. Gives "" when not found.
std::string findProgram(const std::string& name, const std::string& cwd, const std::string& pathList,
                        const std::string& ownDir);

// The folder of the running executable (from /proc/self/exe), "" if unknown.
std::string ownDirectory();

// Splits a byte buffer into lines at LF, dropping the CR of CR LF line ends.
std::vector<std::string> splitLines(const std::string& text);

} // namespace batch
