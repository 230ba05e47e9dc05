// quorvel-batch: runs a .bat/.cmd file the way the Windows command interpreter
// would for the lines Quorvel writes and its users keep in templates.
//
//   quorvel-batch FILE [ARGS...]
//
// Arguments after FILE are accepted and ignored: %1.. and %VAR% are not
// substituted. A program that cannot be found ends its line with status 127
// (Windows' 9009 does not fit in a Linux exit status).
//
// Whoever starts us can learn how each program ended, apart from the batch
// file's own status (which, as on Windows, is that of its last line): when
// $QUORVEL_BATCH_REPORT_FD names an inherited descriptor, one line per program
// goes there, "exit N NAME", "signal N NAME" or "notfound 127 NAME". Quorvel
// reads the optimizer's own outcome from it when a post-call follows. Programs
// we start, and batch interpreters they start, do not see the descriptor.

#include "batch/batchline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;
// Nested "call"s; cmd.exe gives up at a similar depth. Deeper would only mean
// a batch file that calls itself, and in the end a crash.
constexpr int kMaxDepth = 200;
constexpr int kTooDeep = 255;
constexpr long kMaxHandovers = 10000;

volatile sig_atomic_t gotSignal = 0;
int reportFd = -1;
volatile sig_atomic_t runningChild = 0;

// The launcher ends a run by signalling our process group, which also holds our
// children; a signal sent to us alone is passed on, so the child never outlives us.
void onSignal(int sig)
{
    gotSignal = sig;
    const pid_t child = runningChild;
    if (child > 0)
        ::kill(child, sig);
}

