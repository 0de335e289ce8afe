/*
 * Compares the JSON text of whole resolution reports, character by character, with expected texts.
 * Each request goes through Resolve, which turns a flight's airline code and aircraft type into a
 * report, and then through contract::ResolutionText, which writes the report out. The expected
 * constants cover a plain seatback fit, a fit with systems and layouts per class, two portal modes
 * and a run with empty registries. Since the whole text is compared, a change in member order,
 * null handling, escaping or log wording fails here. The last test loads the data twice to show
 * that the text does not depend on the load.
 */
#include <gtest/gtest.h>

#include <string>

#include "contract/ResolutionText.hpp"
#include "registry/ResolverFixture.hpp"

namespace aislewing::registry::test {
namespace {

// Each test starts from the packages that AddAll puts in place; the expected texts name them as
// core, abc-pack and def-pack. Those texts repeat the fixture's data, such as the airline colour
// #a00 or the video v-de with its start at 12.5 seconds, so a change to that data has to be
// carried over into the constants below.
class ResolutionTextTest : public ResolverFixture {
 protected:
  // Runs before each test and takes the place of any SetUp in ResolverFixture without calling it,
  // so set-up steps added there would not reach these tests unless this override calls them. The
  // check with empty registries builds its own Resolver and uses nothing of what is added here.
  void SetUp() override { AddAll(); }
};

// A seatback flight of an airline no package names, with a seat map of two decks.
const std::string kSeatback =
    R"g({"airline":{"icao":"NON","iata":null,"name":null,"languages":["en"],"units":null,"clockF)g"
    R"g(ormat":null,"boundaryView":null,"custom":false,"ceased":null,"key":"NON","package":"core)g"
    R"g(","confidence":null,"sources":{"icao":"core","fleet.A320":"core"}},"airlineChoice":null,)g"
    R"g("fit":{"rule":"aircraft-type","aircraftType":"A320","aircraftTypeSource":"plan","ifeGene)g"
    R"g(ration":null,"confidence":null,"notes":null,"source":null,"borrowedFrom":null},"mode":"s)g"
    R"g(eatback","system":{"id":"ex2","name":"eX2","requestedId":null,"package":"core","fallback)g"
    R"g(":false,"profile":{"skin":"ex2","display":"none","animMs":150,"boot":null,"bootSeconds":)g"
    R"g(4,"afterSafety":"previous"}},"gui":{"id":"ex2","name":"eX2 default","system":"ex2","airl)g"
    R"g(ine":null,"systemDefault":true,"requestedId":null,"package":"core"},"presentation":{"scr)g"
    R"g(eens":{"map":{"product":"fp-map"}},"theme":"ex2"},"map":{"id":"fp-map","name":"FlightPat)g"
    R"g(h","moduleId":"fp","requestedId":null,"package":"core","fallback":false},"mapOverrides":)g"
    R"g(null,"mapProduct":{"views":["overview","cockpit"],"autoCycle":null,"units":{"speed":"kt")g"
    R"g(},"flightDataFields":null,"scheduleStatus":null,"poiSets":["cities"],"interaction":null,)g"
    R"g("nativePoi":false,"poiPopups":null,"worldClock":[1,2],"ramadanTimes":false,"cityWeather")g"
    R"g(:true,"viewNames":null,"labels":{"A":"b"},"lines":null,"parts":null},"portal":{"id":"gen)g"
    R"g(eric-portal","name":"generic-portal","moduleId":"generic-portal","requestedId":null,"pac)g"
    R"g(kage":"core","fallback":false},"sections":[{"id":"Shop","name":"Shop","package":"core"},)g"
    R"g({"id":"news","name":"News","package":"core"}],"classes":[],"seatMap":{"id":"a320-map","a)g"
    R"g(ircraftType":"A320","classes":["business","economy"],"decks":[{"id":"main","cabins":[{"c)g"
    R"g(lass":"business","rows":3,"layout":"AC-DF"}],"exits":[1]},{"id":"","cabins":[{"class":"")g"
    R"g(,"rows":2,"layout":""}],"exits":[]}],"package":"core"},"branding":{"id":null,"values":{")g"
    R"g(colors":{"primary":"#111","accent":"#222"}},"sources":{"colors.primary":"generic (core)")g"
    R"g(,"colors.accent":"generic (core)"},"layers":[{"layer":"generic","id":"generic","package")g"
    R"g(:"core","values":2}]},"safetyVideo":{"language":"en","cabinClass":null,"candidates":[],")g"
    R"g(fallback":"crew-demo"},"notice":null,"log":[{"topic":"airline","message":"NON from the f)g"
    R"g(light plan, with data from core."},{"topic":"airline","message":"No installed package na)g"
    R"g(mes NON: the IFE has its real fits and colours from the core, without names or logos (PK)g"
    R"g(G-01)."},{"topic":"type","message":"Aircraft type A320 from the flight plan."},{"topic":)g"
    R"g("fit","message":"NON A320: the airline\u0027s rule for the type."},{"topic":"system","me)g"
    R"g(ssage":"IFE system: eX2 (core)."},{"topic":"gui","message":"GUI: eX2\u0027s default layo)g"
    R"g(ut, with the airline\u0027s branding (SYS-04)."},{"topic":"map","message":"Map: FlightPa)g"
    R"g(th (core)."},{"topic":"portal","message":"Wireless portal: the generic portal (SC-53)."})g"
    R"g(,{"topic":"branding","message":"No airline branding: the generic theme (BRD-01)."},{"top)g"
    R"g(ic":"seat map","message":"Seat map a320-map for A320, from core."},{"topic":"safety-vide)g"
    R"g(o","message":"No safety video for NON in the registry: the crew-demo screen is used (SV-)g"
    R"g(40, VID-04)."}],"missing":[{"kind":"airline-package","id":"NON","message":"Names and log)g"
    R"g(os for NON come from an airline package.","homepage":null}],"overrides":{"airlineIcao":n)g"
    R"g(ull,"ifeSystemId":null,"guiId":null}})g";

