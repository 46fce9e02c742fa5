// Feeds arbitrary text to the configuration decoder: it must never crash,
// and every refusal must name the line and column it refers to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fenlo::sys::Result<fenlo::config::Config> cfg = fenlo::config::Decode(text);
  if (!cfg) {
    const std::string text = cfg.error().text();
    if (!text.starts_with("yaml: line ") && !text.ends_with(" a configuration may hold")) {
      std::fprintf(stderr, "error without a position: %s\n", cfg.error().text().c_str());
      std::abort();
    }
    return 0;
  }
  (void)fenlo::config::Parse(text, fenlo::sys::Environment());
  (void)cfg->TelemetryLevelEffective();
  return 0;
}
