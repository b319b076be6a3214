/*
 * Looks programs up and runs them to completion without a shell, collecting what they print.
 * find_program yields an absolute path, which still holds after run_process has moved the child to
 * another folder; execv does no PATH search of its own. The parent reads the pipe to its end
 * before it waits, so a child with much output cannot block on a full pipe.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "interruption.h"
#include "pack_error.h"

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  auto runnable = [](const fs::path& path) {
    struct stat info {};
    // The regular-file test matters because a folder can pass the X_OK check as well.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return fs::absolute(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element, as in "/usr/bin::/bin", stands for the current folder.
    fs::path candidate = fs::path(directory.empty() ? "." : directory) / name;
    if (runnable(candidate)) return fs::absolute(candidate);
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// arguments must hold at least the program, since its first element is what gets executed.
ProcessResult run_process(const std::vector<std::string>& arguments, const fs::path& directory) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw PackError("cannot create a pipe: " + system_error_text(errno));
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw PackError("cannot start " + arguments[0] + ": " + system_error_text(errno));
  }
  if (child == 0) {
    // The copies made by dup2 do not carry O_CLOEXEC, so they survive execv while the original
    // pipe ends close.
    dup2(pipe_ends[1], STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (chdir(directory.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end, read would never report the end of the output.
  close(pipe_ends[1]);
  ProcessResult result;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, as a shell reports it.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  stop_if_interrupted();
  return result;
}