// Classes with their own system and GUI, airline map changes, branding layers and videos.
const std::string kClassesAndBranding =
    R"g({"airline":{"icao":"ABC","iata":"AB","name":"Abc Air","languages":["de","en"],"units":nu)g"
    R"g(ll,"clockFormat":null,"boundaryView":null,"custom":false,"ceased":null,"key":"ABC","pack)g"
    R"g(age":"abc-pack","confidence":"high","sources":{"icao":"abc-pack","iata":"abc-pack","name)g"
    R"g(":"abc-pack","languages":"abc-pack","brandingId":"abc-pack","pedPortalId":"abc-pack","co)g"
    R"g(nfidence":"abc-pack","mapOverrides.views":"abc-pack","mapOverrides.units":"abc-pack","ma)g"
    R"g(pOverrides.ramadanTimes":"abc-pack","network":"abc-pack","fleet.A320":"abc-pack","fleet.)g"
    R"g(A20N":"abc-pack","fleet.B738":"abc-pack","fleet.E190":"abc-pack"}},"airlineChoice":null,)g"
    R"g("fit":{"rule":"aircraft-type","aircraftType":"A320","aircraftTypeSource":"plan","ifeGene)g"
    R"g(ration":"eX2 2015","confidence":null,"notes":"n","source":"s","borrowedFrom":null},"mode)g"
    R"g(":"seatback","system":{"id":"ex2","name":"eX2","requestedId":null,"package":"core","fall)g"
    R"g(back":false,"profile":{"skin":"ex2","display":"none","animMs":150,"boot":null,"bootSecon)g"
    R"g(ds":4,"afterSafety":"previous"}},"gui":{"id":"ex2-blue","name":"Blue","system":"ex2","ai)g"
    R"g(rline":null,"systemDefault":false,"requestedId":null,"package":"core"},"presentation":{")g"
    R"g(screens":{"map":{"product":"fp-map"}},"theme":"ex2","accent":"blue"},"map":{"id":"fp-map)g"
    R"g(","name":"FlightPath","moduleId":"fp","requestedId":null,"package":"core","fallback":fal)g"
    R"g(se},"mapOverrides":{"views":["cockpit","overview"],"units":"metric","poiSets":null,"rama)g"
    R"g(danTimes":true,"addViews":null},"mapProduct":{"views":["cockpit","overview"],"autoCycle")g"
    R"g(:null,"units":"metric","flightDataFields":null,"scheduleStatus":null,"poiSets":["cities")g"
    R"g(],"interaction":null,"nativePoi":false,"poiPopups":null,"worldClock":[1,2],"ramadanTimes)g"
    R"g(":true,"cityWeather":true,"viewNames":null,"labels":{"A":"b"},"lines":null,"parts":null})g"
    R"g(,"portal":{"id":"abc-portal","name":"abc-portal","moduleId":"abc-portal-mod","requestedI)g"
    R"g(d":null,"package":"abc-pack","fallback":false},"sections":[{"id":"Shop","name":"Shop","p)g"
    R"g(ackage":"core"},{"id":"news","name":"News","package":"core"}],"classes":[{"id":"business)g"
    R"g(","name":"Business","seatLayout":{"letters":"ACDF","left":"AC","right":null},"system":{")g"
    R"g(id":"s3k","name":"S3K","requestedId":null,"package":"core","fallback":false,"profile":{")g"
    R"g(skin":"generic","display":"none","animMs":200,"boot":null,"bootSeconds":0,"afterSafety":)g"
    R"g("previous"}},"gui":{"id":"abc-s3k","name":"abc-s3k","system":"s3k","airline":"ABC","syst)g"
    R"g(emDefault":false,"requestedId":"ex2-blue","package":"abc-pack"},"presentation":{"screens)g"
    R"g(":{"map":{"product":"generic-map"}},"theme":"plain"},"map":{"id":"generic-map","name":"G)g"
    R"g(eneric map","moduleId":"generic-map","requestedId":null,"package":"core","fallback":fals)g"
    R"g(e},"mapProduct":{"views":[],"autoCycle":null,"units":"metric","flightDataFields":null,"s)g"
    R"g(cheduleStatus":null,"poiSets":[],"interaction":null,"nativePoi":false,"poiPopups":null,")g"
    R"g(worldClock":null,"ramadanTimes":false,"cityWeather":false,"viewNames":null,"labels":null)g"
    R"g(,"lines":null,"parts":null},"branding":{"id":"abc","values":{"colors":{"primary":"#a00",)g"
    R"g("accent":"#222","notes":"kept"}},"sources":{"colors.primary":"airline (abc-pack)","color)g"
    R"g(s.accent":"generic (core)","colors.notes":"airline (abc-pack)"},"layers":[{"layer":"gene)g"
    R"g(ric","id":"generic","package":"core","values":2},{"layer":"airline","id":"abc","package")g"
    R"g(:"abc-pack","values":2}]}},{"id":"premium","name":null,"seatLayout":null,"system":null,")g"
    R"g(gui":{"id":"ex2-red","name":"ex2-red","system":"ex2","airline":null,"systemDefault":fals)g"
    R"g(e,"requestedId":null,"package":"core"},"presentation":{"screens":{"map":{"product":"fp-m)g"
    R"g(ap"}},"theme":"ex2"},"map":null,"mapProduct":null,"branding":{"id":"abc","values":{"colo)g"
    R"g(rs":{"primary":"#a00","accent":"#222","notes":"kept"}},"sources":{"colors.primary":"airl)g"
    R"g(ine (abc-pack)","colors.accent":"generic (core)","colors.notes":"airline (abc-pack)"},"l)g"
    R"g(ayers":[{"layer":"generic","id":"generic","package":"core","values":2},{"layer":"airline)g"
    R"g(","id":"abc","package":"abc-pack","values":2}]}},{"id":"economy","name":"Economy","seatL)g"
    R"g(ayout":null,"system":null,"gui":null,"presentation":null,"map":null,"mapProduct":null,"b)g"
    R"g(randing":null}],"seatMap":{"id":"a320-map","aircraftType":"A320","classes":["business",")g"
    R"g(economy"],"decks":[{"id":"main","cabins":[{"class":"business","rows":3,"layout":"AC-DF"})g"
    R"g(],"exits":[1]},{"id":"","cabins":[{"class":"","rows":2,"layout":""}],"exits":[]}],"packa)g"
    R"g(ge":"core"},"branding":{"id":"abc","values":{"colors":{"primary":"#a00","accent":"#00a",)g"
    R"g("notes":"kept"}},"sources":{"colors.primary":"airline (abc-pack)","colors.accent":"airli)g"
    R"g(ne-gui (abc-pack)","colors.notes":"airline (abc-pack)"},"layers":[{"layer":"generic","id)g"
    R"g(":"generic","package":"core","values":2},{"layer":"airline","id":"abc","package":"abc-pa)g"
    R"g(ck","values":2},{"layer":"airline-gui","id":"abc","package":"abc-pack","values":1}]},"sa)g"
    R"g(fetyVideo":{"language":"de","cabinClass":null,"candidates":[{"id":"v-a320","provider":"y)g"
    R"g(outube","videoId":"t","language":"en","captions":[],"rule":"airline\u002Btype","package")g"
    R"g(:"abc-pack","startSeconds":null,"endSeconds":null,"durationSeconds":null},{"id":"v-de",")g"
    R"g(provider":"youtube","videoId":"d","language":"de","captions":[],"rule":"airline\u002Blan)g"
    R"g(guage","package":"abc-pack","startSeconds":12.5,"endSeconds":null,"durationSeconds":null)g"
    R"g(},{"id":"v-fr-capde","provider":"youtube","videoId":"f","language":"fr","captions":["DE")g"
    R"g(],"rule":"airline\u002Bcaptions","package":"abc-pack","startSeconds":null,"endSeconds":n)g"
    R"g(ull,"durationSeconds":null},{"id":"v-en","provider":"youtube","videoId":"e","language":")g"
    R"g(en","captions":[],"rule":"airline","package":"abc-pack","startSeconds":null,"endSeconds")g"
    R"g(:null,"durationSeconds":null}],"fallback":"crew-demo"},"notice":null,"log":[{"topic":"ai)g"
    R"g(rline","message":"Abc Air (ABC) from the flight plan, with data from abc-pack."},{"topic)g"
    R"g(":"type","message":"Aircraft type A320 from the flight plan."},{"topic":"fit","message":)g"
    R"g("Abc Air A320: the airline\u0027s rule for the type (real system: eX2 2015)."},{"topic":)g"
    R"g("system","message":"IFE system: eX2 (core)."},{"topic":"gui","message":"GUI: ex2-blue (c)g"
    R"g(ore), named by the fit."},{"topic":"map","message":"Map product fp-map, from the airline)g"
    R"g(\u0027s fleet rule (ADR-018)."},{"topic":"map","message":"Map: FlightPath (core)."},{"to)g"
    R"g(pic":"map","message":"Abc Air changes the map\u0027s view order, units (MAP-02)."},{"top)g"
    R"g(ic":"portal","message":"Wireless portal: abc-portal (abc-pack)."},{"topic":"branding","m)g"
    R"g(essage":"Branding abc: generic (core) \u2192 airline (abc-pack) \u2192 airline-gui (abc-)g"
    R"g(pack) (BR-02)."},{"topic":"class business","message":"IFE system: S3K (core)."},{"topic")g"
    R"g(:"class business","message":"GUI ex2-blue belongs to the ex2 system, not S3K; ignored (A)g"
    R"g(DR-014 \u00A72.2)."},{"topic":"class business","message":"GUI: abc-s3k (abc-pack), the a)g"
    R"g(irline\u0027s layout for S3K."},{"topic":"class business","message":"The system\u0027s l)g"
    R"g(ayout names no map product; using the generic map."},{"topic":"map","message":"Map: the )g"
    R"g(generic map."},{"topic":"class premium","message":"GUI: ex2-red (core), named by the fit)g"
    R"g(."},{"topic":"seat map","message":"Seat map a320-map for A320, from core."},{"topic":"sa)g"
    R"g(fety-video","message":"Video v-off skipped: embedding was not allowed when it was last c)g"
    R"g(hecked."},{"topic":"safety-video","message":"Safety video for de: v-a320 (airline\u002Bt)g"
    R"g(ype), then 3 more before the crew-demo screen."}],"missing":[],"overrides":{"airlineIcao)g"
    R"g(":null,"ifeSystemId":null,"guiId":null}})g";

