/*
 * Swaps the descriptor under stdout rather than the stream, so direct writes to it are discarded
 * too.
 */
#include <skelvin/app/console.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int Console_Silence() {
  std::fflush(stdout);
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    return -1;
  }
  const int saved = dup(STDOUT_FILENO);
  if (saved >= 0 && dup2(sink, STDOUT_FILENO) < 0) {
    close(saved);
    close(sink);
    return -1;
  }
  // Descriptor 1 now keeps /dev/null open by itself.
  close(sink);
  return saved;
}

void Console_Restore(int saved) {
  if (saved < 0) {
    return;
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}
