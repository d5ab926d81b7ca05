/*
 * Header names are compared and canonicalized by ASCII case folding. Headers keeps its fields in a
 * plain vector that is searched linearly, so each lookup, Set or Del takes one pass over all
 * fields. Repeated names stay in the order they were added.
 */
#include "http/headers.h"

#include <algorithm>

namespace quenlatch::http {
namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds only ASCII A to Z; every other byte, including UTF-8 bytes, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalKey(std::string_view name) {
  // A name with any byte outside the token set comes back unchanged, so "x y" stays "x y".
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word, so "x-CSRF_token" becomes "X-Csrf_token"; the '_' does not
    // restore upper case.
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    // Gives the first match in insertion order; an absent name and a field with an empty value
    // both give "", and only Has tells them apart.
    if (EqualFold(f.name, name)) return f.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Deleting first means the new field goes to the end, not into the place the old one held.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

}  // namespace quenlatch::http
