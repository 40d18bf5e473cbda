#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/json.h"

namespace tarnel {

// The part of a long stored list (people, history groups) that the page shows: the records
// that match its filter, in its order, from an offset. The page asks for a range around what
// is on screen and receives it with the number that match, so no message grows with the
// stored data; the order and the filter are worked out here, over every record.
//
// The matches, in order, are kept until the records, the sort or the filter change, so that
// scrolling only slices them.
class ListWindow {
 public:
  // The most records one window holds, whatever the page asks for.
  static constexpr std::size_t kMaxCount = 200;

  // Whether a record matches a filter already case-folded (never called for an empty one).
  using Matches = std::function<bool(const Json& record, const std::string& foldedFilter)>;
  // Puts matched records (their indices into the list) into a sort's order; stable.
  using Order = std::function<void(std::vector<std::size_t>& indices,
                                   const std::vector<Json>& records, const std::string& sort)>;
  // The record as the page receives it.
  using Item = std::function<Json(const Json& record)>;

  // `sorts` are the orders the page may ask for, the first the one before it asks; none: the
  // list's own order (no `order`), asked for as "".
  ListWindow(std::vector<std::string> sorts, Matches matches, Order order, Item item);

  // The page's request. Throws Error for an unknown sort; an offset past the end shows the last
  // records, a count above kMaxCount is cut to it.
  void request(std::string sort, std::string filter, std::size_t offset, std::size_t count);

  // {sort, filter, offset, total, items} over `records`, whose `version` changes with every
  // change of them; total is the number that match. No items until the page has asked.
  Json view(const std::vector<Json>& records, std::uint64_t version) const;

 private:
  const std::vector<std::size_t>& matched(const std::vector<Json>& records,
                                          std::uint64_t version) const;

  std::vector<std::string> sorts_;
  Matches matches_;
  Order order_;
  Item item_;

  std::string sort_;
  std::string filter_;
  std::string foldedFilter_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;

  // The matches as last worked out, and for what.
  mutable std::vector<std::size_t> matched_;
  mutable bool fresh_ = false;
  mutable std::uint64_t matchedVersion_ = 0;
};

}  // namespace tarnel
