#pragma once

#include "api/CoreServices.hpp"
#include "api/RouteTable.hpp"
#include "api/WaitingWork.hpp"

namespace aislewing::api {

/// The admin group every bridge-window route lies in; the admin network guard keeps it to the
/// local network.
inline constexpr std::string_view AdminGroup = "/api/admin";

/// Maps the core endpoints: health and join; the bridge page's address; settings; flight and boot
/// commands; source, playback, mock and recording; client commands; reports and, when the
/// experiment states are given, the experiments. The commands that wait (SimBrief import, source
/// switch) answer later, from `waiting`, which must outlive the table.
void MapCoreRoutes(RouteTable& routes, const CoreServices& services, WaitingWork& waiting);

}  // namespace aislewing::api