// ABC with an E190 gives mode portal: the fit has wireless streaming but no seatback screens, so
// notice is set, and system, GUI and map are the generic ones from core, with fallback false
// because they are installed. The portal is still the airline's own, abc-portal. mapOverrides
// lists what the airline asks for and mapProduct what comes out: units becomes metric, but views
// stays empty and ramadanTimes false, just as they are in kPortalNoIfe, where there are no
// overrides. The seat map has an id but null decks, so seats type their number.
const std::string kPortal =
    R"g({"airline":{"icao":"ABC","iata":"AB","name":"Abc Air","languages":["de","en"],"units":nu)g"
    R"g(ll,"clockFormat":null,"boundaryView":null,"custom":false,"ceased":null,"key":"ABC","pack)g"
    R"g(age":"abc-pack","confidence":"high","sources":{"icao":"abc-pack","iata":"abc-pack","name)g"
    R"g(":"abc-pack","languages":"abc-pack","brandingId":"abc-pack","pedPortalId":"abc-pack","co)g"
    R"g(nfidence":"abc-pack","mapOverrides.views":"abc-pack","mapOverrides.units":"abc-pack","ma)g"
    R"g(pOverrides.ramadanTimes":"abc-pack","network":"abc-pack","fleet.A320":"abc-pack","fleet.)g"
    R"g(A20N":"abc-pack","fleet.B738":"abc-pack","fleet.E190":"abc-pack"}},"airlineChoice":null,)g"
    R"g("fit":{"rule":"aircraft-type","aircraftType":"E190","aircraftTypeSource":"plan","ifeGene)g"
    R"g(ration":null,"confidence":null,"notes":null,"source":null,"borrowedFrom":null},"mode":"p)g"
    R"g(ortal","system":{"id":"generic","name":"Generic IFE","requestedId":null,"package":"core")g"
    R"g(,"fallback":false,"profile":{"skin":"generic","display":"none","animMs":200,"boot":null,)g"
    R"g("bootSeconds":0,"afterSafety":"previous"}},"gui":{"id":"generic","name":"Generic IFE def)g"
    R"g(ault","system":"generic","airline":null,"systemDefault":true,"requestedId":null,"package)g"
    R"g(":"core"},"presentation":{"screens":{"map":{"product":"generic-map"}},"theme":"plain"},")g"
    R"g(map":{"id":"generic-map","name":"Generic map","moduleId":"generic-map","requestedId":nul)g"
    R"g(l,"package":"core","fallback":false},"mapOverrides":{"views":["cockpit","overview"],"uni)g"
    R"g(ts":"metric","poiSets":null,"ramadanTimes":true,"addViews":null},"mapProduct":{"views":[)g"
    R"g(],"autoCycle":null,"units":"metric","flightDataFields":null,"scheduleStatus":null,"poiSe)g"
    R"g(ts":[],"interaction":null,"nativePoi":false,"poiPopups":null,"worldClock":null,"ramadanT)g"
    R"g(imes":false,"cityWeather":false,"viewNames":null,"labels":null,"lines":null,"parts":null)g"
    R"g(},"portal":{"id":"abc-portal","name":"abc-portal","moduleId":"abc-portal-mod","requested)g"
    R"g(Id":null,"package":"abc-pack","fallback":false},"sections":[{"id":"Shop","name":"Shop",")g"
    R"g(package":"core"},{"id":"news","name":"News","package":"core"}],"classes":[],"seatMap":{")g"
    R"g(id":"e190-typed","aircraftType":"E190","classes":["business","economy"],"decks":null,"pa)g"
    R"g(ckage":"core"},"branding":{"id":"abc","values":{"colors":{"primary":"#a00","accent":"#22)g"
    R"g(2","notes":"kept"}},"sources":{"colors.primary":"airline (abc-pack)","colors.accent":"ge)g"
    R"g(neric (core)","colors.notes":"airline (abc-pack)"},"layers":[{"layer":"generic","id":"ge)g"
    R"g(neric","package":"core","values":2},{"layer":"airline","id":"abc","package":"abc-pack",")g"
    R"g(values":2}]},"safetyVideo":{"language":"de","cabinClass":null,"candidates":[{"id":"v-de")g"
    R"g(,"provider":"youtube","videoId":"d","language":"de","captions":[],"rule":"airline\u002Bl)g"
    R"g(anguage","package":"abc-pack","startSeconds":12.5,"endSeconds":null,"durationSeconds":nu)g"
    R"g(ll},{"id":"v-fr-capde","provider":"youtube","videoId":"f","language":"fr","captions":["D)g"
    R"g(E"],"rule":"airline\u002Bcaptions","package":"abc-pack","startSeconds":null,"endSeconds")g"
    R"g(:null,"durationSeconds":null},{"id":"v-en","provider":"youtube","videoId":"e","language")g"
    R"g(:"en","captions":[],"rule":"airline","package":"abc-pack","startSeconds":null,"endSecond)g"
    R"g(s":null,"durationSeconds":null}],"fallback":"crew-demo"},"notice":"This aircraft has no )g"
    R"g(seatback screens. Every seat shows the airline\u0027s wireless portal with the map (NO-S)g"
    R"g(EAT).","log":[{"topic":"airline","message":"Abc Air (ABC) from the flight plan, with dat)g"
    R"g(a from abc-pack."},{"topic":"type","message":"Aircraft type E190 from the flight plan."})g"
    R"g(,{"topic":"fit","message":"Abc Air E190: the airline\u0027s rule for the type."},{"topic)g"
    R"g(":"system","message":"No seatback on this fit, but wireless streaming: every client show)g"
    R"g(s the wireless portal (NO-SEAT)."},{"topic":"map","message":"Map: the generic map."},{"t)g"
    R"g(opic":"map","message":"Abc Air changes the map\u0027s view order, units (MAP-02)."},{"to)g"
    R"g(pic":"portal","message":"Wireless portal: abc-portal (abc-pack)."},{"topic":"branding",")g"
    R"g(message":"Branding abc: generic (core) \u2192 airline (abc-pack) (BR-02)."},{"topic":"se)g"
    R"g(at map","message":"E190 takes a typed seat number, in business, economy (e190-typed, ADR)g"
    R"g(-020)."},{"topic":"safety-video","message":"Video v-off skipped: embedding was not allow)g"
    R"g(ed when it was last checked."},{"topic":"safety-video","message":"Safety video for de: v)g"
    R"g(-de (airline\u002Blanguage), then 2 more before the crew-demo screen."}],"missing":[],"o)g"
    R"g(verrides":{"airlineIcao":null,"ifeSystemId":null,"guiId":null}})g";

