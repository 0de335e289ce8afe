/*
 * Answers the settings page with the stored settings completed by defaults, and stores the partial
 * changes posted back. A change first passes Check, and Apply then builds the new settings inside
 * the store's update step, so Apply relies on values that Check has already accepted. Body, Check
 * and Apply keep no state of their own.
 */
#include "api/SettingsRoutes.hpp"

#include <algorithm>
#include <cmath>

#include "api/Commands.hpp"
#include "common/Text.hpp"
#include "flight/MapRates.hpp"
#include "flight/ProfileUse.hpp"
#include "ife/BootService.hpp"

namespace aislewing::api {

namespace {

// Shown when no length is stored. Apply never fills it in, so an unset length stays unset until a
// change names one.
constexpr double DefaultCrewDemoMinutes = 5;

bool IsMapRate(std::string_view rate) {
  const auto& all = flight::MapRates::All;
  return std::find(all.begin(), all.end(), rate) != all.end();
}

}  // namespace

hub::SettingsBody SettingsRoutes::Body(const flight::BridgeSettings& settings) {
  const flight::PaSourceSettings pa = settings.PaSources.value_or(flight::PaSourceSettings{});
  const auto use = flight::ProfileUse::From(settings);
  return hub::SettingsBody{settings.SimBriefIdentity,
                           hub::PaSourcesBody{pa.Aislewing, pa.SayIntentions, pa.Cabby},
                           settings.CrewDemoMinutes.value_or(DefaultCrewDemoMinutes),
                           ife::BootService::LengthFor(settings),
                           flight::MapRates::For(settings),
                           use.IgnoreSigns,
                           use.IgnorePower};
}

std::optional<std::string> SettingsRoutes::Check(const hub::SettingsBody& change) {
  // Measured after trimming, as Apply stores it, so blanks around a 64-unit identity do not count.
  // A blank identity passes: it is the request to clear the stored one.
  if (change.SimBriefIdentity &&
      Text::Utf16Length(Text::Trim(*change.SimBriefIdentity)) > MaxIdentityLength) {
    return std::string(IdentityMessage);
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Exactly 1 and 15 pass.
  if (change.CrewDemoMinutes && !(*change.CrewDemoMinutes >= 1 && *change.CrewDemoMinutes <= 15)) {
    return std::string(CrewDemoMessage);
  }
  if (change.BootLength && !ife::BootService::IsLength(*change.BootLength)) {
    return std::string(BootMessage);
  }
  if (change.MapRate && !IsMapRate(*change.MapRate)) return std::string(MapRateMessage);
  return std::nullopt;
}

flight::BridgeSettings SettingsRoutes::Apply(const flight::BridgeSettings& current,
                                             const hub::SettingsBody& change) {
  flight::BridgeSettings next = current;
  if (change.SimBriefIdentity) {
    const auto trimmed = Text::Trim(*change.SimBriefIdentity);
    next.SimBriefIdentity =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  }
  if (change.PaSources) {
    // Cabby alone may be missing from a given group: it then keeps its stored value, or true where
    // no group is stored. The other two are always replaced.
    const bool storedCabby = current.PaSources ? current.PaSources->Cabby : true;
    next.PaSources =
        flight::PaSourceSettings{change.PaSources->Aislewing, change.PaSources->SayIntentions,
                                 change.PaSources->Cabby.value_or(storedCabby)};
  }
  // Check's range survives the rounding: 14.96 becomes 15, and 7.25 becomes 72.5 tenths, then 72,
  // stored as 7.2.
  if (change.CrewDemoMinutes) {
    // Tenths, halves to the even tenth (the default rounding mode).
    next.CrewDemoMinutes = std::nearbyint(*change.CrewDemoMinutes * 10) / 10;
  }
  // Each copy is guarded, since assigning an absent member would erase the stored value.
  if (change.BootLength) next.BootLength = change.BootLength;
  if (change.MapRate) next.MapRate = change.MapRate;
  if (change.IgnoreCabinSigns) next.IgnoreCabinSigns = change.IgnoreCabinSigns;
  if (change.IgnorePowerState) next.IgnorePowerState = change.IgnorePowerState;
  return next;
}

void SettingsRoutes::Map(RouteTable::Group& admin, std::shared_ptr<const CoreServices> services) {
  admin.MapGet("/settings", {}, [services](const BoundRequest&) {
    return Result::Ok(Body(*services->Settings.Get()));
  });
  admin.MapPost("/settings", {Parameter::Body<hub::SettingsBody>("req", "SettingsBody")},
                [services](const BoundRequest& bound) {
                  const auto& change = bound.Body<hub::SettingsBody>("req");
                  // Refused before the store is touched, so one bad member rejects the whole
                  // change.
                  if (auto refusal = Check(change)) return Commands::Refused(std::move(*refusal));
                  // Read, change and save as one step of the store, so that a concurrent writer
                  // (another POST, the airline choice) never loses its change. The file is
                  // written again also when nothing changed.
                  services->Settings.Update([&](const flight::BridgeSettings& current) {
                    return Apply(current, change);
                  });
                  return Commands::Done();
                });
}

}  // namespace aislewing::api
