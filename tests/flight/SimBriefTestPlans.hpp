#pragma once

#include <string>

namespace aislewing::flight::test {

/// A SimBrief answer cut down to the members the bridge reads, plus a few it must ignore. Numbers
/// are written as strings, as the service does. Gdansk to Amsterdam with three fixes; the last
/// fix is the destination airport itself.
inline std::string GoodOfpJson() {
  return R"({
  "fetch": {"userid": "123456", "status": "Success"},
  "params": {"request_id": "178245361", "units": "kgs"},
  "general": {"icao_airline": "KLM", "iata_airline": "KL", "flight_number": "1362",
              "initial_altitude": "36000"},
  "origin": {"icao_code": "EPGD", "iata_code": "GDN", "name": "Gdansk Lech Walesa",
             "pos_lat": "54.377569", "pos_long": "18.466222", "elevation": "489"},
  "destination": {"icao_code": "EHAM", "iata_code": "AMS", "name": "Amsterdam Schiphol",
                  "pos_lat": "52.308056", "pos_long": "4.764167", "elevation": "-11"},
  "alternate": {"icao_code": "EHRD", "iata_code": "RTM", "name": "Rotterdam The Hague",
                "pos_lat": "51.956944", "pos_long": "4.437222", "elevation": "-15"},
  "times": {"sched_out": "1767251400", "sched_off": "1767252000", "sched_on": "1767258000",
            "sched_in": "1767258600", "est_time_enroute": "6000", "sched_time_enroute": "6300",
            "orig_timezone": "1", "dest_timezone": "1"},
  "aircraft": {"icaocode": "B738", "icao_code": "B737", "reg": "PH-BXA"},
  "weights": {"pax_count": "162"},
  "navlog": {"fix": [
    {"ident": "EPGD", "pos_lat": "54.377569", "pos_long": "18.466222", "time_total": "0",
     "altitude_feet": "489"},
    {"ident": "GOMAP", "pos_lat": "54.5", "pos_long": "16.0", "time_total": "900",
     "altitude_feet": "24000"},
    {"ident": "TOC", "pos_lat": 54.1, "pos_long": 13.2, "time_total": 1500,
     "altitude_feet": 36000},
    {"ident": "EHAM", "pos_lat": "52.308056", "pos_long": "4.764167", "time_total": "5950",
     "altitude_feet": "-11"}
  ]}
})";
}

}  // namespace aislewing::flight::test