// MNO has no rule for a B738, so the airline's default fit applies and gives mode portal-no-ife.
// Here the portal is the generic one too, and the seat map has null for id, decks and package:
// with no map for the type, seats type their number in one of the two classes listed. The economy
// entry under classes has null for system, GUI, map and branding, as it has no values of its own
// for them. The case passes a homepage, yet the text shows none, because these reports carry it
// inside a missing piece and missing is empty.
const std::string kPortalNoIfe =
    R"g({"airline":{"icao":"MNO","iata":null,"name":"Mno","languages":["en"],"units":null,"clock)g"
    R"g(Format":null,"boundaryView":null,"custom":false,"ceased":null,"key":"MNO","package":"def)g"
    R"g(-pack","confidence":null,"sources":{"icao":"def-pack","name":"def-pack","defaultFit":"de)g"
    R"g(f-pack"}},"airlineChoice":null,"fit":{"rule":"airline-default","aircraftType":"B738","ai)g"
    R"g(rcraftTypeSource":"plan","ifeGeneration":null,"confidence":null,"notes":null,"source":nu)g"
    R"g(ll,"borrowedFrom":null},"mode":"portal-no-ife","system":{"id":"generic","name":"Generic )g"
    R"g(IFE","requestedId":null,"package":"core","fallback":false,"profile":{"skin":"generic","d)g"
    R"g(isplay":"none","animMs":200,"boot":null,"bootSeconds":0,"afterSafety":"previous"}},"gui")g"
    R"g(:{"id":"generic","name":"Generic IFE default","system":"generic","airline":null,"systemD)g"
    R"g(efault":true,"requestedId":null,"package":"core"},"presentation":{"screens":{"map":{"pro)g"
    R"g(duct":"generic-map"}},"theme":"plain"},"map":{"id":"generic-map","name":"Generic map","m)g"
    R"g(oduleId":"generic-map","requestedId":null,"package":"core","fallback":false},"mapOverrid)g"
    R"g(es":null,"mapProduct":{"views":[],"autoCycle":null,"units":null,"flightDataFields":null,)g"
    R"g("scheduleStatus":null,"poiSets":[],"interaction":null,"nativePoi":false,"poiPopups":null)g"
    R"g(,"worldClock":null,"ramadanTimes":false,"cityWeather":false,"viewNames":null,"labels":nu)g"
    R"g(ll,"lines":null,"parts":null},"portal":{"id":"generic-portal","name":"generic-portal","m)g"
    R"g(oduleId":"generic-portal","requestedId":null,"package":"core","fallback":false},"section)g"
    R"g(s":[{"id":"Shop","name":"Shop","package":"core"},{"id":"news","name":"News","package":"c)g"
    R"g(ore"}],"classes":[{"id":"economy","name":null,"seatLayout":null,"system":null,"gui":null)g"
    R"g(,"presentation":null,"map":null,"mapProduct":null,"branding":null}],"seatMap":{"id":null)g"
    R"g(,"aircraftType":"B738","classes":["business","economy"],"decks":null,"package":null},"br)g"
    R"g(anding":{"id":null,"values":{"colors":{"primary":"#111","accent":"#222"}},"sources":{"co)g"
    R"g(lors.primary":"generic (core)","colors.accent":"generic (core)"},"layers":[{"layer":"gen)g"
    R"g(eric","id":"generic","package":"core","values":2}]},"safetyVideo":{"language":"en","cabi)g"
    R"g(nClass":null,"candidates":[],"fallback":"crew-demo"},"notice":"The real aircraft has no )g"
    R"g(IFE. Every seat shows the generic portal with the map. You can pick a seatback system fo)g"
    R"g(r this flight (AIR-04).","log":[{"topic":"airline","message":"Mno (MNO) from the flight )g"
    R"g(plan, with data from def-pack."},{"topic":"type","message":"Aircraft type B738 from the )g"
    R"g(flight plan."},{"topic":"fit","message":"Mno has no rule for B738."},{"topic":"fit","mes)g"
    R"g(sage":"Mno B738: nothing of the same family or size, so the airline\u0027s default fit.")g"
    R"g(},{"topic":"system","message":"No IFE on this fit: every client shows the generic portal)g"
    R"g( with the generic map (NO-SEAT)."},{"topic":"map","message":"No IFE on the real aircraft)g"
    R"g(: the generic map (NO-SEAT)."},{"topic":"map","message":"Map: the generic map."},{"topic)g"
    R"g(":"portal","message":"Wireless portal: the generic portal (NO-SEAT)."},{"topic":"brandin)g"
    R"g(g","message":"No airline branding: the generic theme (BRD-01)."},{"topic":"seat map","me)g"
    R"g(ssage":"No seat map for B738: seats type their seat number, in Business or Economy (ADR-)g"
    R"g(020)."},{"topic":"safety-video","message":"No safety video for Mno in the registry: the )g"
    R"g(crew-demo screen is used (SV-40, VID-04)."}],"missing":[],"overrides":{"airlineIcao":nul)g"
    R"g(l,"ifeSystemId":null,"guiId":null}})g";

