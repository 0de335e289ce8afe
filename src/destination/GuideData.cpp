/*
 * Flattens or rewrites the places in a guide's four group lists; both walks take the lists in the
 * same order, so the third call of the mapping function receives the third element of Items.
 */
#include "destination/GuideData.hpp"

namespace aislewing::destination {

std::vector<GuideItem> GuideData::Items() const {
  std::vector<GuideItem> items;
  for (const auto* groups : {&Sights, &Hotels, &Restaurants, &Country}) {
    for (const auto& group : *groups) items.insert(items.end(), group.Items.begin(), group.Items.end());
  }
  return items;
}

GuideData GuideData::MapItems(const std::function<GuideItem(const GuideItem&)>& map) const {
  GuideData copy = *this;
  for (auto* groups : {&copy.Sights, &copy.Hotels, &copy.Restaurants, &copy.Country}) {
    for (auto& group : *groups) {
      for (auto& item : group.Items) item = map(item);
    }
  }
  return copy;
}

}  // namespace aislewing::destination
