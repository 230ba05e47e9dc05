#include "batch/batchline.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace batch {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// Like atoi: a leading number, 0 when there is none (as cmd reads "exit abc").
int leadingNumber(const std::string& s)
{
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

// Reads a redirection's file name from pos, the way cmd.exe does: quotes
// group and are removed, ^ takes the next sign as it is; it stops at a blank
// or at "<" / ">" outside quotes. Returns false if nothing was read.
bool readTarget(const std::string& s, size_t& pos, std::string& word)
{
    bool any = false, quoted = false;
    word.clear();
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '"') {
            quoted = !quoted;
            any = true;
            ++pos;
            continue;
        }
        if (!quoted && c == '^' && pos + 1 < s.size()) {
            word += s[pos + 1];
            any = true;
            pos += 2;
            continue;
        }
        if (!quoted && (isBlank(c) || c == '<' || c == '>'))
            break;
        word += c;
        any = true;
        ++pos;
    }
    return any;
}

struct Tokens {
    std::vector<std::string> words;
    std::vector<Redirection> redirections;
    std::string error;
};

// cmd.exe's reading of a command line: every double quote takes it in or out of
// quotes; outside them "^" takes the next sign as it is and "<" / ">" redirect.
// What is left, quotes included, is the program's command line, which its C
// runtime splits into words (splitWords).
Tokens tokenize(const std::string& s)
{
    Tokens t;
    std::string commandLine;
    bool quoted = false;
    bool lastWasSign = false; // the last character of commandLine came as a plain sign
    size_t pos = 0;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '"') {
            quoted = !quoted;
            commandLine += c;
            lastWasSign = false;
            ++pos;
            continue;
        }
        if (!quoted && c == '^') {
            // A ^ at the end of the line would join the next line; we have none to join.
            if (pos + 1 < s.size())
                commandLine += s[pos + 1];
            lastWasSign = false;
            pos += 2;
            continue;
        }
        if (quoted || (c != '<' && c != '>')) {
            commandLine += c;
            lastWasSign = true;
            ++pos;
            continue;
        }
        Redirection r;
        r.fd = (c == '<') ? 0 : 1;
        // A single digit that stands alone right before the sign names the handle ("2>err.txt").
        const size_t n = commandLine.size();
        if (lastWasSign && n >= 1 && std::isdigit((unsigned char)commandLine[n - 1])
            && (n == 1 || isBlank(commandLine[n - 2]))) {
            r.fd = commandLine[n - 1] - '0';
            commandLine.pop_back();
        }
        commandLine += ' '; // the redirection ends the word before it
        lastWasSign = false;
        ++pos;
        if (c == '<') {
            r.kind = Redirection::Input;
        } else if (pos < s.size() && s[pos] == '>') {
            r.kind = Redirection::Append;
            ++pos;
        } else {
            r.kind = Redirection::Output;
        }
        if (pos + 1 < s.size() && s[pos] == '&' && std::isdigit((unsigned char)s[pos + 1])) {
            r.kind = Redirection::Duplicate;
            r.targetFd = s[pos + 1] - '0';
            pos += 2;
        } else {
            while (pos < s.size() && isBlank(s[pos]))
                ++pos;
            if (!readTarget(s, pos, r.target) || r.target.empty()) {
                t.error = "The syntax of the command is incorrect: "
                          "a redirection names no file.";
                return t;
            }
        }
        t.redirections.push_back(r);
    }
    t.words = splitWords(commandLine);
    return t;
}

// cmd.exe's first pass over a batch line: "%%" stands for one "%". Other
// percent signs (%1, %VAR%) are left as they are.
std::string expandPercents(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        out += line[i];
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%')
            ++i;
    }
    return out;
}

} // namespace

std::vector<std::string> splitWords(const std::string& text, bool* openQuote)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (!quoted && isBlank(c)) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            ++i;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            size_t end = i;
            while (end < n && text[end] == '\\')
                ++end;
            const size_t count = end - i;
            if (end < n && text[end] == '"') {
                // 2n backslashes and a quote: n backslashes, the quote groups;
                // 2n+1: n backslashes and a quote that is text.
                word.append(count / 2, '\\');
                if (count % 2) {
                    word += '"';
                    ++end;
                }
            } else {
                word.append(count, '\\');
            }
            i = end;
            continue;
        }
        if (c == '"') {
            // Inside quotes, "" is a quote that is text (and the quotes go on).
            if (quoted && i + 1 < n && text[i + 1] == '"') {
                word += '"';
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        word += c;
        ++i;
    }
    if (inWord)
        words.push_back(word);
    if (openQuote)
        *openQuote = quoted;
    return words;
}

