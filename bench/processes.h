// Programs the comparison runs beside itself (the quor tool, the example echo
// server): started quietly, reached over a Unix path, stopped at the end.
#ifndef QUOR_BENCH_PROCESSES_H
#define QUOR_BENCH_PROCESSES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Starts argv[0] with standard output and error on /dev/null and no other
// descriptor of ours: a client end of another case's connection kept open in
// the child would keep that case's server from ever seeing it close. Ends the
// run when the program cannot be started.
pid_t spawn_quietly(std::vector<std::string> argv);
// SIGTERM, and the wait for the process to end.
void stop_process(pid_t pid);
// A client connected the library's way (acceptance byte included) to the Unix
// path, tried for up to 5 s while the server there starts; -1 after that.
int connect_when_listening(const std::string &path);

}  // namespace bench

#endif  // QUOR_BENCH_PROCESSES_H