void message(const std::string& text)
{
    std::fflush(stdout);
    std::string line = "quorvel-batch: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// Never blocks: a full pipe loses the report, not the run.
void report(const char* how, int code, const std::string& name)
{
    if (reportFd < 0)
        return;
    const std::string line = std::string(how) + ' ' + std::to_string(code) + ' ' + name + '\n';
    (void)!::write(reportFd, line.data(), line.size());
}

void takeReportDescriptor()
{
    const char* value = std::getenv("QUORVEL_BATCH_REPORT_FD");
    if (!value)
        return;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv("QUORVEL_BATCH_REPORT_FD");
    if (end == value || *end != '\0' || fd < 3 || fd > 1024 || ::fcntl(int(fd), F_GETFD) < 0)
        return;
    reportFd = int(fd);
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(reportFd, F_SETFL, ::fcntl(reportFd, F_GETFL) | O_NONBLOCK);
}

std::string currentDir()
{
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            return ".";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

class Interpreter {
public:
    // Runs one batch file; gives the status it ends with. A batch file named
    // without "call" takes over from the one that names it, as in cmd.exe: the
    // loop goes on with it instead of nesting deeper.
    int runFile(std::string path)
    {
        if (depth >= kMaxDepth) {
            message("batch recursion too deep: more than " + std::to_string(kMaxDepth) + " nested calls, the last to "
                    + path + " (does a batch file call itself?)");
            exitAll = true;
            return kTooDeep;
        }
        struct Level {
            int& d;
            explicit Level(int& depth)
                : d(depth)
            {
                ++d;
            }
            ~Level() { --d; }
        } level(depth);
        for (;;) {
            std::string next;
            const int status = runLines(path, next);
            if (next.empty() || gotSignal || exitAll)
                return status;
            // Without goto or if, files that keep handing over never end.
            if (++handovers > kMaxHandovers) {
                message("batch files hand over to each other without end: more than " + std::to_string(kMaxHandovers)
                        + " times, the last to " + next + " (does a batch file name itself?)");
                exitAll = true;
                return kTooDeep;
            }
            path = next;
        }
    }

    bool exitAll = false;
    std::string ownDir = batch::ownDirectory();

private:
    // The lines of one file. `next` receives a batch file that takes over.
    int runLines(const std::string& path, std::string& next)
    {
        int status = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            message("cannot read " + path + ": " + std::strerror(errno));
            return 1;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        for (const std::string& raw : batch::splitLines(text)) {
            if (gotSignal || exitAll)
                break;
            const batch::ParsedLine line = batch::parseLine(raw);
            if (!line.error.empty()) {
                message(line.error);
                status = 1;
                continue;
            }
            switch (line.kind) {
            case batch::ParsedLine::Empty:
            case batch::ParsedLine::Comment:
            case batch::ParsedLine::EchoSwitch:
                break;
            case batch::ParsedLine::Cd:
                status = changeDir(line);
                break;
            case batch::ParsedLine::Exit:
                status = line.exitCode.value_or(status);
                if (!line.exitBatchOnly)
                    exitAll = true;
                return status;
            case batch::ParsedLine::Call:
                if (batch::isBatchFile(line.words[0])) {
                    if (::access(line.words[0].c_str(), R_OK) != 0) {
                        message("cannot find the batch file " + line.words[0]);
                        status = 1;
                    } else {
                        status = runFile(line.words[0]);
                    }
                } else {
                    status = runCommand(line);
                }
                break;
            case batch::ParsedLine::Command: {
                std::string takeover;
                status = runCommand(line, &takeover);
                if (!takeover.empty()) {
                    next = takeover;
                    return status;
                }
                break;
            }
            }
        }
        return status;
    }

    int depth = 0;
    long handovers = 0;

    int changeDir(const batch::ParsedLine& line)
    {
        if (line.words.empty()) {
            std::printf("%s\n", currentDir().c_str());
            return 0;
        }
        if (::chdir(line.words[0].c_str()) != 0) {
            message("cd " + line.words[0] + ": " + std::strerror(errno));
            return 1;
        }
        return 0;
    }

    // Opens the files of the redirections; -1 and a message when one fails.
    bool openRedirections(const std::vector<batch::Redirection>& reds, std::vector<int>& fds)
    {
        for (const batch::Redirection& r : reds) {
            if (r.kind == batch::Redirection::Duplicate) {
                fds.push_back(-1);
                continue;
            }
            std::string name = r.target;
            if (strcasecmp(name.c_str(), "nul") == 0)
                name = "/dev/null";
            int flags = O_CLOEXEC;
            if (r.kind == batch::Redirection::Input)
                flags |= O_RDONLY;
            else if (r.kind == batch::Redirection::Append)
                flags |= O_WRONLY | O_CREAT | O_APPEND;
            else
                flags |= O_WRONLY | O_CREAT | O_TRUNC;
            const int fd = ::open(name.c_str(), flags, 0666);
            if (fd < 0) {
                message(r.target + ": " + std::strerror(errno));
                return false;
            }
            fds.push_back(fd);
        }
        return true;
    }

    int runCommand(const batch::ParsedLine& line, std::string* takeover = nullptr)
    {
        std::vector<int> fds;
        struct Closer {
            std::vector<int>& f;
            ~Closer()
            {
                for (int fd : f)
                    if (fd >= 0)
                        ::close(fd);
            }
        } closer {fds};
        if (!openRedirections(line.redirections, fds))
            return 1;
        if (line.words.empty())
            return 0; // "> file" alone only creates the file

        const std::string& name = line.words[0];
        const char* pathEnv = std::getenv("PATH");
        const std::string program = batch::findProgram(name, currentDir(), pathEnv ? pathEnv : "", ownDir);
        if (program.empty()) {
            message("'" + name + "' is not a program or batch file that can be found");
            report("notfound", kNotFound, name);
            return kNotFound;
        }
        if (batch::isBatchFile(program)) {
            if (takeover) {
                *takeover = program;
                return 0;
            }
            return runFile(program);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (size_t i = 0; i < line.redirections.size(); ++i) {
            const batch::Redirection& r = line.redirections[i];
            posix_spawn_file_actions_adddup2(&actions, r.kind == batch::Redirection::Duplicate ? r.targetFd : fds[i],
                                             r.fd);
        }
        std::vector<char*> argv;
        for (const std::string& w : line.words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);

        std::fflush(stdout);
        pid_t pid = 0;
        const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            message(name + ": " + std::strerror(err));
            report("notfound", kCannotRun, name);
            return kCannotRun;
        }
        runningChild = pid;
        if (gotSignal)
            ::kill(pid, gotSignal);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        runningChild = 0;
        if (WIFSIGNALED(st)) {
            report("signal", WTERMSIG(st), name);
            return 128 + WTERMSIG(st);
        }
        report("exit", WEXITSTATUS(st), name);
        return WEXITSTATUS(st);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        message("usage: quorvel-batch FILE [ARGS...]");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the wait for a child must see the signal
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    takeReportDescriptor();
#ifdef __linux__
    // When whoever started us dies (Quorvel killed during a run), end as if
    // told to: an optimizer left behind would go on writing into the project.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::raise(SIGTERM);
#endif

    // The lines run in the batch file's own folder.
    std::string file = argv[1];
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = slash == 0 ? "/" : file.substr(0, slash);
        if (::chdir(dir.c_str()) != 0) {
            message("cannot change to " + dir + ": " + std::strerror(errno));
            return 1;
        }
        file = file.substr(slash + 1);
    }

    Interpreter interp;
    const int status = interp.runFile(file);
    if (gotSignal) {
        // End the way we were told to, so the launcher sees the signal.
        std::signal(gotSignal, SIG_DFL);
        ::raise(gotSignal);
    }
    std::fflush(stdout);
    return status & 0xff;
}
