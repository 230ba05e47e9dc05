// The program the process tests start: each first word asks for one behaviour.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report") {
        // Its words, folder and one variable on stdout, a line on stderr, then the status asked for.
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]", argv[i]);
        char cwd[4096] = "";
        const char* probe = std::getenv("PROCESS_PROBE");
        std::printf("\n%s\n%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?", probe ? probe : "<unset>");
        std::fprintf(stderr, "to stderr\n");
        return argc > 2 ? std::atoi(argv[2]) : 0;
    }
    if (mode == "flood") {
        // More than a pipe holds: a parent that does not read meanwhile would stall it.
        const long n = std::atol(argv[2]);
        std::string block(4096, 'x');
        for (long done = 0; done < n; done += long(block.size()))
            std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (mode == "signal") {
        std::signal(std::atoi(argv[2]), SIG_DFL);
        std::raise(std::atoi(argv[2]));
        return 0;
    }
    if (mode == "fds") {
        if (DIR* d = opendir("/proc/self/fd")) {
            const int own = dirfd(d);
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
                    std::printf("%s\n", e->d_name);
            closedir(d);
        }
        return 0;
    }
    if (mode == "stdin") {
        // EOF at once from /dev/null.
        char c;
        return read(STDIN_FILENO, &c, 1) == 0 ? 0 : 1;
    }
    if (mode == "group") {
        // A child that ignores SIGTERM, its pid on stdout, then both wait.
        std::signal(SIGTERM, SIG_IGN);
        const pid_t child = fork();
        if (child == 0) {
            for (;;)
                pause();
        }
        std::printf("%d\n", int(child));
        std::fflush(stdout);
        for (;;)
            pause();
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
