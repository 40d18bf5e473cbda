#include "core/app/json_diff.h"

namespace tarnel {

std::string pointerToken(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

namespace {

void addOp(Json& ops, const char* op, const std::string& path, const Json* value = nullptr) {
  Json entry = {{"op", op}, {"path", path}};
  if (value) entry["value"] = *value;
  ops.push_back(std::move(entry));
}

void diffInto(const Json& a, const Json& b, const std::string& path, Json& ops);

bool rangesEqual(const Json& a, std::size_t aFrom, const Json& b, std::size_t bFrom,
                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (a[aFrom + i] != b[bFrom + i]) return false;
  return true;
}

// A window over a longer list that moved along it: the elements kept are the end of one array
// and the start of the other. Sent as the elements that left and came, which costs what the
// move changed, where comparing by position would rewrite every element. False when the arrays
// do not overlap so, or when that would not be the smaller patch.
bool diffShifted(const Json& a, const Json& b, const std::string& path, Json& ops) {
  const std::size_t na = a.size(), nb = b.size();
  auto at = [&](std::size_t index) { return path + "/" + std::to_string(index); };
  const auto worthIt = [&](std::size_t kept) {
    return (na - kept) + (nb - kept) < std::min(na, nb);
  };
  // Moved forward: a's end is b's start.
  for (std::size_t k = na > nb ? na - nb : 1; k < na; ++k) {
    const std::size_t kept = na - k;
    if (!worthIt(kept)) break;
    if (a[k] != b[0] || !rangesEqual(a, k, b, 0, kept)) continue;
    for (std::size_t i = 0; i < k; ++i) addOp(ops, "remove", at(0));
    for (std::size_t i = kept; i < nb; ++i) addOp(ops, "add", at(i), &b[i]);
    return true;
  }
  // Moved back: a's start is b's end.
  for (std::size_t k = nb > na ? nb - na : 1; k < nb; ++k) {
    const std::size_t kept = nb - k;
    if (!worthIt(kept)) break;
    if (b[k] != a[0] || !rangesEqual(a, 0, b, k, kept)) continue;
    for (std::size_t i = na; i > kept; --i) addOp(ops, "remove", at(i - 1));
    for (std::size_t i = 0; i < k; ++i) addOp(ops, "add", at(i), &b[i]);
    return true;
  }
  return false;
}

void diffArrays(const Json& a, const Json& b, const std::string& path, Json& ops) {
  const std::size_t na = a.size(), nb = b.size(), shorter = std::min(na, nb);
  std::size_t prefix = 0;
  while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && a[na - 1 - suffix] == b[nb - 1 - suffix]) ++suffix;
  const std::size_t am = na - prefix - suffix, bm = nb - prefix - suffix;
  auto at = [&](std::size_t index) { return path + "/" + std::to_string(index); };

  // One element moved (and perhaps changed on the way), as when a re-rated entry re-sorts.
  if (am == bm && am >= 3) {
    const std::size_t first = prefix, last = prefix + am - 1;
    if (rangesEqual(a, first + 1, b, first, am - 1)) {
      ops.push_back({{"op", "move"}, {"from", at(first)}, {"path", at(last)}});
      diffInto(a[first], b[last], at(last), ops);
      return;
    }
    if (rangesEqual(a, first, b, first + 1, am - 1)) {
      ops.push_back({{"op", "move"}, {"from", at(last)}, {"path", at(first)}});
      diffInto(a[last], b[first], at(first), ops);
      return;
    }
  }
  if (diffShifted(a, b, path, ops)) return;
  const std::size_t common = std::min(am, bm);
  for (std::size_t i = 0; i < common; ++i)
    diffInto(a[prefix + i], b[prefix + i], at(prefix + i), ops);
  for (std::size_t i = am; i > common; --i) addOp(ops, "remove", at(prefix + i - 1));
  for (std::size_t i = common; i < bm; ++i) addOp(ops, "add", at(prefix + i), &b[prefix + i]);
}

void diffInto(const Json& a, const Json& b, const std::string& path, Json& ops) {
  if (a == b) return;
  if (a.type() != b.type() || !(a.is_object() || a.is_array())) {
    addOp(ops, "replace", path, &b);
    return;
  }
  if (a.is_array()) {
    diffArrays(a, b, path, ops);
    return;
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto child = path + "/" + pointerToken(it.key());
    if (auto found = b.find(it.key()); found != b.end())
      diffInto(it.value(), *found, child, ops);
    else
      addOp(ops, "remove", child);
  }
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key())) addOp(ops, "add", path + "/" + pointerToken(it.key()), &it.value());
}

}  // namespace

Json diffJson(const Json& before, const Json& after, const std::string& root) {
  Json ops = Json::array();
  diffInto(before, after, root, ops);
  return ops;
}

}  // namespace tarnel
