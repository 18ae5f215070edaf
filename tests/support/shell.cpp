/*
 * Runs commands for the tests: through the shell with system or popen, or directly with
 * posix_spawnp while a string is fed on standard input. It also quotes text for a shell command
 * line.
 */
#include "shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace th {

int sh(const std::string& cmd)
{
    // system returns a wait status; death by a signal, or a failure of system itself, gives -1.
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string out(const std::string& cmd)
{
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return text;
    char buf[4096];
    size_t n;
    // Reads to end of file; the exit status from pclose is not returned.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    pclose(p);
    return text;
}

int run(const std::vector<std::string>& argv, const std::string& input)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A socket rather than a pipe: a program that ends without reading all
    // of its input then fails the send instead of raising SIGPIPE.
    int in[2];
    // Both ends are close-on-exec; the child's fd 0 is a dup2 copy, which exec keeps open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Standard output goes to /dev/null first, and standard error is then made a copy of it, so
    // the order of these two actions matters.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copy of the child's end, so the child holds the only reader.
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    for (size_t done = 0; done < input.size();) {
        // MSG_NOSIGNAL turns a closed reader into an error instead of SIGPIPE; a partial send
        // continues from done, and a failed or empty send stops the feeding.
        const ssize_t n = send(in[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // Closing the write end gives the child end of file on its input.
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shQuote(const std::string& text)
{
    // Wraps the text in single quotes and writes each quote as '\'' so that it's becomes
    // 'it'\''s'.
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace th
