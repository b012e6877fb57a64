#pragma once

// Standard output pointed elsewhere for a while: callers that run the scenario for its snapshots
// (tools, benchmarks, seed generators) discard the lines it prints.

// Flushes standard output and points it at /dev/null. Returns the descriptor that keeps the old
// output for Console_Restore, or -1 when nothing was redirected.
int Console_Silence();

// Flushes what was printed meanwhile and gives standard output back; -1 does nothing.
void Console_Restore(int saved);
