// Running an installer as a child process, for verify's start check.
#pragma once

#include <string>
#include <vector>

namespace builder {

struct SpawnResult {
  bool started = false;  // false: it could not be run here (see error)
  bool timedOut = false;
  int status = -1;       // exit status, or 128 + signal
  std::string out, err;  // what it wrote, at most 64 KiB of each
  std::string error;
};

// Runs `argv` with `env` added to this program's environment and `input`
// on its standard input; kills it after `seconds`.
SpawnResult Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &input, int seconds);

}  // namespace builder