ParsedLine parseLine(const std::string& rawLine)
{
    ParsedLine p;
    std::string line = trimmed(expandPercents(rawLine));
    // "@" only hides the echo of the line, which we never show anyway.
    while (!line.empty() && line[0] == '@')
        line = trimmed(line.substr(1));
    if (line.empty())
        return p;
    // Lines beginning with ":" are labels, "::" among them; without goto they
    // are comments.
    if (line[0] == ':') {
        p.kind = ParsedLine::Comment;
        return p;
    }

    size_t firstEnd = 0;
    while (firstEnd < line.size() && !isBlank(line[firstEnd]))
        ++firstEnd;
    const std::string first = lower(line.substr(0, firstEnd));
    const std::string rest = trimmed(line.substr(firstEnd));

    if (first == "rem") {
        p.kind = ParsedLine::Comment;
        return p;
    }
    if (first == "echo") {
        const std::string arg = lower(rest);
        if (arg == "off" || arg == "on") {
            p.kind = ParsedLine::EchoSwitch;
            return p;
        }
    }
    if (first == "call") {
        p.kind = ParsedLine::Call;
        p.words = splitWords(rest);
        if (p.words.empty())
            p.error = "The syntax of the command is incorrect: call names no file.";
        return p;
    }
    if (first == "cd" || first == "chdir") {
        p.kind = ParsedLine::Cd;
        std::vector<std::string> w = splitWords(rest);
        if (!w.empty() && lower(w[0]) == "/d")
            w.erase(w.begin());
        // cd takes the rest of the line, so an unquoted folder may hold blanks.
        if (!w.empty()) {
            std::string dir = w[0];
            for (size_t i = 1; i < w.size(); ++i)
                dir += " " + w[i];
            p.words.push_back(dir);
        }
        return p;
    }
    if (first == "exit") {
        p.kind = ParsedLine::Exit;
        std::vector<std::string> w = splitWords(rest);
        size_t i = 0;
        if (i < w.size() && lower(w[i]) == "/b") {
            p.exitBatchOnly = true;
            ++i;
        }
        if (i < w.size())
            p.exitCode = leadingNumber(w[i]);
        return p;
    }

    Tokens t = tokenize(line);
    p.kind = ParsedLine::Command;
    p.words = std::move(t.words);
    p.redirections = std::move(t.redirections);
    p.error = std::move(t.error);
    return p;
}

bool isBatchFile(const std::string& path)
{
    if (path.size() < 4)
        return false;
    const std::string ext = lower(path.substr(path.size() - 4));
    return ext == ".bat" || ext == ".cmd";
}

namespace {

bool isRunnable(const std::string& path, bool batchFile)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A batch file is read, not executed by the system.
    return ::access(path.c_str(), batchFile ? R_OK : X_OK) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

} // namespace

std::string findProgram(const std::string& name, const std::string& cwd, const std::string& pathList,
                        const std::string& ownDir)
{
    if (name.empty())
        return {};
    const bool batchFile = isBatchFile(name);
    if (name.find('/') != std::string::npos) {
        const std::string p = name[0] == '/' ? name : joinPath(cwd, name);
        return isRunnable(p, batchFile) ? p : std::string();
    }
    std::vector<std::string> dirs {cwd};
    size_t start = 0;
    while (start <= pathList.size()) {
        size_t end = pathList.find(':', start);
        if (end == std::string::npos)
            end = pathList.size();
        std::string dir = pathList.substr(start, end - start);
        if (!dir.empty())
            dirs.push_back(dir); // an empty entry means cwd, already first
        start = end + 1;
    }
    if (!ownDir.empty())
        dirs.push_back(ownDir);
    for (const std::string& dir : dirs) {
        const std::string p = joinPath(dir, name);
        if (isRunnable(p, batchFile))
            return p;
    }
    return {};
}

std::string ownDirectory()
{
    // Read once: every step asks for it.
    static const std::string dir = [] {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return std::string();
        const std::string p(buf, size_t(n));
        const size_t slash = p.rfind('/');
        return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
    }();
    return dir;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(start, end - start);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(std::move(l));
        start = end + 1;
    }
    return lines;
}

} // namespace batch
