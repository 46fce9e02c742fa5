/*
 * Runs the whole examination and turns its result into verdicts and JSON. The configuration is
 * loaded first, on the calling thread, since the groups read it through one shared pointer; they
 * then work in parallel under one deadline and are joined before the report is filled. A failed
 * load does not stop the run: the groups get a null pointer and decide themselves what they can
 * still check.
 */
#include "internal/doctor/doctor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "internal/doctor/checks.h"
#include "internal/sys/text.h"

namespace fenlo::doctor {
namespace {

Check configCheck(const sys::Host& host, const std::string& path, std::unique_ptr<config::Config>& cfg) {
  sys::Result<std::unique_ptr<config::Config>> loaded = config::Load(host.files, path, host.env);
  if (!loaded) {
    return fail("configuration", loaded.error().text(),
                "enrol with fenlo join, or correct " + path + " (fenlo config set KEY VALUE)");
  }
  cfg = std::move(*loaded);
  return pass("configuration", path + " parses");
}

}  // namespace

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
  }
  // Reached only by a value outside the enumeration, which counts as a failure; without a default
  // case the compiler can point out a missing enumerator.
  return "fail";
}

Check pass(std::string name, std::string reason) { return {std::move(name), Verdict::kOk, std::move(reason), ""}; }
Check warn(std::string name, std::string reason, std::string hint) {
  return {std::move(name), Verdict::kWarn, std::move(reason), std::move(hint)};
}
Check fail(std::string name, std::string reason, std::string hint) {
  return {std::move(name), Verdict::kFail, std::move(reason), std::move(hint)};
}

bool Report::Failed() const {
  return std::any_of(Checks.begin(), Checks.end(), [](const Check& c) { return c.Result == Verdict::kFail; });
}

std::string Report::JSON() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Check& c : Checks) {
    all.push_back({{"name", c.Name}, {"result", VerdictName(c.Result)}, {"reason", c.Reason}, {"hint", c.Hint}});
  }
  // Reasons quote files and servers; bytes that are not UTF-8 become U+FFFD.
  return all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report Examine(const sys::Context& ctx, const sys::Host& host, const Options& options) {
  const sys::Context bounded = ctx.WithTimeout(kTotalLimit);
  std::unique_ptr<config::Config> cfg;
  Report report;
  report.Checks.push_back(configCheck(host, options.configPath, cfg));
  // Holds references and a bare pointer, so bounded and cfg must outlive the threads that use it.
  const examination e{bounded, host, options, cfg.get()};

  // Independent groups side by side: the slowest (a server that never
  // answers) then sets the wall time, not the sum of them all.
  using group = std::vector<Check> (*)(const examination&);
  const group groups[] = {identityChecks, daemonChecks, serverChecks, meshChecks, machineChecks};
  // Sized before a thread starts: each writes its own slot, so no lock is needed and nothing
  // reallocates.
  std::vector<std::vector<Check>> found(std::size(groups));
  {
    // The jthread destructors join at the end of this block; found may be read only after it.
    std::vector<std::jthread> running;
    for (size_t i = 0; i < std::size(groups); ++i) {
      running.emplace_back([&found, &e, &groups, i] { found[i] = groups[i](e); });
    }
  }
  for (std::vector<Check>& checks : found) {
    for (Check& c : checks) report.Checks.push_back(std::move(c));
  }
  return report;
}

}  // namespace fenlo::doctor