// Every built-in fallback, with the homepage in the missing piece.
const std::string kEmptyRegistries =
    R"g({"airline":null,"airlineChoice":null,"fit":{"rule":"generic","aircraftType":"A320","airc)g"
    R"g(raftTypeSource":"plan","ifeGeneration":null,"confidence":null,"notes":null,"source":"bui)g"
    R"g(lt in","borrowedFrom":null},"mode":"seatback","system":{"id":"generic","name":"Generic I)g"
    R"g(FE","requestedId":null,"package":null,"fallback":true,"profile":{"skin":"generic","displ)g"
    R"g(ay":"none","animMs":200,"boot":null,"bootSeconds":0,"afterSafety":"previous"}},"gui":{"i)g"
    R"g(d":"generic","name":"Generic IFE default","system":"generic","airline":null,"systemDefau)g"
    R"g(lt":true,"requestedId":null,"package":null},"presentation":{"screens":{"map":{"product":)g"
    R"g("generic-map"}}},"map":{"id":"generic-map","name":"Generic map","moduleId":"generic-map")g"
    R"g(,"requestedId":null,"package":null,"fallback":true},"mapOverrides":null,"mapProduct":{"v)g"
    R"g(iews":[],"autoCycle":null,"units":null,"flightDataFields":null,"scheduleStatus":null,"po)g"
    R"g(iSets":[],"interaction":null,"nativePoi":false,"poiPopups":null,"worldClock":null,"ramad)g"
    R"g(anTimes":false,"cityWeather":false,"viewNames":null,"labels":null,"lines":null,"parts":n)g"
    R"g(ull},"portal":{"id":"generic-portal","name":"Generic portal","moduleId":"generic-portal")g"
    R"g(,"requestedId":null,"package":null,"fallback":true},"sections":[],"classes":[],"seatMap")g"
    R"g(:{"id":null,"aircraftType":"A320","classes":["business","economy"],"decks":null,"package)g"
    R"g(":null},"branding":{"id":null,"values":{},"sources":{},"layers":[]},"safetyVideo":{"lang)g"
    R"g(uage":"en","cabinClass":null,"candidates":[],"fallback":"crew-demo"},"notice":null,"log")g"
    R"g(:[{"topic":"airline","message":"Airline abc isn\u0027t in the core registry or any insta)g"
    R"g(lled package; using the generic fit with generic branding (PKG-01)."},{"topic":"type","m)g"
    R"g(essage":"Aircraft type A320 from the flight plan."},{"topic":"fit","message":"Using the )g"
    R"g(generic fit: the generic system with its default layout and the generic map (01 \u00A72))g"
    R"g(."},{"topic":"system","message":"The fit uses the generic system: the seatback vendor is)g"
    R"g( outside v1 or not named (OTHER-VEND)."},{"topic":"system","message":"The core package)g"
    R"g(\u0027s generic system is missing; using the built-in fallback. Reinstall Aislewing if t)g"
    R"g(his persists."},{"topic":"gui","message":"GUI: Generic IFE\u0027s default layout, with t)g"
    R"g(he airline\u0027s branding (SYS-04)."},{"topic":"map","message":"The system\u0027s layou)g"
    R"g(t names no map product; using the generic map."},{"topic":"map","message":"The core pack)g"
    R"g(age\u0027s generic map is missing; using the built-in fallback."},{"topic":"portal","mes)g"
    R"g(sage":"Wireless portal: the generic portal (SC-53)."},{"topic":"portal","message":"The c)g"
    R"g(ore package\u0027s generic portal is missing; using the built-in fallback."},{"topic":"b)g"
    R"g(randing","message":"The core package\u0027s generic theme is missing."},{"topic":"brandi)g"
    R"g(ng","message":"No airline branding: the generic theme (BRD-01)."},{"topic":"seat map","m)g"
    R"g(essage":"No seat map for A320: seats type their seat number, in Business or Economy (ADR)g"
    R"g(-020)."},{"topic":"safety-video","message":"No airline, so no safety video: the crew-dem)g"
    R"g(o screen is used (SV-40)."}],"missing":[{"kind":"airline-package","id":"ABC","message":")g"
    R"g(No airline package for ABC is installed, so the flight uses the generic IFE.","homepage")g"
    R"g(:"https://packages.example/"}],"overrides":{"airlineIcao":null,"ifeSystemId":null,"guiId)g"
    R"g(":null}})g";

