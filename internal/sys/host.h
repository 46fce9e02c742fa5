#pragma once
// Host: the machine's seams (commands, files, clock), built once by each
// program's main from the real implementations and passed down, so every
// flow below can run against the recording fakes instead.
#include "internal/sys/clock.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

struct Host {
  Runner& runner;
  FileSystem& files;
  Clock& clock;
};

// The real implementations, owned together; a program's main makes one and
// passes its host down.
struct RealHost {
  RealRunner runner;
  RealFileSystem files;
  RealClock clock;
  Host host{runner, files, clock};
};

}  // namespace fenlo::sys
