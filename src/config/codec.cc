#include "config/codec.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <pugixml.hpp>
#include <yaml-cpp/yaml.h>

namespace kelvra::config {

namespace {

base::Result<Tree> decodeJSON(const KeyValue& kv) {
  const std::string& text = kv.Value;
  Tree tree;
  try {
    tree = Tree::parse(text);
  } catch (const Tree::parse_error& e) {
    // The library's own message quotes the input; only the position is safe to show.
    return base::Fail(fmt::format("json: invalid syntax at byte {}", e.byte));
  }
  if (!tree.is_object()) return base::Fail("json: the document is not an object");
  auto depth = CheckDepth(tree);
  if (!depth) return base::Fail(base::Error::Wrap("json: ", depth.error()));
  return tree;
}

// A dotted key with its raw value: "a.b.c" = v gives {a: {b: {c: "v"}}}.
base::Result<Tree> decodeRaw(const KeyValue& kv) {
  std::vector<std::string_view> parts;
  std::string_view key = kv.Key;
  for (size_t dot; (dot = key.find('.')) != std::string_view::npos; key.remove_prefix(dot + 1)) {
    parts.push_back(key.substr(0, dot));
  }
  parts.push_back(key);
  if (parts.size() > static_cast<size_t>(kMaxDepth)) {
    return base::Fail(fmt::format("key nests deeper than {} levels", kMaxDepth));
  }
  Tree tree = kv.Value;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    Tree table = Tree::object();
    table[std::string(*it)] = std::move(tree);
    tree = std::move(table);
  }
  return tree;
}

// YAML 1.2 core-schema scalars: what a plain (unquoted) scalar stands for.
bool isCoreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> coreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool allOf(std::string_view s, std::string_view alphabet) {
  return !s.empty() && s.find_first_not_of(alphabet) == std::string_view::npos;
}

std::optional<Tree> coreInt(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
    if (!allOf(digits, base == 16 ? "0123456789abcdefABCDEF" : "01234567")) return std::nullopt;
  } else {
    std::string_view unsigned_part = s;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_part.remove_prefix(1);
    if (!allOf(unsigned_part, "0123456789")) return std::nullopt;
  }
  const std::string text(digits);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, base);
  if (errno == 0) return Tree(static_cast<int64_t>(value));
  errno = 0;
  const unsigned long long big = std::strtoull(text.c_str(), &end, base);
  if (errno == 0 && text[0] != '-') return Tree(static_cast<uint64_t>(big));
  return Tree(std::strtod(text.c_str(), &end));  // beyond 64 bits: a float, as large literals are
}

std::optional<double> coreFloat(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return sign * HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0;
  const auto digitsFrom = [&](size_t from) {
    size_t j = from;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
    return j;
  };
  const size_t intEnd = digitsFrom(0);
  i = intEnd;
  bool haveDigits = intEnd > 0;
  if (i < body.size() && body[i] == '.') {
    const size_t fracEnd = digitsFrom(i + 1);
    haveDigits = haveDigits || fracEnd > i + 1;
    i = fracEnd;
  }
  if (!haveDigits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '-' || body[j] == '+')) ++j;
    const size_t expEnd = digitsFrom(j);
    if (expEnd == j) return std::nullopt;
    i = expEnd;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

Tree resolvePlainScalar(const std::string& s) {
  if (isCoreNull(s)) return nullptr;
  if (auto b = coreBool(s)) return *b;
  if (auto i = coreInt(s)) return *i;
  if (auto f = coreFloat(s)) return *f;
  return s;
}

