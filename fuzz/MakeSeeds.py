#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/seeds/<target>/ (target names without the
"aislewing_" prefix and "_fuzz" suffix). The files are kept in the repository; run this only to
change them: python3 fuzz/MakeSeeds.py

Each target gets a few realistic inputs (what the outside service, the file or the peer really
sends) and, where the reader must hold its ground, a few hostile shapes.
"""

import gzip
import io
import json
import os
import shutil
import struct
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def string(text):
    data = text.encode("utf-8")
    return varint(len(data)) + data


def zigzag(value):
    return ((value << 1) ^ (value >> 31)) & 0xFFFFFFFF


# --- zips -------------------------------------------------------------------------------------

def zip_of(files, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2024, 6, 1, 12, 0, 0))
            info.compress_type = compression
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def raw_zip(entries):
    """A stored zip written byte by byte: (local name, central name, data) per entry, so that the
    two names may differ and a name may repeat."""
    out = bytearray()
    central = bytearray()
    for local_name, central_name, data in entries:
        data = data.encode() if isinstance(data, str) else data
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        local = local_name.encode()
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data),
                           len(data), len(local), 0) + local + data
        name = central_name.encode()
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, 0, 0, 0x21, crc,
                               len(data), len(data), len(name), 0, 0, 0, 0, 0o100644 << 16,
                               offset) + name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       start, 0)
    return bytes(out)


def manifest(package_id, package_type, registries, **more):
    value = {"schemaVersion": 1, "id": package_id, "type": package_type, "version": "1.2.0"}
    value.update(more)
    value["registries"] = registries
    return compact(value)


def registry_file(name, entries, data_version="2024.06"):
    return compact({"schemaVersion": 1, "dataVersion": data_version, "registry": name,
                    "entries": entries})


AIRLINE = {
    "icao": "LOT", "iata": "LO", "name": "LOT Polish Airlines", "languages": ["pl", "en"],
    "brandingId": "lot", "pedPortalId": "lot-portal",
    "fleet": [{"aircraftTypes": ["B738", "B38M"], "ifeSystemId": "generic",
               "mapProductId": "generic-map", "source": "fleet list 2024"}],
    "network": {"destinations": ["EPWA", "EHAM", "EGLL"]},
}
BRANDING = {"id": "lot", "colors": {"primary": "#0a2d6e", "accent": "#ffffff"},
            "logos": {"full": {"commonsFile": "File:LOT Polish Airlines logo.svg"}}}
SEATS = {"id": "b738-lot", "aircraftTypes": ["B738"], "classes": ["business", "economy"],
         "decks": [{"id": "main", "cabins": [{"class": "business", "rows": 3, "layout": "AC-DF"},
                                             {"class": "economy", "rows": 25,
                                              "layout": "ABC-DEF"}], "exits": [12, 13]}]}


def package_zips():
    airline_files = [
        ("lot/aislewing-package.json",
         manifest("lot", "airline", ["registries/airlines.json", "registries/branding.json"],
                  name="LOT", license="CC-BY-4.0", core={"min": "1.0.0"})),
        ("lot/registries/airlines.json", registry_file("airlines", [AIRLINE])),
        ("lot/registries/branding.json", registry_file("branding", [BRANDING])),
    ]
    put("package_zip", "airline.zip", zip_of(airline_files))
    put("package_zip", "airline-stored.zip", zip_of(airline_files, zipfile.ZIP_STORED))
    put("package_zip", "seatmap-at-top.zip", zip_of([
        ("aislewing-package.json", manifest("lot-seats", "data", ["seats.json"])),
        ("seats.json", registry_file("seatMaps", [SEATS])),
    ]))
    put("package_zip", "two-packages.zip", zip_of([
        ("a/aislewing-package.json", manifest("abc", "airline", ["airlines.json"])),
        ("a/airlines.json", registry_file("airlines", [{"icao": "ABC", "name": "Abc Air"}])),
        ("b/aislewing-package.json", manifest("def", "airline", ["airlines.json"])),
        ("b/airlines.json", registry_file("airlines", [{"icao": "DEF", "name": "Def"}])),
    ]))
    # Hostile shapes: thousands of nested folders, both spellings of the manifest, one name twice,
    # and a local header whose name is not the central directory's.
    deep = "/".join(["d"] * 2000) + "/aislewing-package.json"
    put("package_zip", "deep-folders.zip",
        zip_of([(deep, manifest("deep", "airline", []))]))
    put("package_zip", "manifest-two-cases.zip", zip_of([
        ("AISLEWING-PACKAGE.JSON", manifest("upper", "airline", [])),
        ("aislewing-package.json", manifest("lower", "airline", [])),
    ], zipfile.ZIP_STORED))
    put("package_zip", "duplicate-names.zip", raw_zip([
        ("p/aislewing-package.json", "p/aislewing-package.json",
         manifest("dup", "airline", ["airlines.json"])),
        ("p/airlines.json", "p/airlines.json", registry_file("airlines", [{"icao": "DUP"}])),
        ("p/airlines.json", "p/airlines.json", registry_file("airlines", [{"icao": "DUQ"}])),
    ]))
    put("package_zip", "name-mismatch.zip", raw_zip([
        ("m/aislewing-package.json", "m/aislewing-package.json",
         manifest("mis", "airline", ["airlines.json"])),
        ("../../outside.json", "m/airlines.json", registry_file("airlines", [{"icao": "MIS"}])),
    ]))


# --- registry files and manifests --------------------------------------------------------------

def registry_files():
    put("registry_file", "manifest.json",
        manifest("lot", "airline", ["airlines.json"], name="LOT", description="Polish airline",
                 homepage="https://example.org/lot", attribution=["Wikidata"],
                 dependencies=[{"id": "core", "version": ">=1.0.0"}],
                 modules=[{"id": "lot-portal-mod", "kind": "portal", "name": "LOT portal"}],
                 takedowns=[{"registry": "airlines", "key": "XXX"}]))
    put("registry_file", "airlines.json", registry_file("airlines", [AIRLINE]))
    put("registry_file", "maps.json",
        "// maps of the core package\n" + json.dumps({
            "schemaVersion": 1, "registry": "maps",
            "entries": [{"id": "generic-map", "name": "Generic map", "moduleId": "generic-map",
                         "views": ["overview", "route-map", "cockpit"],
                         "features": ["city-weather"], "units": {"speed": "kt"},
                         "$comment": "kept"}]}, indent=1)[:-1] + ",}")
    put("registry_file", "seat-maps.json", registry_file("seatMaps", [SEATS]))
    put("registry_file", "profiles.json", registry_file("aircraftProfiles", [{
        "id": "fenix-a320", "match": {"titleContains": "FenixA320"},
        "doors": {"count": 4}, "signs": {"seatbelts": {"var": "L:S_OH_SIGNS", "on": 1}},
        "watch": [{"name": "L:FNX_BOARDING", "unit": "number"}]}]))


def cross_references():
    put("cross_references", "registries.json", compact({
        "airlines": [AIRLINE, {"icao": "*", "defaultFit": {"ifeSystemId": "generic"}}],
        "systems": [{"id": "generic", "presentation": {"screens": {"map": {"product": "ghost"}}}}],
        "guis": [{"id": "g1", "system": "missing"}],
        "maps": [{"id": "generic-map", "moduleId": "generic-map"}],
        "portals": [{"id": "lot-portal", "moduleId": "lot-portal-mod"}],
        "branding": [BRANDING],
        "seatMaps": [SEATS],
        "safetyVideos": [{"id": "v1", "airline": "LOT", "language": "pl", "provider": "youtube",
                          "videoId": "abc", "embeddable": True}],
    }))
    put("cross_references", "empty.json", "{}")


# --- knowledge base, media repository, travel wiki, weather ----------------------------------

def sparql_answer(rows, variables):
    return compact({"head": {"vars": variables}, "results": {"bindings": rows}})


def place_answers():
    def uri(value):
        return {"type": "uri", "value": value}

    def literal(value, **more):
        out = {"type": "literal", "value": value}
        out.update(more)
        return out

    put("place_answer", "corridor.json", sparql_answer([
        {"item": uri("http://www.wikidata.org/entity/Q1792"),
         "coord": literal("Point(18.6453 54.3475)",
                          datatype="http://www.opengis.net/ont/geosparql#wktLiteral"),
         "sl": literal("215", datatype="http://www.w3.org/2001/XMLSchema#integer"),
         "type": literal("city")},
        {"item": uri("http://www.wikidata.org/entity/Q727"),
         "coord": literal("Point(4.9 52.3667)"), "sl": literal("300"),
         "type": literal("capital")},
    ], ["item", "coord", "sl", "type"]))
    put("place_answer", "names.json", sparql_answer([
        {"item": literal("Q1792"), "names": literal("en=Gdańsk|pl=Gdańsk|de=Danzig|ja=グダニスク")},
        {"item": literal("Q727"), "images": literal(
            "1=http://commons.wikimedia.org/wiki/Special:FilePath/Amsterdam%20canal.jpg")},
    ], ["item", "names", "images"]))
    put("place_answer", "facts.json", sparql_answer([
        {"item": literal("Q90"), "population": literal("2165423"), "elevation": literal("35"),
         "area": literal("105.4"), "unesco": literal("1991"), "capital": literal("1")},
    ], ["item", "population", "elevation", "area", "unesco", "capital"]))
    put("place_answer", "intro.html",
        "<p><b>Gdańsk</b> is a city on the Baltic coast of northern Poland. With a population "
        "near 470,000, it is the capital of the Pomeranian Voivodeship.</p>\n<p>Second "
        "paragraph &amp; more.</p>")
    # Hostile shape: a large answer of empty rows.
    put("place_answer", "empty-rows.json",
        '{"head":{"vars":["item"]},"results":{"bindings":[' + ",".join(["{}"] * 1500) + "]}}")


def extract_answers():
    put("extract_answer", "redirects.json", compact({"query": {
        "normalized": [{"from": "eiffel tower", "to": "Eiffel tower"}],
        "redirects": [{"from": "Eiffel tower", "to": "Eiffel Tower"}],
        "pages": [{"title": "Eiffel Tower",
                   "extract": "The Eiffel Tower (French: tour Eiffel) is a wrought-iron lattice "
                              "tower on the Champ de Mars in Paris. It is named after Gustave "
                              "Eiffel."},
                  {"title": "Louvre", "extract": "  "},
                  {"title": "Nowhere", "missing": True}]}}))
    put("extract_answer", "cycle.json", compact({"query": {
        "redirects": [{"from": "A", "to": "B"}, {"from": "B", "to": "A"}],
        "pages": [{"title": "A", "extract": "Alpha (\uff08first\uff09) one."},
                  {"title": "B", "extract": "Beta."}]}}))
    put("extract_answer", "no-title.json", compact({"query": {"pages": [{"extract": "x"}]}}))
    put("extract_answer", "batch.json", compact({"batchcomplete": True, "query": {
        "pages": [{"pageid": 1, "ns": 0, "title": "Gda\u0144sk",
                   "extract": "Gda\u0144sk is a city on the Baltic coast. " * 30}]}}))


def commons_answers():
    def page(title, index, width, height, licence, artist):
        return {"title": title, "index": index, "imageinfo": [{
            "width": width, "height": height, "mime": "image/jpeg",
            "url": "https://upload.wikimedia.org/wikipedia/commons/a/ab/" + title[5:].replace(
                " ", "_"),
            "descriptionurl": "https://commons.wikimedia.org/wiki/" + title.replace(" ", "_"),
            "extmetadata": {"License": {"value": licence},
                            "LicenseShortName": {"value": licence.upper()},
                            "Artist": {"value": artist},
                            "Restrictions": {"value": ""}}}],
            "categories": [{"ns": 14, "title": "Category:Quality images"}]}

    put("commons_answer", "pages.json", compact({"batchcomplete": True, "query": {"pages": [
        page("File:Gdańsk Long Market.jpg", 1, 4000, 3000, "cc-by-sa-4.0",
             '<a href="//commons.wikimedia.org/wiki/User:Ann">Ann Smith</a>'),
        page("File:Neptune Fountain.jpg", 2, 2048, 1365, "cc0", "<i>own work</i> by Bob"),
        {"title": "File:Missing.jpg", "missing": True},
    ]}}))
    put("commons_answer", "maxlag.json", compact({"error": {
        "code": "maxlag", "info": "Waiting for 10.64.0.1: 6 seconds lagged.", "lag": 6}}))
    put("commons_answer", "author.txt",
        'Photo by <span class="fn">Jan  Kowalski</span> (<a href="https://x">talk</a>)')


def guide_answers():
    put("guide_answer", "search.json", compact({"batchcomplete": True, "query": {
        "searchinfo": {"totalhits": 1},
        "search": [{"ns": 0, "title": "Q1792", "pageid": 4711}]}}))
    put("guide_answer", "entities.json", compact({"entities": {"Q1792": {
        "type": "item", "id": "Q1792",
        "labels": {"en": {"language": "en", "value": "Gdańsk"},
                   "de": {"language": "de", "value": "Danzig"}},
        "sitelinks": {"enwikivoyage": {"site": "enwikivoyage", "title": "Gdańsk"},
                      "dewikivoyage": {"site": "dewikivoyage", "title": "Danzig"}}}},
        "success": 1}))
    put("guide_answer", "parse.json", compact({"parse": {
        "title": "Gdańsk", "pageid": 7,
        "wikitext": "{{pagebanner|Gdansk banner.jpg}}\n'''Gdańsk''' is a port city.\n"
                    "== See ==\n* {{see | name=Long Market | lat=54.3486 | long=18.6536 | "
                    "content=The main street.}}\n== Sleep ==\n"}}))
    put("guide_answer", "coordinates.json", compact({"batchcomplete": True, "query": {
        "normalized": [{"fromencoded": False, "from": "gdansk", "to": "Gdańsk"}],
        "pages": [{"pageid": 7, "ns": 0, "title": "Gdańsk",
                   "coordinates": [{"lat": 54.35, "lon": 18.6667, "primary": True,
                                    "globe": "earth"}]},
                  {"ns": 0, "title": "Nowhere", "missing": True}]}}))
    put("guide_answer", "missing.json", compact({"error": {
        "code": "missingtitle", "info": "The page you specified doesn't exist."},
        "servedby": "mw1"}))


WIKITEXT = """{{pagebanner|Gdansk Banner.jpg}}
'''Gdańsk''' (German: ''Danzig'') is a port city on the [[Baltic Sea]] in [[Pomerania]].

