#pragma once
// Host: the machine's seams (commands, files, clock, name look-ups) and the
// environment the program started with, built once by each program's main
// and passed down, so every flow below can run against the recording fakes
// and the values a test chooses instead.
#include "internal/sys/clock.h"
#include "internal/sys/environment.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/names.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

struct Host {
  Runner& runner;
  FileSystem& files;
  Clock& clock;
  NameService& names;
  const Environment& env;
};

// The real implementations, owned together; a program's main makes one and
// passes its host down. The environment is read here, once.
struct RealHost {
  RealRunner runner;
  RealFileSystem files;
  RealClock clock;
  RealNameService names;
  Environment env = Environment::FromProcess();
  Host host{runner, files, clock, names, env};
};

}  // namespace fenlo::sys
