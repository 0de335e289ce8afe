// Converts time-zone boundary polygons from GeoJSON into the bridge's boundary file ("AWTZ",
// gzip): a FeatureCollection of Polygon or MultiPolygon features, each with a "tzid" property.
// Features keep their order, which decides overlaps (the first polygon wins).
//
//   GenerateBoundaries <input.geojson> <output file> <release> [scale, default 10000]
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/AtomicFile.hpp"
#include "registry/BoundaryWriter.hpp"

namespace {

using aislewing::registry::BoundaryShape;
namespace json = boost::json;

// Keeps the first two numbers of each position in file order, which GeoJSON defines as longitude,
// then latitude. Further numbers, such as an altitude, are dropped. A closing point that repeats
// the first is kept.
std::vector<std::pair<double, double>> ReadRing(const json::value& ring) {
  std::vector<std::pair<double, double>> points;
  for (const json::value& position : ring.as_array()) {
    const json::array& xy = position.as_array();
    if (xy.size() < 2) throw std::runtime_error("A position has fewer than two numbers.");
    // to_number also converts JSON integers, so a coordinate written as 10 works as well as 10.0.
    points.emplace_back(xy[0].to_number<double>(), xy[1].to_number<double>());
  }
  return points;
}

// Rings keep their order; in GeoJSON the first is the outer edge and later ones are holes.
void AddPolygon(const json::value& polygon, BoundaryShape& shape) {
  for (const json::value& ring : polygon.as_array()) shape.Rings.push_back(ReadRing(ring));
}

// Returns one shape per polygon, in file order. Any malformed feature throws and so ends the whole
// conversion; none is skipped.
std::vector<BoundaryShape> ReadFeatures(const json::value& document) {
  const json::object& root = document.as_object();
  if (root.at("type").as_string() != "FeatureCollection") {
    throw std::runtime_error("The GeoJSON isn't a FeatureCollection.");
  }
  std::vector<BoundaryShape> shapes;
  std::size_t index = 0;
  for (const json::value& feature : root.at("features").as_array()) {
    const json::object& f = feature.as_object();
    const json::object& properties = f.at("properties").as_object();
    // if_contains gives null for a missing key where at() would throw, so the error can name the
    // feature.
    const json::value* tzid = properties.if_contains("tzid");
    if (tzid == nullptr || !tzid->is_string()) {
      throw std::runtime_error("Feature " + std::to_string(index) + " has no tzid.");
    }
    const json::object& geometry = f.at("geometry").as_object();
    const json::string& type = geometry.at("type").as_string();
    const json::value& coordinates = geometry.at("coordinates");
    // Each polygon of a MultiPolygon becomes its own polygon of the zone, so the grid narrows
    // lookups to the parts near a point.
    if (type == "Polygon") {
      BoundaryShape shape{std::string(tzid->as_string()), {}};
      AddPolygon(coordinates, shape);
      shapes.push_back(std::move(shape));
    } else if (type == "MultiPolygon") {
      for (const json::value& polygon : coordinates.as_array()) {
        // The parts share one tzid and stay next to each other, so the order between features
        // holds.
        BoundaryShape shape{std::string(tzid->as_string()), {}};
        AddPolygon(polygon, shape);
        shapes.push_back(std::move(shape));
      }
    } else {
      throw std::runtime_error("Feature " + std::to_string(index) + " is a " + std::string(type) +
                               ", not a Polygon or MultiPolygon.");
    }
    // Counts features from 0, not shapes: after a first feature with three polygons, the next is
    // still feature 1.
    ++index;
  }
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <input.geojson> <output file> <release> [scale]\n", argv[0]);
    return 2;
  }
  try {
    long scale = 10000;
    if (argc == 5) {
      char* end = nullptr;
      errno = 0;
      scale = std::strtol(argv[4], &end, 10);
      // The upper limit keeps 360 * scale within 32 signed bits: 5965232 * 360 is 2147483520,
      // while 5965233 would pass 2147483647. Trailing text such as "100x" leaves *end non-zero,
      // and text without digits fails too.
      if (errno != 0 || *end != '\0' || scale < 1 || scale > 2147483647L / 360) {
        throw std::runtime_error("The scale must be a whole number from 1 to 5965232.");
      }
    }
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) throw std::runtime_error(std::string("Can't open ") + argv[1] + ".");
    std::ostringstream text;
    text << input.rdbuf();
    const std::vector<BoundaryShape> shapes = ReadFeatures(json::parse(text.str()));
    // Only for the summary line; repeated closing points count as well.
    std::size_t points = 0;
    for (const auto& shape : shapes) {
      for (const auto& ring : shape.Rings) points += ring.size();
    }
    const std::string file = aislewing::registry::BoundaryWriter::Write(
        argv[3], static_cast<std::int32_t>(scale), shapes);
    // Reached only once parsing and encoding have succeeded, so bad input throws before the output
    // path is used.
    aislewing::WriteFileAtomically(argv[2], file);
    std::printf("%s: release %s, %zu polygons, %zu points, %zu bytes\n", argv[2], argv[3],
                shapes.size(), points, file.size());
    return 0;
  } catch (const std::exception& e) {
    // Failures while converting exit with 1, wrong argument counts with 2.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