== Understand ==
The city is one of the three cities of the [[Tricity]].

== Get in ==
=== By plane ===
* {{go | name=Gdańsk Lech Wałęsa Airport | alt=GDN | url=https://www.airport.gdansk.pl/ | lat=54.3776 | long=18.4662 | content=Bus 210 runs to the centre every 30 minutes; a taxi takes 25 minutes.}}

== Districts ==
{{Regionlist
| region1name=[[Gdańsk/Old Town|Old Town]]
| region1description=The restored centre.
}}

== See ==
* {{see | name=Long Market | alt=Długi Targ | lat=54.3486 | long=18.6536 | image=Gdansk Long Market.jpg | wikidata=Q1145830 | content=The main street, lined with merchants' houses.}}
* {{see | name=St. Mary's Church | lat=54.3498 | long=18.6532 | content=One of the largest brick churches in the world. &nbsp;<ref>note</ref>}}

== Sleep ==
* {{sleep | name=Hotel Gdańsk | address=Szafarnia 9 | price=from 400 zł | content=In an old granary.}}

== Eat ==
* {{eat | name=Pierogarnia | content=Dumplings.}}
<!-- hidden comment -->
"""


def wikitexts():
    put("wikitext", "city.wiki", WIKITEXT)
    put("wikitext", "small.wiki", "== See ==\n* {{listing|type=see|name=A}}\n{{{{x}}\n[[a|b]]")
    put("wikitext", "nested.wiki", "{{" * 200 + "see|name=x" + "}}" * 200 + "\n" +
        "=" * 40 + " deep " + "=" * 40)


def metar_answers():
    put("metar_answer", "stations.json", compact([
        {"icaoId": "EHAM", "receiptTime": "2024-06-01 11:56:20", "obsTime": 1717243200,
         "reportTime": "2024-06-01 12:00:00", "temp": 17, "dewp": 10, "wdir": 250, "wspd": 12,
         "wgst": 22, "visib": "6+", "altim": 1015, "wxString": "-SHRA", "metarType": "METAR",
         "rawOb": "METAR EHAM 011155Z 25012G22KT 9999 -SHRA FEW025 SCT040 17/10 Q1015 NOSIG",
         "lat": 52.3, "lon": 4.774, "elev": -3, "name": "Amsterdam/Schiphol Arpt, NH, NL",
         "cover": "SCT", "clouds": [{"cover": "FEW", "base": 2500},
                                    {"cover": "SCT", "base": 4000}]},
        {"icaoId": "EPGD", "obsTime": 1717243200, "temp": "14.0", "wdir": "VRB", "wspd": 3,
         "lat": "54.378", "lon": 18.468, "cover": "CAVOK", "clouds": []},
    ]))
    put("metar_answer", "empty.json", "[]")
    put("metar_answer", "odd-values.json", compact([
        {"icaoId": "XXXX", "lat": 91, "lon": 0, "obsTime": 1, "temp": "NaN", "wdir": 1e12,
         "wspd": None, "clouds": [{"base": None}, 7]}]))


def oembed_answers():
    put("oembed_answer", "video.json", compact({
        "title": "LOT Polish Airlines safety video", "author_name": "LOT Polish Airlines",
        "author_url": "https://www.youtube.com/@LOT", "type": "video", "height": 113,
        "width": 200, "version": "1.0", "provider_name": "YouTube",
        "provider_url": "https://www.youtube.com/", "thumbnail_height": 360,
        "thumbnail_width": 480, "thumbnail_url": "https://i.ytimg.com/vi/abc/hqdefault.jpg",
        "html": "<iframe width=\"200\" height=\"113\" src=\"https://www.youtube.com/embed/abc"
                "?feature=oembed\" frameborder=\"0\" allowfullscreen></iframe>"}))
    put("oembed_answer", "not-found.txt", "Not Found")
    put("oembed_answer", "no-title.json", compact({"type": "video", "title": None}))


# --- the bridge's own files --------------------------------------------------------------------

def bridge_files():
    put("bridge_settings", "settings.json", json.dumps({
        "simBriefIdentity": {"kind": "username", "value": "pilot"},
        "paSources": {"boarding": "file", "safety": "video"},
        "crewDemoMinutes": 3, "airlineChoices": {"EPGD-EHAM": "LOT"}, "bootLength": "short",
        "mapRate": 1, "port": 7328, "ignoreCabinSigns": False, "ignorePowerState": True},
        indent=2))
    put("bridge_settings", "empty.json", "{}")

    put("install_record", "installing.json", compact({
        "from": "1.0.0", "to": "1.2.3", "notes": ["Faster maps"],
        "at": "2026-05-01T10:00:00+00:00"}))
    put("install_record", "code-with-record.bin",
        struct.pack("<i", 1) + compact({"from": "1.2.3", "to": "1.3.0", "notes": None,
                                        "at": "2026-05-01T10:00:00+00:00"}).encode())

    put("served_cities", "destinations.json", compact({
        "EDDF": {"city": {"id": "Q1794", "type": "city", "lat": 50.11, "lon": 8.68,
                          "sitelinks": 250, "names": {"en": "Frankfurt", "de": "Frankfurt am Main"},
                          "rank": 3, "iata": "FRA", "unesco": False,
                          "facts": {"population": 750000, "elevationM": 112.5, "areaKm2": None,
                                    "lengthKm": None, "unescoYear": None},
                          "country": "DE", "wikipedia": None, "images": ["Skyline.jpg"],
                          "commonsCategory": None, "narrow": False},
                 "checked": "2024-06-01T12:00:00+00:00"},
        "EDDB": {"city": None, "checked": "2024-06-01T12:00:01.5+00:00"}}))

    put("photo_index", "index.json", compact({
        "Q1792": {"photo": {"file": "Gdańsk Long Market.jpg",
                            "largeUrl": "https://upload.wikimedia.org/wikipedia/commons/thumb/a/"
                                        "ab/Gda%C5%84sk.jpg/1280px-Gda%C5%84sk.jpg",
                            "width": 1280, "height": 960, "author": "Ann Smith",
                            "licence": "CC BY-SA 4.0",
                            "sourceUrl": "https://commons.wikimedia.org/wiki/File:G.jpg"},
                  "checked": "2024-06-01T12:00:00+00:00"},
        "Q2": {"photo": None, "checked": "2024-05-01T08:30:00.5+00:00"}}))

    put("branding_index", "index.json", compact({
        "LOT Polish Airlines logo.svg": {
            "Record": {"File": "LOT Polish Airlines logo.svg", "Width": 500, "Height": 140,
                       "Author": "LOT", "Licence": "Public domain",
                       "SourceUrl": "https://commons.wikimedia.org/wiki/File:LOT.svg",
                       "Trademarked": True, "ContentType": "image/png",
                       "Checked": "2024-06-01T12:00:00+00:00"},
            "Refused": None, "Checked": "2024-06-01T12:00:00+00:00"},
        "Nonfree.png": {"Record": None, "Refused": "not free for commercial use",
                        "Checked": "2024-06-01T12:00:00+00:00"}}))

    layout = {"icao": "EPGD", "lat": 54.3776, "lon": 18.4662, "altM": 149,
              "tower": {"lat": 54.38, "lon": 18.47, "altM": 180},
              "runways": [{"name": "11/29", "widthM": 45, "lengthM": 2800, "headingTrue": 112.4,
                           "outline": [[54.38, 18.44], [54.379, 18.48], [54.3785, 18.48],
                                       [54.3795, 18.44]],
                           "centreLine": [[54.3802, 18.44], [54.3788, 18.48]]}],
              "taxiways": [[[54.376, 18.46], [54.377, 18.47]]],
              "centreLines": [[[54.376, 18.46], [54.3765, 18.465]]],
              "stands": [{"name": "A1", "kind": "gate", "lat": 54.377, "lon": 18.465,
                          "headingTrue": 200, "radiusM": 24}],
              "readAt": "2024-06-01T12:00:00+00:00"}
    put("airport_cache", "EPGD.json", compact(layout))
    put("airport_cache", "small.json", compact({"icao": "EPGD", "lat": "54.5", "lon": 1}))

    guide = {"format": 3, "cityId": "Q1792", "icao": "EPGD",
             "fetched": "2024-06-01T12:00:00+00:00",
             "article": {"title": "Gdańsk", "language": "en"},
             "overview": ["Gdańsk is a port city on the Baltic Sea."],
             "sights": [{"key": "see-1", "name": "Long Market", "content": "The main street.",
                         "lat": 54.3486, "lon": 18.6536, "wikidata": "Q1145830",
                         "files": ["Gdansk Long Market.jpg"], "photo": None}],
             "hotels": [], "restaurants": [], "country": [], "countryIso": "PL",
             "airport": {"sections": [{"title": "By plane",
                                       "blocks": [{"kind": "text", "text": "Bus 210."}]}]},
             "airportItem": None, "airportFiles": [], "airportPhoto": None,
             "photosChosen": False, "intros": {}, "regionId": None, "regionNames": None}
    put("guide_cache", "guide.json", compact(guide))
    put("guide_cache", "no-article.json", compact({
        "format": 3, "cityId": "Q1", "icao": "EPGD", "fetched": "2024-06-01T12:00:00+00:00",
        "article": None}))

    header = compact({"format": "aislewing-trace", "version": 1, "source": "msfs",
                      "sourceName": "MSFS 2024", "recordedAt": "2024-06-01T12:00:00+00:00",
                      "aircraft": {"title": "Airbus A320neo LOT", "atcModel": "A20N",
                                   "atcId": "SP-LWA", "livery": "LOT", "engines": 2,
                                   "path": None}})
    frames = []
    for i in range(4):
        frames.append(compact({"rt": i * 100, "f": {
            "simTimeUtc": "2024-06-01T08:05:0%d+00:00" % i, "lat": 54.3776 + i * 0.0001,
            "lon": 18.4662, "altFt": 489, "aglFt": 0, "headingTrue": 112, "trackTrue": 112,
            "groundSpeedKt": 2 * i, "trueAirspeedKt": 0, "indicatedAirspeedKt": 0,
            "verticalSpeedFpm": 0, "pitchDeg": 0, "bankDeg": 0, "bodyVelocityZFps": 0.1,
            "outsideTempC": 14, "windDirectionDeg": 250, "windSpeedKt": 8, "onGround": True,
            "paused": False, "simRate": 1, "engineCombustion": [True, True],
            "doorsOpen": [1, 0], "batteryMaster": True, "mainBusVolts": 28,
            "seatbeltsSwitch": True, "noSmokingSwitch": True, "gearHandleDown": True,
            "flapsHandleIndex": 1, "lVars": {"L:FSDT_GSX_BOARDING_STATE": 5}}}))
    put("trace_files", "flight.awbtrace",
        "\r\n".join([header] + frames) + "\r\n")
    put("trace_files", "flight.awbtrace.gz",
        gzip.compress(("\r\n".join([header] + frames[:2]) + "\r\n").encode(), mtime=0))


def update_files():
    import base64

    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    payload = compact({"v": 1, "kid": "k1", "product": "aislewing", "channel": "stable",
                       "version": "1.3.0", "url": "https://updates.aislewing.app/Aislewing.msi",
                       "size": 1000, "sha256": "ab" * 32, "notes": ["Faster maps"]})
    signature = b64(bytes(range(64)))
    token = b64(payload.encode()) + "." + signature
    put("update_file", "update.json", compact({"update": token}))
    put("update_file", "token.txt", token)
    put("update_file", "padded.json", '{"update":"  ' + token + '  ","extra":1}')


def simbrief_answers():
    put("simbrief_parser", "ofp.json", json.dumps({
        "fetch": {"status": "Success"},
        "params": {"request_id": "123456", "time_generated": "1717236000"},
        "general": {"icao_airline": "LOT", "iata_airline": "LO", "flight_number": "3",
                    "initial_altitude": "36000", "route": "GOMAP DCT NOLON"},
        "origin": {"icao_code": "EPGD", "iata_code": "GDN", "name": "Gdansk Lech Walesa",
                   "pos_lat": "54.377569", "pos_long": "18.466222", "elevation": "489",
                   "plan_rwy": "29"},
        "destination": {"icao_code": "EHAM", "iata_code": "AMS", "name": "Amsterdam Schiphol",
                        "pos_lat": 52.308613, "pos_long": 4.763889, "elevation": -11},
        "navlog": {"fix": [{"ident": "GOMAP", "pos_lat": "54.5", "pos_long": "16.9"},
                           {"ident": "NOLON", "pos_lat": "53.2", "pos_long": "8.1"}]},
        "times": {"est_time_enroute": "6300", "sched_out": "1717236000",
                  "sched_off": "1717236900", "sched_on": "1717243200",
                  "sched_in": "1717243800", "orig_timezone": "2", "dest_timezone": "2"},
        "aircraft": {"icaocode": "B38M", "reg": "SP-LVA", "name": "Boeing 737 MAX 8"},
        "weights": {"pax_count": "160"}}, indent=1))
    put("simbrief_parser", "error.json",
        compact({"fetch": {"status": "Error: Unknown UserID"}}))


def seat_messages():
    put("seat_message", "hello.json", compact({"v": 1, "type": "hello", "body": {
        "deviceId": "b1f0c2d4-0000-4000-8000-000000000001", "seat": "12A",
        "cabinClass": "economy", "clientType": "seat", "language": "pl",
        "userAgent": "Mozilla/5.0 (X11; Linux x86_64)", "mediaUnlocked": True}}))
    put("seat_message", "ping.json", compact({"v": 1, "type": "ping", "body": {"t": 1234.5}}))
    put("seat_message", "safety.json", compact({"v": 1, "type": "safety-status", "body": {
        "state": "watching", "position": 12.5}}))
    put("seat_message", "boot.json", compact({"v": 1, "type": "boot-status", "body": {
        "done": True}}))


def json_texts():
    put("json_reader", "object.json", compact({
        "a": [1, -0, 1.5e300, "x\u00e9\U0001F600", None, True, False],
        "nested": {"deep": [[[[{}]]]]}, "number": "42"}))
    put("json_reader", "lenient.json", '// comment\n{"a": 1, /* block */ "b": [1, 2,],}\n')
    put("json_reader", "escapes.json", '"\\u0041\\ud83d\\ude00\\n\\t\\\\\\/"')
    put("json_reader", "deep.json", "[" * 70 + "]" * 70)


# --- requests, headers, rules ------------------------------------------------------------------

def requests():
    put("request_path", "pois.txt", "/api/pois/Q1792?lang=pl&x=%20y")
    put("request_path", "dots.txt", "/api/../api/./admin//settings?name=a%2Fb&name=c")
    put("request_path", "photo.txt", "/api/photos/Q42?v=1")
    put("admin_route", "settings.bin", b"\x00/api/admin/settings")
    put("admin_route", "websocket.bin", b"\x04/ws/admin")
    put("admin_route", "post-source.bin", b"\x01/api/admin/source")
    put("admin_route", "health.bin", b"\x00/api/health")
    put("admin_route", "encoded.bin", b"\x01/api/%61dmin/../admin/flight/phase")
    put("retry_after", "seconds.txt", "120")
    put("retry_after", "date.txt", "Wed, 21 Oct 2015 07:28:00 GMT")
    put("retry_after", "obsolete-date.txt", "Sunday, 06-Nov-94 08:49:37 GMT")
    put("retry_after", "large.txt", "99999999999999999999")
    put("posix_tz_rule", "europe.txt", "CET-1CEST,M3.5.0,M10.5.0/3")
    put("posix_tz_rule", "america.txt", "EST5EDT,M3.2.0,M11.1.0")
    put("posix_tz_rule", "southern.txt", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1")
    put("posix_tz_rule", "julian.txt", "AEST-10AEDT,J60/2:30,300/3")


def request_heads():
    def head(name, lines, body=b""):
        put("request_head", name, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    head("health.http", ["GET /api/health HTTP/1.1", "Host: 192.168.1.10:5000"])
    settings = b'{"mapRate":"smooth","ignoreCabinSigns":true}'
    head("settings.http", ["POST /api/admin/settings HTTP/1.1", "Host: pc:5000",
                           "Origin: http://pc:5000", "Content-Type: application/json",
                           "Content-Length: %d" % len(settings)], settings)
    head("expect.http", ["POST /api/admin/settings HTTP/1.1", "Host: [::1]:5000",
                         "Expect: 100-continue", "Content-Type: application/json; charset=utf-8",
                         "Content-Length: 2"], b"{}")
    head("two-hosts.http", ["GET /api/admin/settings HTTP/1.1", "Host: 127.0.0.1",
                            "host: rebind.example"])
    head("rebinding.http", ["GET /api/admin/tracks/3 HTTP/1.1", "Host: rebind.example:5000"])
    head("install-chunked.http", ["POST /api/admin/packages/install HTTP/1.1",
                                  "Host: 192.168.1.10", "Transfer-Encoding: chunked"],
         b"5\r\nPK\x03\x04\x00\r\n0\r\n\r\n")
    head("install-over-limit.http", ["POST /api/admin/packages/install HTTP/1.1",
                                     "Host: localhost", "Content-Length: 52428801"])
    head("websocket.http", ["GET /ws/admin HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                            "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                            "Sec-WebSocket-Version: 13"])
    report = b'{"fps":59.9}\n'
    head("report.http", ["POST /api/benchmarks/map HTTP/1.1", "Host: 10.0.0.2",
                         "Content-Type: application/json", "Content-Length: %d" % len(report)],
         report)
    head("http10.http", ["GET /api/pois/Q42?lang=pl HTTP/1.0"])
    # A coding that does not end in chunked, with a whole request as its "body".
    smuggled = b"GET /api/health HTTP/1.1\r\nHost: 192.168.1.10\r\n\r\n"
    head("identity-coding.http", ["POST /api/admin/playback HTTP/1.1", "Host: 192.168.1.10",
                                  "Transfer-Encoding: identity",
                                  "Content-Type: application/json"], smuggled)
    head("gzip-chunked.http", ["POST /api/benchmarks/map HTTP/1.1", "Host: 10.0.0.2",
                               "Transfer-Encoding: gzip", "Transfer-Encoding: chunked"],
         b"0\r\n\r\n")
    # Expectations in a second field and later in a list; answers known from the head.
    head("expect-fields.http", ["POST /api/admin/settings HTTP/1.1", "Host: localhost",
                                "Expect: foo", "Expect: bar, 100-Continue",
                                "Content-Type: text/plain", "Content-Length: 2"], b"{}")
    head("expect-no-route.http", ["PUT /nothing HTTP/1.1", "Host: 10.0.0.2",
                                  "Expect: 100-continue", "Transfer-Encoding: chunked"],
         b"5\r\nhello\r\n0\r\n\r\n")
    # Absolute-form targets: the authority stands for the Host field.
    head("absolute.http", ["GET http://192.168.1.10:5000/api/admin/tracks/3?lang=pl HTTP/1.1",
                           "Host: rebind.example", "Origin: http://192.168.1.10:5000"])
    head("absolute-no-path.http", ["GET HTTP://[::1]:5000?x=%2F HTTP/1.0"])
    head("absolute-https.http", ["POST https://localhost/api/admin/settings HTTP/1.1",
                                 "Host: localhost", "Content-Type: application/json",
                                 "Content-Length: 2"], b"{}")
    head("absolute-userinfo.http", ["GET http://pc@rebind.example/ws/admin HTTP/1.1",
                                    "Host: pc", "Upgrade: websocket", "Connection: Upgrade",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                    "Sec-WebSocket-Version: 13"])
    head("absolute-expect.http", ["POST http://localhost/api/admin/packages/install HTTP/1.1",
                                  "Expect: 100-continue", "Content-Length: 4"], b"PK\x03\x04")


def session_bytes():
    """Pieces for one connection to the server: [repeat][length][bytes], the piece sent
    2^repeat times."""
    def piece(data, repeat=0):
        data = data.encode() if isinstance(data, str) else data
        out = b""
        while data:
            out += bytes([repeat, min(len(data), 255)]) + data[:255]
            data = data[255:]
        return out

    host = "Host: 192.168.1.10\r\n"
    health = "GET /api/health HTTP/1.1\r\n" + host + "\r\n"
    chunked = "POST /api/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"
    put("session_bytes", "health.bin", piece(health))
    put("session_bytes", "pipelined.bin",
        piece(health) + piece("POST /api/echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n"
                              + "hello") + piece(health, 2))
    put("session_bytes", "split-head.bin",
        piece("GET /api/hea") + piece("lth HTTP/1.1\r\nHo") + piece("st: pc\r\n\r\n"))
    put("session_bytes", "chunks.bin",
        piece(chunked) + piece("5;name=value\r\nhello\r\n") + piece("3\r\nabc\r\n", 3)
        + piece("0\r\nX-Trailer: done\r\n\r\n") + piece(health))
    put("session_bytes", "expect.bin",
        piece("POST /api/echo HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n"
              "Content-Length: 4\r\n\r\n") + piece("body"))
    # Bodies the route takes none of, by length and in chunks, then a next request.
    put("session_bytes", "dropped-body.bin",
        piece("GET /api/health HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n")
        + piece("x" * 64, 10) + piece(health))
    put("session_bytes", "dropped-chunks.bin",
        piece("GET /nothing HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n")
        + piece("40\r\n" + "y" * 64 + "\r\n", 6) + piece("0\r\n\r\n") + piece(health))
    # Lines that keep going: an extension, a size of zeros, a trailer field, many trailer fields.
    put("session_bytes", "long-extension.bin", piece(chunked + "1;") + piece("e" * 16, 4))
    put("session_bytes", "zeros.bin", piece(chunked) + piece("0" * 16, 4))
    put("session_bytes", "long-trailer.bin",
        piece(chunked + "0\r\nX-Trailer: ") + piece("t" * 16, 4))
    put("session_bytes", "many-trailers.bin",
        piece(chunked + "0\r\n") + piece("X-T: t\r\n", 4))


def admin_guard_values():
    put("admin_guard", "lan.txt", "192.168.1.10:5000\nhttp://192.168.1.10:5000")
    put("admin_guard", "localhost.txt", "localhost:5000")
    put("admin_guard", "ipv6.txt", "[::1]:5000\nhttp://[::1]:5000/")
    put("admin_guard", "machine.txt", "PC.local\nhttps://pc.local:80")
    put("admin_guard", "rebinding.txt", "rebind.example:5000\nhttp://rebind.example:5000")
    put("admin_guard", "null-origin.txt", "127.0.0.1\nnull")
    put("admin_guard", "zone.txt", "[fe80::1%25eth0]:5000")
    put("admin_guard", "mapped.txt", "::ffff:192.168.1.10")
    put("admin_guard", "padded-port.txt", "pc:00080\nHTTP://PC")
    put("admin_guard", "userinfo.txt", "pc@rebind.example\nhttp://pc@rebind.example")


def conditional_requests():
    # First byte: method (bits 0-1: GET, HEAD, POST), a file part (4), Last-Modified (8), the ETag
    # (bits 4-5: strong, weak, empty), ranges accepted (64), a 404 (128). Second: length / 3.
    file_tagged = 4 | 8 | 16 | 64
    cases = {
        "range.txt": (file_tagged, 100, "Range: bytes=10-19\nIf-Range: \"5f2a-1717243200\"\n"),
        "suffix.txt": (8 | 64, 100, "Range: bytes=-500\n"),
        "open-end.txt": (file_tagged, 100, "Range: bytes=299-\n"),
        "two-ranges.txt": (file_tagged, 100, "Range: bytes=0-0,5-6\n"),
        "outside.txt": (file_tagged | 1, 10, "Range: bytes=400-500\n"),
        "none-match.txt": (8 | 32, 5, "If-None-Match: W/\"5f2a\", \"x\"\n"),
        "modified-since.txt": (8, 5, "If-Modified-Since: Sat, 01 Jun 2024 12:00:00 GMT\n"),
        "if-match.txt": (file_tagged, 5,
                         "If-Match: *\nIf-Unmodified-Since: Fri, 31 May 2024 12:00:00 GMT\n"),
        "if-range-date.txt": (8 | 64, 50,
                              "Range: bytes=1-2\nIf-Range: Sat, 01 Jun 2024 12:00:00 GMT\n"),
    }
    for name, (shape, length, lines) in cases.items():
        put("conditional_request", name, bytes([shape, length]) + lines.encode())


def admin_bodies():
    # First byte: the route's record (0-10, in the target's order), the content type (bits 4-5)
    # and none at all (64).
    bodies = [
        ("settings.json", 0, {"simBriefIdentity": "jdoe", "paSources": {"aislewing": True,
                                                                         "cabby": None},
                              "crewDemoMinutes": 4.5, "bootLength": "short",
                              "mapRate": "smooth", "ignoreCabinSigns": True}),
        ("overrides.json", 1, {"airlineIcao": "LOT", "ifeSystemId": "generic", "guiId": None}),
        ("assign.json", 2, {"seat": "12A", "cabinClass": "economy", "language": "pl"}),
        ("airline-choice.json", 3, {"code": "LO", "key": "LOT"}),
        ("phase.json", 4, {"phase": "Cruise"}),
        ("source.json", 5, {"kind": "replay", "file": "EPGD-EHAM.trace.gz"}),
        ("playback.json", 6 | 16, {"paused": False, "rate": "4"}),
        ("jump.json", 7 | 32, {"step": "TopOfDescent"}),
        ("mock-pa.json", 8, {"active": True}),
        ("sign-test.json", 9, {"aircraft": "A320", "profile": "fenix",
                               "table": "seatbelt\ton\nno smoking\toff\n", "suggestion": None}),
        ("remove.json", 10, {"path": "packages/lot"}),
    ]
    for name, choice, body in bodies:
        put("admin_body", name, bytes([choice]) + compact(body).encode())
    put("admin_body", "null.json", b"\x06null")
    put("admin_body", "huge-rate.json", b'\x06{"RATE":1e400,"Paused":true,"paused":"no"}')
    put("admin_body", "text-plain.json", b'\x36{"kind":"mock"}')
    put("admin_body", "deep.json", b"\x00" + b"[" * 70 + b"]" * 70)


def http_answers():
    # First byte: POST (1), the redirect rule (bits 1-2: libcurl follows, allow-list, check,
    # both), the cap / 64 (bits 3-7). Answers are separated by RS (0x1e).
    def answers(name, choice, *texts):
        put("http_answer", name, bytes([choice]) + b"\x1e".join(
            t.encode() if isinstance(t, str) else t for t in texts))

    cap = lambda n: n << 3  # noqa: E731
    answers("json.bin", cap(8) | 2,
            'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n'
            '{"batch":[1]}')
    answers("redirect.bin", cap(4) | 6,
            "HTTP/1.1 302 Found\r\nLocation: http://upload.test/x.jpg\r\nContent-Length: 0\r\n"
            "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    answers("redirect-refused.bin", cap(4) | 2,
            "HTTP/1.1 301 Moved\r\nLocation: https://evil.example/\r\n\r\n",
            "HTTP/1.1 200 OK\r\n\r\nnot for you")
    answers("relative.bin", cap(2) | 4 | 1,
            "HTTP/1.1 307 Temporary\r\nLocation: /w/api.php?continue=1\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    answers("curl-follows.bin", cap(2),
            "HTTP/1.1 303 See Other\r\nLocation: http://anywhere.example/\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    answers("interim.bin", cap(1) | 1,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    answers("chunked.bin", cap(1),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    answers("announced-too-large.bin", cap(1),
            "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n")
    answers("over-cap.bin", cap(1), "HTTP/1.1 200 OK\r\n\r\n" + "x" * 100)
    answers("retry-after.bin", cap(1),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n")
    answers("http10-no-reason.bin", cap(1), "HTTP/1.0 200\r\nServer: old\r\n\r\nbody")
    # libcurl reads a length or a status line only where it begins a line of the head, or a head.
    answers("folded-length.bin", cap(1),
            "HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Length: 999999999\r\n"
            "\tContent-Length: 999999999\r\nContent-Length: 5\r\n\r\nhello")
    answers("status-like-field.bin", cap(1),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nHTTP/1.1 404: Not Found\r\nContent-Length: 2\r\n\r\nok")
    answers("status-like-trailer.bin", cap(1),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
            "HTTP/1.1 404: Not Found\r\nContent-Length: 999999\r\n\r\n")
    answers("spaced-length.bin", cap(1), "HTTP/T\nContent-Length :99\nHTTP/:\n\n")
    answers("redirect-trailer.bin", cap(1),
            "HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\nab\r\n0\r\nHTTP/1.1 500: Trailer\r\n\r\n",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")


def download_urls():
    for name, url in [
        ("https.txt", "https://updates.aislewing.example/1.2.0/aislewing-1.2.0.tar.gz"),
        ("loopback.txt", "http://127.0.0.1:8080/u.zip"),
        ("ipv6.txt", "http://[::1]/u"),
        ("localhost.txt", "HTTP://LOCALHOST:9/u"),
        ("suffix.txt", "http://127.0.0.1.evil.example/u"),
        ("userinfo.txt", "http://127.0.0.1:80@evil.example/"),
        ("hex.txt", "http://0x7f.1/"),
        ("backslash.txt", "http://127.0.0.1\\@evil.example/"),
    ]:
        put("download_url", name, url)


# --- reference data ----------------------------------------------------------------------------

def reference_data():
    put("airport_table", "airports.tsv",
        "icao\tiata\tname\tcity\tcountry\tlat\tlon\n"
        "EPGD\tGDN\tGdańsk Lech Wałęsa\tGdańsk\tPL\t54.377569\t18.466222\n"
        "EHAM\tAMS\tAmsterdam Schiphol\tAmsterdam\tNL\t52.308613\t4.763889\n"
        "LSZH\tZRH\tZurich\tZurich\tCH\t47.464722\t8.549167\textra\tcolumns\n"
        "ZZZZ\t\t\t\t\t-1.5\t+2.5\n")
    put("airport_table", "crlf.tsv", "\ufeffEGLL\tLHR\tHeathrow\tLondon\tGB\t51.47\t-0.4543\r\n")

    tzif_names = ["Europe/Warsaw", "America/New_York", "Australia/Lord_Howe", "UTC"]
    tzifs = []
    for name in tzif_names:
        path = os.path.join("/usr/share/zoneinfo", name)
        with open(path, "rb") as source:
            data = source.read()
        tzifs.append((name, data))
        put("tzif", name.replace("/", "-") + ".tzif", data)

    # Two zones and a link to the first, as the bundle stores the tz database's links.
    kept = [(name, data) for name, data in tzifs if name in ("Australia/Lord_Howe", "UTC")]
    bundle = b"AWTZDB" + bytes([1]) + string("2024a") + varint(len(kept))
    for _, data in kept:
        bundle += varint(len(data)) + data
    bundle += varint(len(kept) + 1)
    for index, (name, _) in enumerate(kept):
        bundle += string(name) + varint(index)
    bundle += string("Australia/LHI") + varint(0)
    put("tz_bundle", "bundle.bin", bundle)
    put("tz_bundle", "empty.bin", b"AWTZDB" + bytes([1]) + string("x") + varint(0) + varint(0))

    def boundaries(shapes, scale=10000):
        zones = []
        for zone, _ in shapes:
            if zone not in zones:
                zones.append(zone)
        out = b"AWTZ" + bytes([1]) + string("2024a") + varint(scale) + varint(len(zones))
        for zone in zones:
            out += string(zone)
        out += varint(len(shapes))
        for zone, rings in shapes:
            out += varint(zones.index(zone)) + varint(len(rings))
            for ring in rings:
                out += varint(len(ring))
                x = y = 0
                for lon, lat in ring:
                    nx, ny = round(lon * scale), round(lat * scale)
                    out += varint(zigzag(nx - x)) + varint(zigzag(ny - y))
                    x, y = nx, ny
        return out

    poland = [(14.1, 49.0), (24.1, 49.0), (24.1, 54.9), (14.1, 54.9), (14.1, 49.0)]
    holland = [(3.3, 50.7), (7.2, 50.7), (7.2, 53.6), (3.3, 53.6)]
    hole = [(5.0, 52.0), (5.1, 52.0), (5.1, 52.1), (5.0, 52.1)]
    data = boundaries([("Europe/Warsaw", [poland]), ("Europe/Amsterdam", [holland, hole]),
                       ("Etc/GMT-12", [[(179.0, -10.0), (180.0, -10.0), (180.0, 10.0)]])])
    put("timezone_boundaries", "boundaries.bin", data)
    put("timezone_boundaries", "boundaries.bin.gz", gzip.compress(data, mtime=0))


# --- binary peers ------------------------------------------------------------------------------

def simconnect_messages():
    def header(size, ident):
        return struct.pack("<III", size, 1, ident)

    open_answer = bytearray(header(300, 2))
    name = b"SunRise"
    open_answer[12:12 + len(name)] = name
    open_answer[268:284] = struct.pack("<IIII", 1, 2, 3, 4)
    open_answer[284:300] = struct.pack("<IIII", 12, 0, 62651, 3)
    put("simconnect_message", "open.bin", bytes(open_answer))
    put("simconnect_message", "exception.bin", header(24, 1) + struct.pack("<III", 7, 42, 1))
    put("simconnect_message", "event.bin", header(24, 4) + struct.pack("<III", 0, 1, 1))
    filename = bytearray(header(284, 6) + struct.pack("<III", 0, 2, 0))
    filename[24:24 + 20] = b"SimObjects\\a320.cfg\x00"
    put("simconnect_message", "event-filename.bin", bytes(filename))
    put("simconnect_message", "frame.bin",
        header(32, 7) + struct.pack("<IIIff", 0, 3, 0, 30.0, 1.0))
    values = (struct.pack("<i", -5) + struct.pack("<q", 1 << 40) + struct.pack("<f", 1.5) +
              struct.pack("<d", 54.3776) + b"A320\x00\x00\x00\x00" +
              (b"Airbus A320neo" + bytes(260 - 14)))
    data = header(40 + len(values), 8) + struct.pack("<IIIIIII", 1, 0, 1, 0, 0, 0, 6) + values
    put("simconnect_message", "data.bin", data)
    state = bytearray(header(284, 15) + struct.pack("<Iif", 6, 1, 0.5))
    state[24:24 + 12] = b"x\\aircraft.c"
    put("simconnect_message", "system-state.bin", bytes(state))
    facility = header(48, 28) + struct.pack("<IIIIII", 9, 1, 0, 1, 0, 1) + struct.pack("<d", 54.3)
    put("simconnect_message", "facility.bin", facility)
    put("simconnect_message", "facility-end.bin", header(16, 29) + struct.pack("<I", 9))
    put("simconnect_message", "quit.bin", header(12, 3))


def airport_facilities():
    def item(kind, index, data):
        return bytes([kind, index, len(data)]) + data

    airport = struct.pack("<ddd", 54.3776, 18.4662, 149.0) + struct.pack("<ddd", 54.38, 18.47,
                                                                          180.0)
    runway = struct.pack("<ddd", 54.379, 18.46, 149.0) + struct.pack("<fff", 112.4, 2800, 45)
    put("airport_facility", "airport.bin",
        item(0, 0, airport) + item(1, 0, runway) + item(15, 0, struct.pack("<ffff", 200, 24, 10,
                                                                              -20)) +
        item(14, 0, struct.pack("<ff", 10, 20)) + item(14, 1, struct.pack("<ff", 30, 40)) +
        item(16, 0, struct.pack("<f", 23) + struct.pack("<ii", 0, 1)) + item(17, 0, b"A\x00"))


def gzip_inputs():
    put("gzip", "text.gz", gzip.compress(b"line one\nline two\r\n" * 20, mtime=0))
    put("gzip", "two-members.gz",
        gzip.compress(b"first\n", mtime=0) + gzip.compress(b"second\n", mtime=0))
    put("gzip", "truncated.gz", gzip.compress(b"abc" * 100, mtime=0)[:-6])


def main():
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    package_zips()
    registry_files()
    cross_references()
    place_answers()
    extract_answers()
    commons_answers()
    guide_answers()
    wikitexts()
    metar_answers()
    oembed_answers()
    bridge_files()
    update_files()
    simbrief_answers()
    seat_messages()
    json_texts()
    requests()
    request_heads()
    session_bytes()
    admin_guard_values()
    conditional_requests()
    admin_bodies()
    http_answers()
    download_urls()
    reference_data()
    simconnect_messages()
    airport_facilities()
    gzip_inputs()


if __name__ == "__main__":
    main()
