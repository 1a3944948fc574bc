#include "metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvra::metrics {

namespace {

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Go's float syntax, which Prometheus reads: +Inf, -Inf, NaN, else the
// shortest text that reads back as the same number.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string escape(const std::string& s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} from names and values, with `extra` (le="...") last; empty
// when there is no label at all.
std::string labelText(const std::vector<std::string>& names, const LabelValues& values, const std::string& extra = "") {
  std::string out;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", names[i], escape(values[i], true));
  }
  if (!extra.empty()) out += (out.empty() ? "" : ",") + extra;
  return out.empty() ? out : "{" + out + "}";
}

void header(std::string& out, const std::string& name, const std::string& help, Type type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape(help, false), name, typeName(type));
}

}  // namespace

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
               std::vector<double> buckets)
    : buckets_(std::move(buckets)),
      name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labelNames_(std::move(labelNames)) {}

Family::Series& Family::series(const LabelValues& labels) {
  if (labels.size() != labelNames_.size()) {
    std::fprintf(stderr, "metric %s takes %zu labels, given %zu\n", name_.c_str(), labelNames_.size(), labels.size());
    std::abort();
  }
  auto [it, made] = series_.try_emplace(labels);
  if (made && type_ == Type::kHistogram) it->second.counts.assign(buckets_.size(), 0);
  return it->second;
}

void Family::Write(std::string& out) const {
  header(out, name_, help_, type_);
  base::MutexLock l(mu_);
  auto write = [&](const LabelValues& labels, const Series& s) {
    if (type_ != Type::kHistogram) {
      out += fmt::format("{}{} {}\n", name_, labelText(labelNames_, labels), number(s.value));
      return;
    }
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cumulative += s.counts[i];
      out += fmt::format("{}_bucket{} {}\n", name_,
                         labelText(labelNames_, labels, fmt::format("le=\"{}\"", number(buckets_[i]))), cumulative);
    }
    out += fmt::format("{}_bucket{} {}\n", name_, labelText(labelNames_, labels, "le=\"+Inf\""), s.count);
    out += fmt::format("{}_sum{} {}\n", name_, labelText(labelNames_, labels), number(s.sum));
    out += fmt::format("{}_count{} {}\n", name_, labelText(labelNames_, labels), s.count);
  };
  if (labelNames_.empty() && series_.empty()) {
    Series zero;
    zero.counts.assign(buckets_.size(), 0);
    write({}, zero);
  }
  for (const auto& [labels, s] : series_) write(labels, s);
}

void Family::Remove(const LabelValues& labels) {
  base::MutexLock l(mu_);
  series_.erase(labels);
}

std::vector<LabelValues> Family::AllLabels() const {
  base::MutexLock l(mu_);
  std::vector<LabelValues> all;
  for (const auto& [labels, _] : series_) all.push_back(labels);
  return all;
}

void Counter::Inc(const LabelValues& labels, double by) {
  base::MutexLock l(mu_);
  series(labels).value += by;
}

void Gauge::Set(const LabelValues& labels, double value) {
  base::MutexLock l(mu_);
  series(labels).value = value;
}

void Histogram::Observe(const LabelValues& labels, double value) {
  base::MutexLock l(mu_);
  Series& s = series(labels);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (value <= buckets_[i]) {
      ++s.counts[i];
      break;
    }
  }
  s.sum += value;
  ++s.count;
}

std::vector<double> DurationBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

template <typename F>
F& Registry::family(const std::string& name, Type type, const std::function<std::unique_ptr<F>()>& make) {
  base::MutexLock l(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) it = families_.emplace(name, make()).first;
  if (it->second->type() != type || collected_.contains(name)) {
    std::fprintf(stderr, "metric %s registered twice with different types\n", name.c_str());
    std::abort();
  }
  return static_cast<F&>(*it->second);
}

Counter& Registry::NewCounter(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  return family<Counter>(name, Type::kCounter, [&] {
    return std::make_unique<Counter>(name, help, Type::kCounter, std::move(labelNames));
  });
}

Gauge& Registry::NewGauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  return family<Gauge>(name, Type::kGauge, [&] {
    return std::make_unique<Gauge>(name, help, Type::kGauge, std::move(labelNames));
  });
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labelNames, std::vector<double> buckets) {
  return family<Histogram>(name, Type::kHistogram, [&] {
    return std::make_unique<Histogram>(name, help, Type::kHistogram, std::move(labelNames), std::move(buckets));
  });
}

void Registry::NewCollected(const std::string& name, const std::string& help, Type type,
                            std::function<double()> read) {
  base::MutexLock l(mu_);
  collected_.insert_or_assign(name, Collected{help, type, std::move(read)});
}

std::string Registry::Expose() const {
  // Collected values are read outside the lock: reading /proc takes time.
  std::map<std::string, Collected> collected;
  std::vector<const Family*> families;
  {
    base::MutexLock l(mu_);
    collected = collected_;
    for (const auto& [name, f] : families_) families.push_back(f.get());
  }
  std::map<std::string, std::string> texts;  // by name, so the page is in name order
  for (const auto& [name, c] : collected) {
    std::string& out = texts[name];
    header(out, name, c.help, c.type);
    out += fmt::format("{} {}\n", name, number(c.read()));
  }
  for (const Family* f : families) {
    std::string text;
    f->Write(text);
    texts[f->name()] = std::move(text);
  }
  std::string out;
  for (const auto& [name, text] : texts) out += text;
  return out;
}

Registry& Default() {
  // Never destroyed: threads may update metrics until the process ends.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace kelvra::metrics
