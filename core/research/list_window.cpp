/*
 * Cuts the one slice a page asked for out of a long list: request() checks and stores the sort,
 * filter and range, and view() takes that range from the indices matched() works out and keeps.
 * The kept indices are reused while the sort, the folded filter and the caller's version stay the
 * same. A caller must therefore pass a new version after a change of the records, or old indices
 * would be applied to the new list.
 */
#include "core/research/list_window.h"

#include <algorithm>

#include "core/runtime/error.h"
#include "core/runtime/text.h"

namespace tarnel {

ListWindow::ListWindow(std::vector<std::string> sorts, Matches matches, Order order, Item item)
    : sorts_(std::move(sorts)),
      matches_(std::move(matches)),
      order_(std::move(order)),
      item_(std::move(item)),
      sort_(sorts_.empty() ? std::string() : sorts_.front()) {}

void ListWindow::request(std::string sort, std::string filter, std::size_t offset,
                         std::size_t count) {
  const bool known =
      sorts_.empty() ? sort.empty() : std::find(sorts_.begin(), sorts_.end(), sort) != sorts_.end();
  if (!known) throw Error("Unknown sort \"" + sort + "\"");
  std::string folded = foldCase(trimSpace(filter));
  // A new offset or count alone keeps the matches, and so does a filter that differs only in case
  // or outer white space.
  if (sort != sort_ || folded != foldedFilter_) fresh_ = false;
  sort_ = std::move(sort);
  filter_ = std::move(filter);
  foldedFilter_ = std::move(folded);
  offset_ = offset;
  count_ = std::min(count, kMaxCount);
}

const std::vector<std::size_t>& ListWindow::matched(const std::vector<Json>& records,
                                                    std::uint64_t version) const {
  if (fresh_ && matchedVersion_ == version) return matched_;
  matched_.clear();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (foldedFilter_.empty() || matches_(records[i], foldedFilter_)) matched_.push_back(i);
  if (order_) order_(matched_, records, sort_);
  fresh_ = true;
  matchedVersion_ = version;
  return matched_;
}

Json ListWindow::view(const std::vector<Json>& records, std::uint64_t version) const {
  const auto& indices = matched(records, version);
  const std::size_t total = indices.size();
  // An offset past the end (the list shrank under the page) gives the last records, so the
  // view still shows something and asks again from where it is.
  const std::size_t offset =
      offset_ < total ? offset_ : (total > count_ ? total - count_ : std::size_t{0});
  // With 120 matches and a count of 50, a stored offset of 300 gives records 70 to 119; with 30
  // matches it gives all 30.
  const std::size_t end = std::min(total, offset + count_);
  Json items = Json::array();
  for (std::size_t i = offset; i < end; ++i) items.push_back(item_(records[indices[i]]));
  Json window = {{"filter", filter_}, {"offset", offset}, {"total", total}, {"items", items}};
  if (!sorts_.empty()) window["sort"] = sort_;
  return window;
}

}  // namespace tarnel
