#pragma once
// TRANSITIONAL: the old free process functions over RealRunner, kept only
// while modules move onto the Runner seam. Removed with the last caller.
#include "internal/sys/runner.h"

namespace fenlo::sys {

inline ProcessOutput RunProcess(const Context& ctx, const Command& cmd, Capture capture) {
  return RealRunner().Run(ctx, cmd, capture);
}
inline Status StartProcess(const Command& cmd) { return RealRunner().Start(cmd); }
inline Result<std::string> LookPath(const std::string& program) { return RealRunner().LookPath(program); }

}  // namespace fenlo::sys
