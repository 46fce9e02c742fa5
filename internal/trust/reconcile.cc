/*
 * Runs one pass: the web CA part, then the DNS part, both writing into the same Report.
 * ReconcileOnce wraps a part's error with the part's name, collects it and goes on, so a failed
 * web CA part does not hold up DNS. The methods are const and keep nothing between passes; what
 * lasts is whatever the operations change on the machine. FetchWebRoot and EnsureResolver select
 * the parts, and the other operations are tested for presence before they are called.
 */
#include "internal/trust/reconcile.h"

#include "internal/sys/text.h"

namespace fenlo::trust {
namespace {

// Called once ctx.Done() has been seen. It returns the context's error, not the lookup's, so a
// caller can recognise a cancellation with Is.
sys::Status stopped(const sys::Context& ctx, Report& report) {
  report.DNSReason = "probe cut short by a stop";
  report.DNS = DNSOutcome::kFailed;
  return ctx.Err();
}

}  // namespace

sys::Status Reconciler::ReconcileOnce(const sys::Context& ctx, Report& report) const {
  // Clears what a reused Report holds from an earlier pass, so a skipped part reads as unchecked.
  report = Report{};
  std::vector<sys::Error> failed;
  if (FetchWebRoot) {
    report.WebCAChecked = true;
    if (sys::Status err = reconcileWebCA(ctx, report); !err) {
      // Takes the text before the next line moves the error away.
      report.WebCAReason = "error: " + err.error().text();
      failed.push_back(sys::Error::Wrap("web-ca", std::move(err).error()));
    }
  }
  if (EnsureResolver) {
    report.DNSChecked = true;
    if (sys::Status err = reconcileDNS(ctx, report); !err) {
      failed.push_back(sys::Error::Wrap("dns", std::move(err).error()));
    }
  }
  if (failed.empty()) return sys::Ok();
  return sys::Error::Join(std::move(failed));
}

sys::Status Reconciler::reconcileWebCA(const sys::Context& ctx, Report& report) const {
  bool refreshed = false;
  if (RefreshOwed) refreshed = TRY(RefreshOwed(ctx).wrap_error("owed trust store refresh"));
  const std::string fetched = TRY(FetchWebRoot(ctx));
  if (sys::TrimSpace(fetched).empty()) {
    // An empty answer never removes a working anchor; with none installed
    // the part has not reached its goal.
    const bool installed = ReadAnchor && !sys::TrimSpace(ReadAnchor().value_or("")).empty();
    if (!installed) return sys::Error("empty web root from server; no anchor installed");
    report.WebCAReason = "empty web root from server; kept existing anchor";
    return sys::Ok();
  }
  const std::string anchor = CheckAnchor ? TRY(CheckAnchor(fetched)) : fetched;
  // An unreadable anchor counts as empty, so it is installed again and does not fail the part.
  const std::string installed = ReadAnchor ? ReadAnchor().value_or("") : "";
  if (sys::TrimSpace(installed) == sys::TrimSpace(anchor)) {
    report.WebCAReason = refreshed ? "in sync; owed trust store refresh done" : "in sync";
    return sys::Ok();
  }
  if (!InstallAnchor) return sys::Error("no anchor installer");
  TRY(InstallAnchor(ctx, anchor));
  report.WebCAChanged = true;
  report.WebCAReason = "anchor installed/rotated";
  return sys::Ok();
}

sys::Status Reconciler::reconcileDNS(const sys::Context& ctx, Report& report) const {
  sys::Result<bool> changed = EnsureResolver(ctx);
  if (!changed) {
    const bool noResolved = changed.error().Is(nebula::ErrResolvedNotActive);
    report.DNSReason = noResolved ? nebula::ResolvedNotActive : "resolver ensure failed";
    report.DNS = DNSOutcome::kFailed;
    return std::move(changed).error();
  }
  // Set before the probe, so a rewritten unit is reported even when the probe or repair then
  // fails.
  report.DNSResolverChanged = *changed;
  if (!ProbeDNS) {
    report.DNSReason = "resolver ensured; no probe configured";
    report.DNS = DNSOutcome::kNoProbe;
    return sys::Ok();
  }
  if (ProbeDNS(ctx)) {
    report.DNSHealthy = true;
    report.DNSReason = "resolved ok";
    report.DNS = DNSOutcome::kResolved;
    return sys::Ok();
  }
  // A lookup cut short by a stop says nothing about the name.
  if (ctx.Done()) return stopped(ctx, report);
  if (RepairDNS) {
    if (sys::Status repaired = RepairDNS(ctx); !repaired) {
      report.DNSReason = "probe failed; repair failed";
      report.DNS = DNSOutcome::kFailed;
      return repaired;
    }
    // The stop is asked about only after a failed lookup: a name that resolved just before it
    // still counts as repaired.
    const bool resolved = static_cast<bool>(ProbeDNS(ctx));
    if (!resolved && ctx.Done()) return stopped(ctx, report);
    if (resolved) {
      report.DNSHealthy = true;
      report.DNSReason = "repaired";
      report.DNS = DNSOutcome::kRepaired;
      return sys::Ok();
    }
  }
  report.DNS = DNSOutcome::kNotResolving;
  // A name that does not resolve is a finding of the pass, not its failure.
  const std::string probed = ProbeName.empty() ? "the probe name" : ProbeName;
  report.DNSReason = "probe failed; " + probed + " not resolving";
  return sys::Ok();
}

}  // namespace fenlo::trust