TEST_F(ResolutionTextTest, WritesWholeReportsInEachMode) {
  struct Case {
    // Made by the fixture's Flight from an airline code and an aircraft type. The table adds
    // nothing to it, so there is no airline choice and no override of system or GUI: each of the
    // four texts has null for airlineChoice and for the three members of overrides.
    ResolutionRequest request;
    // Handed to Resolve for use in a missing piece. NON shows the case without a value: core knows
    // the airline's fleet but not its name, so missing asks for an airline package and its
    // homepage is null. With a value, as in the check after the loop, the same member holds the
    // address that was passed in.
    std::optional<std::string> homepage;
    // A reference, so that texts of some thousands of characters are not copied; the constants
    // live for the whole run. Each constant is made of adjacent raw literals, which the compiler
    // joins without a separator, so pieces may break in mid-word and a space at an edge counts.
    // The delimiter g is needed because the texts hold (core) followed by a quote, which would end
    // a raw literal that has no delimiter.
    const std::string& text;
  };
  // The four flights reach three modes: seatback twice, portal and portal-no-ife. In
  // kClassesAndBranding the primary colour goes from the generic #111 to the airline's #a00, and
  // accent from #222 to #00a through a further airline-gui layer. Class business has its own
  // system s3k; the GUI named for it, ex2-blue, belongs to ex2 and is ignored in favour of
  // abc-s3k, while requestedId still records ex2-blue. Class premium has a null system and map but
  // its own GUI ex2-red, and its accent stays #222, since its branding has no airline-gui layer.
  const Case cases[] = {
      {Flight("NON", "A320"), std::nullopt, kSeatback},
      {Flight("ABC", "A320"), std::nullopt, kClassesAndBranding},
      {Flight("ABC", "E190"), std::nullopt, kPortal},
      {Flight("MNO", "B738"), "https://h/", kPortalNoIfe},
  };
  // The flights also pin the order of safety videos. For ABC on an A320 it is v-a320, matched by
  // type although its language is en, then v-de by language, v-fr-capde by its DE captions and
  // v-en by airline alone; with 4 candidates the log says 3 more after the first. On the E190
  // v-a320 drops out, so v-de leads and the log says 2 more. NON and MNO have no video in the
  // registry, so candidates is empty and fallback names the crew-demo screen.
  for (const auto& c : cases) {
    // Resolve here is the fixture's and works on what AddAll added. EXPECT_EQ does not stop the
    // test, so one run reports each case that differs. The cases carry no name into the output;
    // the icao and mode members in the printed texts tell which one failed. The log is part of the
    // text, so a reworded message or a changed order of log entries counts as much as a change in
    // the data.
    EXPECT_EQ(contract::ResolutionText(Resolve(c.request, c.homepage)), c.text);
  }
  // With empty registries the lookups end in built-in values: system, map and portal have package
  // null and fallback true, whereas kPortalNoIfe has the same generic ids with package core and
  // fallback false. The codes are given in small letters: the report has A320 and, in its missing
  // piece, ABC in capitals, while the log keeps abc as it was given. airline is null, and branding
  // has no values and no layers, since not even the generic theme is there.
  EXPECT_EQ(contract::ResolutionText(
                Resolver(Registries{}, "https://packages.example/").Resolve(Flight("abc", "a320"))),
            kEmptyRegistries);
}

