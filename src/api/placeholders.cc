#include "api/placeholders.h"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvra::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value at the dotted `path` of `root`, or nullptr.
const nlohmann::json* lookup(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* at = &root;
  while (true) {
    auto dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// The text a found value gives: texts as they are, numbers in their shortest
// form (whole numbers without a fraction, as the reader keeps every number
// as floating point), booleans as true/false, tables and lists nothing.
std::string textOf(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  if (v.is_number() || v.is_boolean()) return v.dump();
  return "";
}

std::string replaceIn(const std::string& text, const nlohmann::json& original) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string_view content = trim(std::string_view(text).substr(open + 2, close - open - 2));
    auto colon = content.find(':');
    std::string_view path = content.substr(0, colon);
    if (const nlohmann::json* v = lookup(original, path)) {
      out += textOf(*v);
    } else if (colon != std::string_view::npos) {
      out += content.substr(colon + 1);
    }
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

void walk(nlohmann::json& node, const nlohmann::json& original) {
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    if (text.find("${") != std::string::npos) node = replaceIn(text, original);
  } else if (node.is_structured()) {
    for (auto& child : node) walk(child, original);
  }
}

}  // namespace

void ResolvePlaceholders(nlohmann::json& tree) {
  const nlohmann::json original = tree;
  walk(tree, original);
}

}  // namespace kelvra::api
