#!/usr/bin/env bash
# Makes a boundary file from the time-zone boundaries published in the npm package geo-tz, for
# local measurements of the zone lookup on real borders (the bench reads it when
# AISLEWING_BOUNDARIES names it). Never run by the tests or CI, and its output is never committed.
#
#   tools/geo-tz-boundaries.sh <GenerateBoundaries program> <output file> [scratch folder]
#
# GEO_TZ_DATA picks the package's data set: "timezones" (every zone, the default),
# "timezones-1970" or "timezones-now".
# The package is installed into the scratch folder (default: a new folder under /tmp). Its data
# is a quadtree whose leaves hold the zone polygons clipped to the leaf, or whole leaves of one
# zone; every clipped polygon and every whole leaf becomes one polygon of its zone, in the
# quadtree's order.
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 <GenerateBoundaries program> <output file> [scratch folder]" >&2
  exit 2
fi
generate=$(realpath "$1")
output=$(realpath -m "$2")
scratch=${3:-$(mktemp -d /tmp/geo-tz-boundaries.XXXXXX)}
mkdir -p "$scratch"
cd "$scratch"

if [[ ! -d node_modules/geo-tz ]]; then
  npm install --no-audit --no-fund --silent geo-tz >/dev/null
fi
version=$(node -p 'JSON.parse(require("fs").readFileSync("node_modules/geo-tz/package.json")).version')

node - "$scratch/boundaries.geojson" "${GEO_TZ_DATA:-timezones}" <<'EOF'
const fs = require('fs');
const path = require('path');
const Pbf = require('pbf').default ?? require('pbf');
const { decode } = require('geobuf');

const data = path.join('node_modules', 'geo-tz', 'data');
const set = process.argv[3];
const index = JSON.parse(fs.readFileSync(path.join(data, `${set}.geojson.index.json`)));
const fd = fs.openSync(path.join(data, `${set}.geojson.geo.dat`), 'r');
const out = fs.openSync(process.argv[2], 'w');
fs.writeSync(out, '{"type":"FeatureCollection","features":[');
let first = true;
let polygons = 0;
const write = (tzid, geometry) => {
  fs.writeSync(out, (first ? '' : ',') + JSON.stringify({ type: 'Feature', properties: { tzid }, geometry }));
  first = false;
  polygons += geometry.type === 'MultiPolygon' ? geometry.coordinates.length : 1;
};
// The same quadrants, in the same order, as the package's own lookup.
const walk = (node, top, bottom, left, right) => {
  const midLat = (top + bottom) / 2, midLon = (left + right) / 2;
  const quads = {
    a: [top, midLat, midLon, right],
    b: [top, midLat, left, midLon],
    c: [midLat, bottom, left, midLon],
    d: [midLat, bottom, midLon, right],
  };
  for (const [key, [t, b, l, r]] of Object.entries(quads)) {
    const child = node[key];
    if (!child) continue;
    if (child.pos >= 0 && child.len) {
      const buffer = Buffer.alloc(child.len);
      fs.readSync(fd, buffer, 0, child.len, child.pos);
      for (const feature of decode(new Pbf(buffer)).features) {
        write(feature.properties.tzid, feature.geometry);
      }
    } else if (Array.isArray(child)) {
      const box = [[[l, b], [r, b], [r, t], [l, t], [l, b]]];
      for (const zone of child) write(index.timezones[zone], { type: 'Polygon', coordinates: box });
    } else {
      walk(child, t, b, l, r);
    }
  }
};
walk(index.lookup, 89.9999, -89.9999, -179.9999, 179.9999);
fs.writeSync(out, ']}');
fs.closeSync(out);
console.error(`${polygons} polygons`);
EOF

"$generate" "$scratch/boundaries.geojson" "$output" "geo-tz-$version-${GEO_TZ_DATA:-timezones}"
