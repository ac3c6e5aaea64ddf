#pragma once

#include <map>
#include <string>
#include <vector>

namespace kiv::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with exactly the environment `env`, in the folder `cwd`, and waits for it.
ProcessResult RunProcess(const std::string& program, const std::map<std::string, std::string>& env,
                         const std::string& cwd);

}  // namespace kiv::testing
