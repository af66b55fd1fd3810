// The process entry: early set-up (data directory, log), then dispatch on the
// first command-line argument.
#pragma once

namespace pelm::main {

// Runs the program and returns its exit status; some paths end the process
// directly (see the run modes).
int run(int argc, char** argv);

}  // namespace pelm::main
