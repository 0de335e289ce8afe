/*
 * Checks the table that remembers which city was served for an airport code and keeps it in a JSON
 * file. Remember stores an entry stamped with the clock's time and saves the whole table; Find
 * returns it while it is young enough. Tests compare the long-lived cities_ with a second instance
 * on the same path, which can know only what reached the disk. Bad files and failed saves show up
 * as warnings in the captured log, not as errors to the caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/JsonBind.hpp"
#include "destination/ServedCities.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::destination {
namespace {

using namespace std::chrono_literals;

pois::Poi CityPoi(const std::string& id, const std::string& name) {
  pois::Poi city;
  city.Id = id;
  city.Type = "city";
  city.Lat = 50.11;
  city.Lon = 8.68;
  city.Sitelinks = 250;
  city.Names = MakeShared(pois::PoiTexts{{"en", name}});
  return city;
}

class ServedCitiesTest : public ::testing::Test {
 protected:
  // The "cache" folder does not exist at first, so the first save has to create it.
  std::filesystem::path Path() const { return temp_.Path() / "cache" / "destinations.json"; }
  std::string FileText() const {
    std::ifstream in(Path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(Path().parent_path());
    std::ofstream(Path(), std::ios::binary) << text;
  }
  // Builds another instance over the same file, clock and log. It shares no memory with cities_,
  // so whatever it finds was read from disk.
  std::unique_ptr<ServedCities> Fresh() {
    return std::make_unique<ServedCities>(Path(), clock_, log_.MakeLogger("Destination"));
  }
  std::size_t Warnings(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& entry : log_.Entries()) {
      // Adds the condition as 0 or 1. Matching a part of the message leaves the tests independent
      // of the system's error text.
      count += entry.Level == LogLevel::Warning && entry.Message.find(text) != std::string::npos;
    }
    return count;
  }

  test::TempDir temp_;
  test::CapturedLog log_;
  test::ManualClock clock_;
  // Has to stay the last member: Fresh() uses temp_, log_ and clock_, which must be constructed
  // before it and destroyed after it.
  std::unique_ptr<ServedCities> cities_ = Fresh();
};

TEST_F(ServedCitiesTest, AnEntryServesForLessThanThirtyDays) {
  const auto start = clock_.UtcNow();
  cities_->Remember("EDDF", CityPoi("Q1794", "Frankfurt"));
  struct Case {
    std::chrono::seconds Age;
    bool Found;
  };
  for (const Case c : {Case{29 * 24h + 23h, true}, Case{30 * 24h - 1s, true}, Case{30 * 24h, false}}) {
    // Sets the time from the fixed start, so ages do not add up from case to case. At exactly 30
    // days the entry is gone, and one second earlier it is still served, both in memory and after
    // reading back.
    clock_.SetUtcNow(DateTimeOffset{start.UtcTicks() + c.Age.count() * DateTimeOffset::TicksPerSecond, 0});
    EXPECT_EQ(cities_->Find("EDDF").has_value(), c.Found) << c.Age.count();
    EXPECT_EQ(Fresh()->Find("EDDF").has_value(), c.Found) << "read back, " << c.Age.count();
  }
}

TEST_F(ServedCitiesTest, WritesTheExactFileAndReadsItBack) {
  pois::Poi city = CityPoi("Q1794", "Frankfurt");
  city.Rank = 3;
  city.Iata = "FRA";
  city.Facts = pois::PoiFacts{750'000, 112.5, std::nullopt, std::nullopt, std::nullopt};
  city.Country = "DE";
  city.Images = MakeShared(std::vector<std::string>{"Skyline.jpg"});
  cities_->Remember("EDDF", city);
  // The half second shows how fractions are written: 12:00:01.5, without trailing zeros, while the
  // whole second above has no fraction.
  clock_.Advance(1500ms);
  pois::Poi bare = CityPoi("Q64", "Berlin");
  // A facts object with five nulls, which must stay distinct from having no facts, written as
  // null.
  bare.Facts = pois::PoiFacts{};
  cities_->Remember("EDDB", bare);

  const std::string golden =
      R"({"EDDF":{"city":{"id":"Q1794","type":"city","lat":50.11,"lon":8.68,"sitelinks":250,)"
      R"("names":{"en":"Frankfurt"},"rank":3,"iata":"FRA","unesco":false,)"
      R"("facts":{"population":750000,"elevationM":112.5,"areaKm2":null,"lengthKm":null,)"
      R"("unescoYear":null},"country":"DE","wikipedia":null,"images":["Skyline.jpg"],)"
      R"("commonsCategory":null,"narrow":false},"checked":"2024-06-01T12:00:00+00:00"},)"
      R"("EDDB":{"city":{"id":"Q64","type":"city","lat":50.11,"lon":8.68,"sitelinks":250,)"
      R"("names":{"en":"Berlin"},"rank":null,"iata":null,"unesco":false,)"
      R"("facts":{"population":null,"elevationM":null,"areaKm2":null,"lengthKm":null,)"
      R"("unescoYear":null},"country":null,"wikipedia":null,"images":null,)"
      R"("commonsCategory":null,"narrow":false},"checked":"2024-06-01T12:00:01.5+00:00"}})";
  EXPECT_EQ(FileText(), golden);

  // Five null facts and no facts at all both read back as they were written.
  city.Facts.reset();
  cities_->Remember("EDDF", city);
  auto reader = Fresh();
  for (const auto& [code, written] : {std::pair{"EDDF", city}, std::pair{"EDDB", bare}}) {
    const auto read = reader->Find(code);
    ASSERT_TRUE(read) << code;
    EXPECT_EQ(ToJson(*read), ToJson(written)) << code;
  }
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServedCitiesTest, CodesAreKeysAsWrittenAndMembersMatchAnyCase) {
  // cities_ was constructed before this file exists and still sees it, so the table is loaded on
  // first use. "LAT" is a quoted number and reads as 50.5, and an entry whose city is null counts
  // as not found.
  WriteFile(R"({"EDDF":{"City":{"ID":"Q1794","LAT":"50.5","names":{"en":"Frankfurt"}},)"
            R"("checked":"2024-06-01T00:00:00+00:00"},)"
            R"("eddf":{"city":{"id":"Q2"},"checked":"2024-06-01T00:00:00+00:00"},)"
            R"("EGLL":{"city":null,"checked":"2024-06-01T00:00:00+00:00"}})");
  const auto upper = cities_->Find("EDDF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Id, "Q1794");
  EXPECT_EQ(upper->Lat, 50.5);
  EXPECT_EQ(cities_->Find("eddf")->Id, "Q2");
  EXPECT_FALSE(cities_->Find("Eddf"));
  EXPECT_FALSE(cities_->Find("EGLL"));
}

TEST_F(ServedCitiesTest, AnUnreadableFileWarnsOnceAndIsReplacedByTheNextSave) {
  // The EDDF entry is complete but the outer object is never closed, so the whole file is
  // rejected. The second Find adds no warning because the load is not tried again.
  WriteFile(R"({"EDDF":{"city":{"id":"Q1794"},"checked":"2024-06-01T00:00:00+00:00"},)");
  EXPECT_FALSE(cities_->Find("EDDF"));
  EXPECT_FALSE(cities_->Find("EDDF"));
  EXPECT_EQ(Warnings("Destination cities unreadable, starting afresh: "), 1u);

  cities_->Remember("EGLL", CityPoi("Q84", "London"));
  const auto table = FromJson<ServedCities::Table>(FileText());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE(table.Find("EGLL"), nullptr);
}

TEST_F(ServedCitiesTest, AFailedSaveWarnsAndKeepsTheEntryForTheNextSave) {
  // A file where the folder should be: the folder cannot be made.
  std::ofstream(temp_.Path() / "cache", std::ios::binary) << "x";
  cities_->Remember("EDDF", CityPoi("Q1794", "Frankfurt"));
  EXPECT_EQ(Warnings("Destination cities not saved: "), 1u);
  EXPECT_TRUE(cities_->Find("EDDF"));

  // With the obstacle gone, saving EGLL also writes EDDF, since each save writes the whole table.
  std::filesystem::remove(temp_.Path() / "cache");
  cities_->Remember("EGLL", CityPoi("Q84", "London"));
  EXPECT_TRUE(Fresh()->Find("EDDF"));
  EXPECT_TRUE(Fresh()->Find("EGLL"));
}

// Eight threads add eight different keys, K100 to K107. An older snapshot written last would lose
// entries, so the file itself is counted, after all threads are joined.
TEST_F(ServedCitiesTest, ConcurrentSavesKeepEveryEntry) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value; by reference, a thread could read it after the loop has moved on.
    savers.emplace_back([this, i] {
      cities_->Remember("K" + std::to_string(100 + i), CityPoi("Q" + std::to_string(i), "x"));
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(FromJson<ServedCities::Table>(FileText()).size(), 8u);
  EXPECT_EQ(Warnings("not saved"), 0u);
}

}  // namespace
}  // namespace aislewing::destination
