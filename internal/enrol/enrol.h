#pragma once
// The enrol module runs the one-shot enrolment of `fenlo join`: it trades the
// claim token for the fleet CAs, the Nebula identity and an enrol session
// certificate, has a server and a client certificate signed, writes every
// file the fleet identity needs, starts the mesh and registers the Wazuh
// agent.
//
// Every collaborator sits behind an interface (detail.h), so the whole
// flow runs against fakes. The claim token and the enrol session key stay in
// memory: they are never printed, logged or written to disk.
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::enrol {

namespace detail {
struct enroler;
}  // namespace detail

// Changes the enroler before it runs: how tests put fakes in its place.
using EnrolOption = std::function<void(detail::enroler&)>;

// One enrolment with the enroler's own deps. Errors never contain the token.
sys::Status Run(const sys::Context& ctx, sys::Host& host, const config::Config* cfg, const std::string& claimToken,
                const std::vector<EnrolOption>& options = {});

}  // namespace fenlo::enrol