// Shows that the text follows from the request and the data, and not from which load the records
// came from. Anything taken from an address, or from an order that varies between loads, would
// make the two texts differ.
TEST_F(ResolutionTextTest, TheSameRequestOnTwoLoadsGivesTheSameText) {
  auto request = Flight("def", "A320");
  // The key is the airline code in capitals, while the flight gives it as def; the value joins an
  // airline code and a package id with a slash. The table above has no such choice and shows null
  // for airlineChoice. No expected constant is needed here, because the two texts are compared
  // with each other, whatever the choice leads to.
  request.AirlineChoices = OrderedMap<std::string, std::string>{{"DEF", "DEF/cust-pack"}};
  // Two separate loads of the same added packages. Both results stay in named variables to the end
  // of the test, so the registries outlive the reports made from them.
  const auto first = Load();
  const auto second = Load();
  // Each report comes from its own Resolver over its own registries, but both get the same request
  // and the same homepage h, so the load is the one thing that differs between them.
  const auto a = Resolver(first->Registries, "h").Resolve(request);
  const auto b = Resolver(second->Registries, "h").Resolve(request);
  // The text is what can be compared across loads: it is written from the values, down to nested
  // lists and JSON, so it is equal where the records themselves are not.
  EXPECT_EQ(contract::ResolutionText(a), contract::ResolutionText(b));
  // Lists and JSON compare by identity: equal texts, different records.
  EXPECT_NE(a, b);
  // A report does equal itself. Without this check, the inequality above would also pass if the
  // comparison were false for every pair, for example because of a member that never equals
  // itself, as a NaN does.
  EXPECT_EQ(a, a);
}

}  // namespace
}  // namespace aislewing::registry::test