std::string yamlPosition(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// Walks a parsed YAML document into a tree. yaml-cpp shares the node of an
// anchor among its aliases, so the walk counts every node it produces and
// gives up past `budget`: a small document cannot expand into a huge tree.
class YAMLWalker {
 public:
  explicit YAMLWalker(size_t budget) : budget_(budget) {}

  base::Result<Tree> walk(const YAML::Node& node, int depth) {
    if (budget_ == 0) return base::Fail("yaml: aliases expand the document beyond its size");
    --budget_;
    if (depth > kMaxDepth) return base::Fail(fmt::format("yaml: nesting deeper than {} levels", kMaxDepth));
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return walkMap(node, depth);
      case YAML::NodeType::Sequence: {
        Tree list = Tree::array();
        for (const auto& element : node) {
          auto value = walk(element, depth + 1);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML::NodeType::Scalar:
        return scalar(node);
      default:  // Null, Undefined
        return Tree(nullptr);
    }
  }

 private:
  static Tree scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    // "!" marks a quoted scalar, "?" a plain one; an explicit !!str keeps the text too.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
    return resolvePlainScalar(node.Scalar());
  }

  // "<<" as a plain key, or a key tagged !!merge; a quoted "<<" is an ordinary key.
  static bool isMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  // The tables that a merge key's value names: one mapping, or a list of them.
  base::Result<std::vector<Tree>> mergedTables(const YAML::Node& value, int depth) {
    const auto notAMap = [&] {
      return base::Fail(fmt::format("yaml: {}: a merge key takes a mapping or a list of mappings",
                                    yamlPosition(value.Mark())));
    };
    std::vector<Tree> tables;
    const auto add = [&](const YAML::Node& node) -> base::Status {
      if (!node.IsMap()) return notAMap();
      auto table = walk(node, depth + 1);
      if (!table) return table.error();
      tables.push_back(std::move(*table));
      return {};
    };
    if (value.IsSequence()) {
      for (const auto& element : value) {
        if (auto st = add(element); !st) return st.error();
      }
    } else if (auto st = add(value); !st) {
      return st.error();
    }
    return tables;
  }

  // A mapping's own keys win over merged ones, and a table earlier in a merge
  // list wins over a later one, as the common YAML libraries read merge keys.
  base::Result<Tree> walkMap(const YAML::Node& node, int depth) {
    Tree table = Tree::object();
    std::optional<std::vector<Tree>> merged;
    for (const auto& pair : node) {
      if (!pair.first.IsScalar() && !pair.first.IsNull()) {
        return base::Fail(fmt::format("yaml: {}: a mapping key must be a scalar", yamlPosition(pair.first.Mark())));
      }
      const bool mergeKey = isMergeKey(pair.first);
      std::string key = pair.first.Scalar();
      if (mergeKey ? merged.has_value() : table.contains(key)) {
        return base::Fail(fmt::format("yaml: {}: duplicate mapping key", yamlPosition(pair.first.Mark())));
      }
      if (mergeKey) {
        auto tables = mergedTables(pair.second, depth);
        if (!tables) return tables.error();
        merged = std::move(*tables);
        continue;
      }
      auto value = walk(pair.second, depth + 1);
      if (!value) return value;
      table[std::move(key)] = std::move(*value);
    }
    if (!merged) return table;
    for (auto& source : *merged) {
      for (auto& [key, value] : source.items()) {
        if (!table.contains(key)) table[key] = std::move(value);
      }
    }
    return table;
  }

  size_t budget_;
};

base::Result<Tree> decodeYAML(const KeyValue& kv) {
  YAML::Node document;
  try {
    document = YAML::Load(kv.Value);
  } catch (const YAML::Exception& e) {
    // yaml-cpp quotes an unknown anchor's name after its message; the name is content.
    std::string message = e.msg.rfind(YAML::ErrorMsg::UNKNOWN_ANCHOR, 0) == 0
                              ? std::string(YAML::ErrorMsg::UNKNOWN_ANCHOR)
                              : e.msg;
    return base::Fail(fmt::format("yaml: {}: {}", yamlPosition(e.mark), message));
  }
  // Any document's own nodes number well below four per byte.
  YAMLWalker walker(4 * kv.Value.size() + 1000);
  auto tree = walker.walk(document, 0);
  if (!tree) return tree;
  if (tree->is_null()) return Tree::object();  // an empty document
  if (!tree->is_object()) return base::Fail("yaml: the document is not a mapping");
  return tree;
}

// XML: the root element stands for the top-level table; an element with
// attributes or child elements is a table of them (a child element wins over
// an attribute of the same name, and a name repeated among the children
// gives a list of their values in document order); any other element is a
// text value, the concatenation of its text and CDATA.
base::Result<Tree> xmlElement(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) return base::Fail(fmt::format("xml: nesting deeper than {} levels", kMaxDepth));
  bool hasElements = false;
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) hasElements = true;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  if (!hasElements && node.first_attribute().empty()) return Tree(std::move(text));

  Tree table = Tree::object();
  for (const auto& attribute : node.attributes()) table[attribute.name()] = attribute.value();
  std::map<std::string, int> seen;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    auto value = xmlElement(child, depth + 1);
    if (!value) return value;
    const std::string name = child.name();
    const int count = ++seen[name];
    if (count == 1) {
      table[name] = std::move(*value);
    } else {
      if (count == 2) table[name] = Tree::array({std::move(table[name])});
      table[name].push_back(std::move(*value));
    }
  }
  return table;
}

base::Result<Tree> decodeXML(const KeyValue& kv) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(kv.Value.data(), kv.Value.size());
  if (!result) return base::Fail(fmt::format("xml: {} at byte {}", result.description(), result.offset));
  auto tree = xmlElement(document.document_element(), 0);
  if (!tree) return tree;
  if (!tree->is_object()) return Tree::object();  // a root element holding only text
  return tree;
}

using Parser = base::Result<Tree> (*)(const KeyValue&);

Parser parserFor(const std::string& format) {
  if (format.empty()) return decodeRaw;
  if (format == "yaml") return decodeYAML;
  if (format == "json") return decodeJSON;
  if (format == "xml") return decodeXML;
  return nullptr;
}

}  // namespace

base::Result<Tree> DecodeEntry(const KeyValue& kv) {
  const Parser parser = parserFor(kv.Format);
  if (parser == nullptr) return base::Fail(fmt::format("unsupported key: {} format: {}", kv.Key, kv.Format));
  auto tree = parser(kv);
  if (!tree) {
    return base::Fail(base::Error::Wrap(fmt::format("key: {} format: {}: ", kv.Key, kv.Format), tree.error()));
  }
  return tree;
}

std::string FormatOf(const std::string& key) {
  const size_t segment = key.find_last_of("/\\");
  const std::string_view name =
      segment == std::string::npos ? std::string_view(key) : std::string_view(key).substr(segment + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace kelvra::config
