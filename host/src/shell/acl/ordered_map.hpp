// A map from text keys ordered by the byte order of the keys. std::string compares
// through char_traits<char>, which orders as unsigned bytes, so "core" < "core:app"
// and "-" < "a" hold as the permission data needs.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace drevanto::acl {

template <class Value>
class OrderedMap {
 public:
  using Storage = std::map<std::string, Value, std::less<>>;
  using const_iterator = typename Storage::const_iterator;

  // Inserting a key that is already there replaces the earlier value.
  void insert(std::string key, Value value) { entries_.insert_or_assign(std::move(key), std::move(value)); }

  const Value* find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  Storage entries_;
};

}  // namespace drevanto::acl
