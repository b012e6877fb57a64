// skelvin_peak_memory REPORT PROGRAM [ARGUMENT...]: runs PROGRAM with the same standard input,
// output and error, writes its peak resident memory in KiB to the file REPORT, and exits as it
// did (128 + the signal when a signal ended it).
//
// A test cannot take this figure from its own child: a child started from a process keeps that
// process's peak as its own across exec. Started from this small program instead, it starts
// from this program's few hundred kilobytes.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT PROGRAM [ARGUMENT...]\n", argv[0]);
    return 125;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 125;
  }
  if (child == 0) {
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 125;
  }
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 ||
      std::fclose(report) != 0) {
    std::perror(argv[1]);
    return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
